#include "restore/sky.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "image/fast_path.h"
#include "image/thread_pool.h"
#include "platform/thread_shares.h"

namespace restore {

namespace {

double medianOf(std::vector<float>& v, std::size_t n) {
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(v.begin(), mid, v.begin() + static_cast<std::ptrdiff_t>(n));
  double m = *mid;
  if (n % 2 == 0) m = (m + *std::max_element(v.begin(), mid)) / 2;
  return m;
}

// One clipping round's level. Stars in the box pull the mean above the median; the mode
// lies below both.
double roundLevel(SkyStatistic statistic, double mean, double median, double sigma) {
  if (statistic == SkyStatistic::ClippedMean) return mean;
  return (mean - median) < 0.3 * sigma ? 2.5 * median - 1.5 * mean : median;
}

// The next round's clip, 3 sigma about the median; false once it holds still.
bool clipMoved(double median, double sigma, double& lo, double& hi) {
  const double newLo = median - 3 * sigma, newHi = median + 3 * sigma;
  if (newLo == lo && newHi == hi) return false;
  lo = newLo;
  hi = newHi;
  return true;
}

// The clipped level and spread of one box's values (v is reordered).
bool clippedLevel(std::vector<float>& v, SkyStatistic statistic, double& level, double& spread) {
  std::size_t n = v.size();
  if (n < 16) return false;
  std::vector<float> work;
  double lo = -INFINITY, hi = INFINITY;
  double median = 0, sigma = 0;
  for (int round = 0; round < 8; ++round) {
    work.clear();
    for (float x : v)
      if (x >= lo && x <= hi) work.push_back(x);
    n = work.size();
    if (n < 16) return false;
    double mean = 0, sq = 0;
    for (float x : work) mean += x;
    mean /= static_cast<double>(n);
    for (float x : work) sq += (x - mean) * (x - mean);
    sigma = std::sqrt(sq / static_cast<double>(n));
    median = medianOf(work, n);
    level = roundLevel(statistic, mean, median, sigma);
    if (!clipMoved(median, sigma, lo, hi)) break;
  }
  spread = sigma;
  return std::isfinite(level) && std::isfinite(spread);
}

// Values in ascending order by their bits, read so that they order as the numbers do
// (-0 before +0): four counting passes of eight bits, no comparison to guess.
void sortAscending(const std::vector<float>& v, std::vector<std::uint32_t>& keys, std::vector<std::uint32_t>& spare,
                   std::vector<float>& sorted) {
  const std::size_t n = v.size();
  keys.resize(n);
  spare.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &v[i], sizeof bits);
    keys[i] = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
  }
  for (int shift = 0; shift < 32; shift += 8) {
    std::size_t start[257] = {};
    for (std::uint32_t k : keys) ++start[((k >> shift) & 0xffu) + 1];
    for (int b = 0; b < 256; ++b) start[b + 1] += start[b];
    for (std::uint32_t k : keys) spare[start[(k >> shift) & 0xffu]++] = k;
    keys.swap(spare);
  }
  sorted.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t k = keys[i];
    const std::uint32_t bits = (k & 0x80000000u) != 0 ? k & 0x7fffffffu : ~k;
    std::memcpy(&sorted[i], &bits, sizeof bits);
  }
}

// clippedLevel's numbers from the box's values sorted once: what stays within the clip is
// a stretch of the sorted values, its median read off by position; the mean and the
// spread are summed over the values in their own order, those clipped adding +0, as
// clippedLevel sums what it keeps. Only a median of zero, whose sign the sorted values
// need not give as std::nth_element does, is left to clippedLevel.
struct LevelScratch {
  std::vector<std::uint32_t> keys, spare;
  std::vector<float> sorted;
};

bool clippedLevelSorted(std::vector<float>& v, SkyStatistic statistic, LevelScratch& scratch, double& level,
                        double& spread) {
  std::size_t n = v.size();
  if (n < 16) return false;
  sortAscending(v, scratch.keys, scratch.spare, scratch.sorted);
  const std::vector<float>& sorted = scratch.sorted;
  double lo = -INFINITY, hi = INFINITY;
  double median = 0, sigma = 0;
  for (int round = 0; round < 8; ++round) {
    const auto first = std::lower_bound(sorted.begin(), sorted.end(), lo, [](float x, double l) { return x < l; });
    const auto last = std::upper_bound(first, sorted.end(), hi, [](double h, float x) { return h < x; });
    n = static_cast<std::size_t>(last - first);
    if (n < 16) return false;
    double mean = 0, sq = 0;
    for (float x : v) mean += x >= lo && x <= hi ? static_cast<double>(x) : 0.0;
    mean /= static_cast<double>(n);
    for (float x : v) sq += x >= lo && x <= hi ? (x - mean) * (x - mean) : 0.0;
    sigma = std::sqrt(sq / static_cast<double>(n));
    const float mid = first[static_cast<std::ptrdiff_t>(n / 2)];
    if (mid == 0.0f || (n % 2 == 0 && first[static_cast<std::ptrdiff_t>(n / 2) - 1] == 0.0f))
      return clippedLevel(v, statistic, level, spread);
    median = mid;
    if (n % 2 == 0) median = (median + first[static_cast<std::ptrdiff_t>(n / 2) - 1]) / 2;
    level = roundLevel(statistic, mean, median, sigma);
    if (!clipMoved(median, sigma, lo, hi)) break;
  }
  spread = sigma;
  return std::isfinite(level) && std::isfinite(spread);
}


// The mesh of box levels, before it is interpolated: smoothed, every box filled.
struct Mesh {
  SkyEstimate result;
  std::int32_t nx = 1, ny = 1, threads = 1;
  bool sorted = false;
  std::vector<double> smooth;
};

Mesh meshOf(const float* data, const float* weight, std::int32_t width, std::int32_t height, std::int32_t box,
            SkyStatistic statistic) {
  Mesh mesh;
  SkyEstimate& result = mesh.result;
  const std::int32_t nx = std::max(1, (width + box / 2) / box);
  const std::int32_t ny = std::max(1, (height + box / 2) / box);
  std::vector<double> level(static_cast<std::size_t>(nx) * ny, 0.0), spreadOf(level.size(), 0.0);
  std::vector<char> have(level.size(), 0);
  // The boxes over the threads, each writing its own slot; the spreads gathered in box
  // order afterwards, so that the result does not depend on the threads.
  const std::int32_t threads =
      computePath() == ComputePath::Fast ? std::min(computeThreads(), MAX_POOL_THREADS) : 1;
  std::vector<std::vector<float>> valuesOf(static_cast<std::size_t>(threads));
  std::vector<LevelScratch> scratchOf(static_cast<std::size_t>(threads));
  const bool sorted = computePath() == ComputePath::Fast;
  auto body = [&](std::int32_t b, std::int32_t slot) {
    const std::int32_t by = b / nx, bx = b % nx;
    const std::int64_t x0 = static_cast<std::int64_t>(bx) * width / nx, x1 = static_cast<std::int64_t>(bx + 1) * width / nx;
    const std::int64_t y0 = static_cast<std::int64_t>(by) * height / ny, y1 = static_cast<std::int64_t>(by + 1) * height / ny;
    std::vector<float>& values = valuesOf[static_cast<std::size_t>(slot)];
    values.clear();
    for (std::int64_t y = y0; y < y1; ++y)
      for (std::int64_t x = x0; x < x1; ++x) {
        const std::int64_t i = y * width + x;
        if ((weight == nullptr || weight[i] != 0.0f) && std::isfinite(data[i])) values.push_back(data[i]);
      }
    // At least a quarter of the box usable.
    double l, sp;
    const bool enough = static_cast<std::int64_t>(values.size()) * 4 >= (x1 - x0) * (y1 - y0);
    if (enough && (sorted ? clippedLevelSorted(values, statistic, scratchOf[static_cast<std::size_t>(slot)], l, sp)
                          : clippedLevel(values, statistic, l, sp))) {
      level[static_cast<std::size_t>(b)] = l;
      spreadOf[static_cast<std::size_t>(b)] = sp;
      have[static_cast<std::size_t>(b)] = 1;
    }
  };
  // A box's buffers may run out of memory on a worker: kept, and thrown again here.
  ThreadFailure failure;
  auto guarded = [&](std::int32_t b, std::int32_t slot) {
    if (!failure.failed()) failure.guard([&] { body(b, slot); });
  };
  parallelFor(nx * ny, threads, guarded);
  failure.rethrow();
  std::vector<double> spreads;
  for (std::size_t b = 0; b < level.size(); ++b)
    if (have[b]) spreads.push_back(spreadOf[b]);
  mesh.nx = nx;
  mesh.ny = ny;
  mesh.threads = threads;
  mesh.sorted = sorted;
  if (spreads.empty()) return mesh;
  result.found = true;
  std::nth_element(spreads.begin(), spreads.begin() + static_cast<std::ptrdiff_t>(spreads.size() / 2), spreads.end());
  result.noise = spreads[spreads.size() / 2];

  // Boxes without a level take the mean of their neighbours that have one, ring by ring.
  for (bool missing = true; missing;) {
    missing = false;
    std::vector<char> next = have;
    for (std::int32_t by = 0; by < ny; ++by)
      for (std::int32_t bx = 0; bx < nx; ++bx) {
        const std::size_t k = static_cast<std::size_t>(by) * nx + bx;
        if (have[k]) continue;
        double sum = 0;
        int count = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const std::int32_t u = bx + dx, v = by + dy;
            if (u < 0 || v < 0 || u >= nx || v >= ny) continue;
            const std::size_t m = static_cast<std::size_t>(v) * nx + u;
            if (have[m]) {
              sum += level[m];
              ++count;
            }
          }
        if (count > 0) {
          level[k] = sum / count;
          next[k] = 1;
        } else {
          missing = true;
        }
      }
    have.swap(next);
  }

  // A 3 x 3 median over the mesh: a box on a bright star or galaxy stands out alone.
  std::vector<double>& smooth = mesh.smooth;
  smooth.resize(level.size());
  for (std::int32_t by = 0; by < ny; ++by)
    for (std::int32_t bx = 0; bx < nx; ++bx) {
      std::vector<double> around;
      around.reserve(9);
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const std::int32_t u = bx + dx, v = by + dy;
          if (u < 0 || v < 0 || u >= nx || v >= ny) continue;
          around.push_back(level[static_cast<std::size_t>(v) * nx + u]);
        }
      std::sort(around.begin(), around.end());
      const std::size_t count = around.size();
      smooth[static_cast<std::size_t>(by) * nx + bx] =
          count % 2 == 1 ? around[count / 2] : (around[count / 2 - 1] + around[count / 2]) / 2;
    }

  return mesh;
}

// Where row y lies between the mesh rows, as the plane is filled.
void meshRowAt(std::int32_t y, double boxH, std::int32_t ny, std::int32_t& y0, std::int32_t& y1, double& ty) {
  const double fy = std::clamp((y + 0.5) / boxH - 0.5, 0.0, static_cast<double>(ny - 1));
  y0 = std::min(static_cast<std::int32_t>(fy), ny - 1);
  y1 = std::min(y0 + 1, ny - 1);
  ty = fy - y0;
}

// Mesh row by at column x: between box centres, constant beyond the outer ones.
double alongX(const Mesh& mesh, double boxW, std::int32_t by, std::int32_t x) {
  const std::int32_t nx = mesh.nx;
  const double fx = std::clamp((x + 0.5) / boxW - 0.5, 0.0, static_cast<double>(nx - 1));
  const std::int32_t x0 = std::min(static_cast<std::int32_t>(fx), nx - 1);
  const std::int32_t x1 = std::min(x0 + 1, nx - 1);
  const double tx = fx - x0;
  return mesh.smooth[static_cast<std::size_t>(by) * nx + x0] * (1 - tx) +
         mesh.smooth[static_cast<std::size_t>(by) * nx + x1] * tx;
}

// The mesh rows interpolated along x: across[by * width + x].
std::vector<double> acrossOf(const Mesh& mesh, std::int32_t width) {
  const double boxW = static_cast<double>(width) / mesh.nx;
  std::vector<double> across(static_cast<std::size_t>(mesh.ny) * width);
  auto meshRow = [&](std::int32_t by, std::int32_t) {
    for (std::int32_t x = 0; x < width; ++x) across[static_cast<std::size_t>(by) * width + x] = alongX(mesh, boxW, by, x);
  };
  parallelFor(mesh.ny, mesh.threads, meshRow);
  return across;
}

// Row y's pixels [x0, x1) from the interpolated mesh rows.
void acrossRow(const double* across, std::int32_t width, double boxH, std::int32_t ny, std::int32_t y,
               std::int32_t x0, std::int32_t x1, float* out) {
  std::int32_t y0, y1;
  double ty;
  meshRowAt(y, boxH, ny, y0, y1, ty);
  const double* top = across + static_cast<std::size_t>(y0) * width;
  const double* bottom = across + static_cast<std::size_t>(y1) * width;
  for (std::int32_t x = x0; x < x1; ++x) out[x - x0] = static_cast<float>(top[x] * (1 - ty) + bottom[x] * ty);
}

}  // namespace

SkyEstimate estimateSky(const float* data, const float* weight, std::int32_t width, std::int32_t height,
                        std::int32_t box, float* sky, SkyStatistic statistic) {
  const Mesh mesh = meshOf(data, weight, width, height, box, statistic);
  const SkyEstimate& result = mesh.result;
  if (!result.found) {
    std::fill(sky, sky + static_cast<std::int64_t>(width) * height, 0.0f);
    return result;
  }
  const std::int32_t ny = mesh.ny;

  // Bilinear between box centres, constant beyond the outer ones; rows over the threads.
  const double boxW = static_cast<double>(width) / mesh.nx, boxH = static_cast<double>(height) / ny;
  if (!mesh.sorted) {
    for (std::int32_t y = 0; y < height; ++y) {
      std::int32_t y0, y1;
      double ty;
      meshRowAt(y, boxH, ny, y0, y1, ty);
      for (std::int32_t x = 0; x < width; ++x)
        sky[static_cast<std::int64_t>(y) * width + x] =
            static_cast<float>(alongX(mesh, boxW, y0, x) * (1 - ty) + alongX(mesh, boxW, y1, x) * ty);
    }
    return result;
  }
  // The same, each mesh row's interpolation along x made once rather than for every
  // image row that uses it.
  const std::vector<double> across = acrossOf(mesh, width);
  auto row = [&](std::int32_t y, std::int32_t) {
    acrossRow(across.data(), width, boxH, ny, y, 0, width, sky + static_cast<std::int64_t>(y) * width);
  };
  parallelFor(height, mesh.threads, row);
  return result;
}

SkyEstimate estimateSky(const float* data, const float* weight, std::int32_t width, std::int32_t height,
                        std::int32_t box, SkyMesh& sky, SkyStatistic statistic) {
  const Mesh mesh = meshOf(data, weight, width, height, box, statistic);
  sky.width_ = width;
  sky.height_ = height;
  sky.ny_ = mesh.ny;
  sky.boxH_ = static_cast<double>(height) / mesh.ny;
  sky.across_.clear();
  if (mesh.result.found) sky.across_ = acrossOf(mesh, width);
  return mesh.result;
}

void SkyMesh::row(std::int32_t y, std::int32_t x0, std::int32_t x1, float* out) const {
  if (across_.empty()) {
    std::fill(out, out + (x1 - x0), 0.0f);
    return;
  }
  acrossRow(across_.data(), width_, boxH_, ny_, y, x0, x1, out);
}

void SkyMesh::fill(std::int64_t begin, std::int64_t end, float* out) const {
  for (std::int64_t i = begin; i < end;) {
    const auto y = static_cast<std::int32_t>(i / width_);
    const auto x = static_cast<std::int32_t>(i - static_cast<std::int64_t>(y) * width_);
    const std::int32_t x1 = static_cast<std::int32_t>(std::min<std::int64_t>(width_, x + (end - i)));
    row(y, x, x1, out + (i - begin));
    i += x1 - x;
  }
}

}  // namespace restore
