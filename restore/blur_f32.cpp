#include "restore/blur_f32.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "image/fast_path.h"
#include "image/thread_pool.h"
#include "psf/kernel_moments.h"
#include "restore/blur_f32_rows.h"

namespace restore {

namespace {

// Far beyond any star: a PSF this wide is a wrong field, not a blur to plan.
constexpr double MAX_VARIANCE = 250000.0;  // 500 pixels

// A sampled Gaussian on k = -radius .. radius, normalised, whose variance is v: its sigma
// is found by bisection, so that neither the truncation nor the sampling changes the
// variance (for v below about 0.3 a sampled Gaussian of sigma sqrt(v) is much wider).
std::vector<double> gaussianOfVariance(double v) {
  if (!(v > 1e-12)) return {1.0};
  const auto radius = static_cast<std::int32_t>(std::ceil(3.0 * std::sqrt(v)));
  const std::int32_t r = std::max(radius, 1);
  std::vector<double> g(2 * r + 1);
  auto fill = [&](double sigma) {
    double sum = 0, second = 0;
    for (std::int32_t k = -r; k <= r; ++k) {
      const double e = std::exp(-0.5 * k * k / (sigma * sigma));
      g[k + r] = e;
      sum += e;
      second += e * k * k;
    }
    for (double& e : g) e /= sum;
    return second / sum;
  };
  // The variance grows with sigma from 0 towards that of a flat kernel, r (r + 1) / 3,
  // which is at least 3 v for this radius.
  double lo = 1e-3, hi = std::sqrt(v) + 1.0;
  while (fill(hi) < v) hi *= 2;
  for (int step = 0; step < 80; ++step) {
    const double mid = 0.5 * (lo + hi);
    (fill(mid) < v ? lo : hi) = mid;
  }
  fill(0.5 * (lo + hi));
  return g;
}

struct Tap {
  std::int32_t dx, dy;
  double w;
};

Moments tapMoments(const Taps& t) {
  double s = 0, mx = 0, my = 0;
  for (std::size_t i = 0; i < t.w.size(); ++i) {
    s += t.w[i];
    mx += t.w[i] * t.dx[i];
    my += t.w[i] * t.dy[i];
  }
  mx /= s;
  my /= s;
  Moments m;
  for (std::size_t i = 0; i < t.w.size(); ++i) {
    const double dx = t.dx[i] - mx, dy = t.dy[i] - my;
    m.xx += t.w[i] * dx * dx;
    m.xy += t.w[i] * dx * dy;
    m.yy += t.w[i] * dy * dy;
  }
  m.xx /= s;
  m.xy /= s;
  m.yy /= s;
  return m;
}

// Sorted by row, then column; taps of weight 0 left out.
Taps makeTaps(std::vector<Tap> taps) {
  std::sort(taps.begin(), taps.end(),
            [](const Tap& a, const Tap& b) { return a.dy != b.dy ? a.dy < b.dy : a.dx < b.dx; });
  Taps t;
  for (const Tap& tap : taps) {
    const auto w = static_cast<float>(tap.w);
    if (w == 0.0f) continue;
    t.dx.push_back(tap.dx);
    t.dy.push_back(tap.dy);
    t.w.push_back(w);
  }
  if (t.w.empty()) {
    t.dx.push_back(0);
    t.dy.push_back(0);
    t.w.push_back(1.0f);
  }
  t.dxMin = *std::min_element(t.dx.begin(), t.dx.end());
  t.dxMax = *std::max_element(t.dx.begin(), t.dx.end());
  t.dyMin = *std::min_element(t.dy.begin(), t.dy.end());
  t.dyMax = *std::max_element(t.dy.begin(), t.dy.end());
  return t;
}

// The two passes of one tile for the engine's moments m.
bool planTile(const Moments& m, Taps& along, Taps& sheared) {
  if (!(m.xx <= MAX_VARIANCE && m.yy <= MAX_VARIANCE)) return false;
  std::vector<Tap> line;
  if (m.yy > 1e-9) {
    const double mu = m.xy / m.yy;
    const std::vector<double> g = gaussianOfVariance(m.yy);
    const auto r = static_cast<std::int32_t>(g.size() / 2);
    for (std::int32_t k = 0; k <= r; ++k) {
      const double gk = g[k + r];
      const double at = mu * k;
      const double floorAt = std::floor(at);
      const auto s = static_cast<std::int32_t>(floorAt);
      const double f = at - floorAt;
      // The taps of -k mirror those of k through the centre, so the line stays centred.
      line.push_back({s, k, gk * (1 - f)});
      if (f > 0) line.push_back({s + 1, k, gk * f});
      if (k == 0) continue;
      line.push_back({-s, -k, gk * (1 - f)});
      if (f > 0) line.push_back({-s - 1, -k, gk * f});
    }
  } else {
    line.push_back({0, 0, 1.0});
  }
  sheared = makeTaps(std::move(line));
  // The split between two columns spreads the line along x by itself; the x pass gives
  // the rest.
  const double rest = std::max(m.xx - tapMoments(sheared).xx, 0.0);
  std::vector<Tap> row;
  const std::vector<double> g = gaussianOfVariance(rest);
  const auto r = static_cast<std::int32_t>(g.size() / 2);
  for (std::int32_t k = -r; k <= r; ++k) row.push_back({k, 0, g[k + r]});
  along = makeTaps(std::move(row));
  return true;
}

bool emptyRect(const TileRect& r) { return r.x0 >= r.x1 || r.y0 >= r.y1; }

std::int32_t clampTo(std::int32_t v, std::int32_t n) { return v < 0 ? 0 : (v >= n ? n - 1 : v); }

// One output pixel of a forward pass, with clamped reads: the definition.
float forwardPixel(const Taps& t, const float* in, std::int32_t width, std::int32_t height,
                   std::int32_t x, std::int32_t y) {
  const std::size_t n = t.w.size();
  auto read = [&](std::size_t i) {
    return in[static_cast<std::size_t>(clampTo(y + t.dy[i], height)) * width +
              clampTo(x + t.dx[i], width)];
  };
  float sum = t.w[0] * read(0);
  for (std::size_t i = 1; i < n; ++i) sum = sum + t.w[i] * read(i);
  return sum;
}

// One pixel (qx, qy) of the padded plane of a transposed pass: the definition.
float paddedAdjointPixel(const BlurF32Plan& plan, int pass, const float* in, std::int32_t qx,
                         std::int32_t qy) {
  const std::int32_t mx = plan.marginX[pass], my = plan.marginY[pass];
  float z = 0.0f;
  for (std::int32_t ty = 0; ty < TILE_COUNT; ++ty) {
    for (std::int32_t tx = 0; tx < TILE_COUNT; ++tx) {
      const TileRect& r = plan.tiles[ty][tx];
      if (emptyRect(r)) continue;
      // No tap reaches further than the margins.
      if (qy < r.y0 - my || qy >= r.y1 + my || qx < r.x0 - mx || qx >= r.x1 + mx) continue;
      const Taps& t = plan.pass[pass][ty][tx];
      for (std::size_t i = 0; i < t.w.size(); ++i) {
        const std::int32_t px = qx - t.dx[i], py = qy - t.dy[i];
        if (px < r.x0 || px >= r.x1 || py < r.y0 || py >= r.y1) continue;
        z = z + t.w[i] * in[static_cast<std::size_t>(py) * plan.width + px];
      }
    }
  }
  return z;
}

// The rows of the padded plane that fold onto output row cy, in their order.
template <class F>
void forFoldedRows(std::int32_t cy, std::int32_t height, std::int32_t margin, F&& f) {
  f(cy);
  if (cy == 0)
    for (std::int32_t r = -1; r >= -margin; --r) f(r);
  if (cy == height - 1)
    for (std::int32_t r = height; r < height + margin; ++r) f(r);
}

}  // namespace

Moments engineMoments(const TileKernel& k, std::int32_t passes) {
  const KernelMoments one = kernelMoments(k);
  return {one.xx * passes, one.xy * passes, one.yy * passes};
}

bool planBlurF32(const BlurPlan& engine, BlurF32Plan& plan) {
  if (engine.width <= 0 || engine.height <= 0) return false;
  try {
    plan.width = engine.width;
    plan.height = engine.height;
    plan.marginX[0] = plan.marginX[1] = 0;
    plan.marginY[0] = plan.marginY[1] = 0;
    plan.rowTile.assign(engine.height, 0);
    plan.colTile.assign(engine.width, 0);
    for (std::int32_t ty = 0; ty < TILE_COUNT; ++ty) {
      for (std::int32_t tx = 0; tx < TILE_COUNT; ++tx) {
        const TileRect& r = engine.tiles[ty][tx];
        plan.tiles[ty][tx] = r;
        if (emptyRect(r)) continue;
        for (std::int32_t y = r.y0; y < r.y1; ++y) plan.rowTile[y] = ty;
        for (std::int32_t x = r.x0; x < r.x1; ++x) plan.colTile[x] = tx;
        const Moments m = engineMoments(engine.kernels[ty][tx], engine.passes);
        plan.engine[ty][tx] = m;
        Taps& along = plan.pass[0][ty][tx];
        Taps& sheared = plan.pass[1][ty][tx];
        if (!planTile(m, along, sheared)) return false;
        const Moments a = tapMoments(along), s = tapMoments(sheared);
        plan.applied[ty][tx] = {a.xx + s.xx, a.xy + s.xy, a.yy + s.yy};
        for (int p = 0; p < 2; ++p) {
          const Taps& t = plan.pass[p][ty][tx];
          plan.marginX[p] = std::max({plan.marginX[p], -t.dxMin, t.dxMax});
          plan.marginY[p] = std::max({plan.marginY[p], -t.dyMin, t.dyMax});
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void passReference(const BlurF32Plan& plan, int pass, const float* in, float* out) {
  for (std::int32_t ty = 0; ty < TILE_COUNT; ++ty) {
    for (std::int32_t tx = 0; tx < TILE_COUNT; ++tx) {
      const TileRect& r = plan.tiles[ty][tx];
      if (emptyRect(r)) continue;
      const Taps& t = plan.pass[pass][ty][tx];
      for (std::int32_t y = r.y0; y < r.y1; ++y)
        for (std::int32_t x = r.x0; x < r.x1; ++x)
          out[static_cast<std::size_t>(y) * plan.width + x] = forwardPixel(t, in, plan.width, plan.height, x, y);
    }
  }
}

void passAdjointReference(const BlurF32Plan& plan, int pass, const float* in, float* out) {
  const std::int32_t w = plan.width, h = plan.height, mx = plan.marginX[pass];
  for (std::int32_t cy = 0; cy < h; ++cy) {
    for (std::int32_t cx = 0; cx < w; ++cx) {
      float total = 0.0f;
      bool first = true;
      forFoldedRows(cy, h, plan.marginY[pass], [&](std::int32_t qy) {
        float v = paddedAdjointPixel(plan, pass, in, cx, qy);
        if (cx == 0)
          for (std::int32_t qx = -1; qx >= -mx; --qx) v = v + paddedAdjointPixel(plan, pass, in, qx, qy);
        if (cx == w - 1)
          for (std::int32_t qx = w; qx < w + mx; ++qx) v = v + paddedAdjointPixel(plan, pass, in, qx, qy);
        total = first ? v : total + v;
        first = false;
      });
      out[static_cast<std::size_t>(cy) * w + cx] = total;
    }
  }
}

// The plain row loops of the fast driver.
void gatherRowScalar(float* out, const float* const* src, const float* w, std::int32_t n,
                     std::int32_t count) {
  for (std::int32_t j = 0; j < count; ++j) {
    float sum = w[0] * src[0][j];
    for (std::int32_t i = 1; i < n; ++i) sum = sum + w[i] * src[i][j];
    out[j] = sum;
  }
}

void accumulateRowScalar(float* z, const float* const* src, const float* w, const std::int32_t* lo,
                         const std::int32_t* hi, std::int32_t n, std::int32_t qa, std::int32_t qb) {
  for (std::int32_t q = qa; q < qb; ++q) {
    float v = z[q];
    for (std::int32_t i = 0; i < n; ++i)
      if (lo[i] <= q && q < hi[i]) v = v + w[i] * src[i][q];
    z[q] = v;
  }
}

namespace {

struct Rows {
  GatherRow gather;
  AccumulateRow accumulate;
};

std::atomic<std::int32_t>& requestedIsa() {
  static std::atomic<std::int32_t> isa{[] {
    const char* v = std::getenv("DECONV_BLUR_F32");
    BlurF32Isa i = BlurF32Isa::Auto;
    if (v != nullptr) {
      if (std::strcmp(v, "reference") == 0) i = BlurF32Isa::Reference;
      else if (std::strcmp(v, "scalar") == 0) i = BlurF32Isa::Scalar;
      else if (std::strcmp(v, "avx2") == 0) i = BlurF32Isa::Avx2;
      else if (std::strcmp(v, "avx512") == 0) i = BlurF32Isa::Avx512;
    }
    return static_cast<std::int32_t>(i);
  }()};
  return isa;
}

bool cpuHasAvx2() {
#if defined(DECONV_HAVE_AVX2)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

bool cpuHasAvx512() {
#if defined(DECONV_HAVE_AVX512)
  return __builtin_cpu_supports("avx512f");
#else
  return false;
#endif
}

Rows rowsFor(BlurF32Isa isa) {
  switch (isa) {
#if defined(DECONV_HAVE_AVX512)
    case BlurF32Isa::Avx512:
      return {gatherRowAvx512, accumulateRowAvx512};
#endif
#if defined(DECONV_HAVE_AVX2)
    case BlurF32Isa::Avx2:
      return {gatherRowAvx2, accumulateRowAvx2};
#endif
    default:
      return {gatherRowScalar, accumulateRowScalar};
  }
}

// Rows a thread takes at once: few enough that 4096 rows split evenly over any thread
// count. The forward blur takes more, since each band computes the rows of the first
// pass its second pass reads around it, the band's own and a margin.
constexpr std::int32_t BAND_ROWS = 8;
constexpr std::int32_t FUSED_BAND_ROWS = 64;

// One thread's work space, allocated before the threads start (a task must not throw).
struct Scratch {
  std::vector<const float*> src;
  std::vector<float> wt;
  std::vector<std::int32_t> lo, hi;
  std::vector<float> padded, extra;  // a padded row, a folded row
  std::vector<float> rows;           // the first pass's rows between the two passes
};

// One pixel of a forward pass read through rowOf(r), input row r: forwardPixel's terms.
template <class RowOf>
float forwardPixelOfRows(const Taps& t, RowOf rowOf, std::int32_t width, std::int32_t height,
                         std::int32_t x, std::int32_t y) {
  const std::size_t n = t.w.size();
  auto read = [&](std::size_t i) { return rowOf(clampTo(y + t.dy[i], height))[clampTo(x + t.dx[i], width)]; };
  float sum = t.w[0] * read(0);
  for (std::size_t i = 1; i < n; ++i) sum = sum + t.w[i] * read(i);
  return sum;
}

// Row y of a forward pass into outRow.
template <class RowOf>
void forwardRow(const BlurF32Plan& plan, int pass, const Rows& rows, std::int32_t y, RowOf rowOf, float* outRow,
                Scratch& scratch) {
  const std::int32_t w = plan.width, h = plan.height;
  std::vector<const float*>& src = scratch.src;
  const std::int32_t ty = plan.rowTile[y];
  for (std::int32_t tx = 0; tx < TILE_COUNT; ++tx) {
    const TileRect& r = plan.tiles[ty][tx];
    if (emptyRect(r)) continue;
    const Taps& t = plan.pass[pass][ty][tx];
    const auto n = static_cast<std::int32_t>(t.w.size());
    // Columns whose every read lies inside the row; the rest are clamped one by one.
    const std::int32_t xa = std::max(r.x0, -t.dxMin);
    const std::int32_t xb = std::min(r.x1, w - t.dxMax);
    if (xa < xb) {
      src.resize(n);
      for (std::int32_t i = 0; i < n; ++i) src[i] = rowOf(clampTo(y + t.dy[i], h)) + t.dx[i] + xa;
      rows.gather(outRow + xa, src.data(), t.w.data(), n, xb - xa);
      for (std::int32_t x = r.x0; x < xa; ++x) outRow[x] = forwardPixelOfRows(t, rowOf, w, h, x, y);
      for (std::int32_t x = xb; x < r.x1; ++x) outRow[x] = forwardPixelOfRows(t, rowOf, w, h, x, y);
    } else {
      for (std::int32_t x = r.x0; x < r.x1; ++x) outRow[x] = forwardPixelOfRows(t, rowOf, w, h, x, y);
    }
  }
}

// Row qy of the padded plane of a transposed pass into z (z[-marginX .. width + marginX)).
template <class RowOf>
void paddedAdjointRow(const BlurF32Plan& plan, int pass, const Rows& rows, std::int32_t qy, RowOf rowOf, float* z,
                      Scratch& scratch) {
  std::vector<const float*>& src = scratch.src;
  std::vector<float>& wt = scratch.wt;
  std::vector<std::int32_t>&lo = scratch.lo, &hi = scratch.hi;
  const std::int32_t w = plan.width, mx = plan.marginX[pass], my = plan.marginY[pass];
  std::fill(z - mx, z + w + mx, 0.0f);
  for (std::int32_t ty = 0; ty < TILE_COUNT; ++ty) {
    const TileRect& row = plan.tiles[ty][0];
    if (row.y0 >= row.y1 || qy < row.y0 - my || qy >= row.y1 + my) continue;
    for (std::int32_t tx = 0; tx < TILE_COUNT; ++tx) {
      const TileRect& r = plan.tiles[ty][tx];
      if (emptyRect(r)) continue;
      const Taps& t = plan.pass[pass][ty][tx];
      src.clear();
      wt.clear();
      lo.clear();
      hi.clear();
      for (std::size_t i = 0; i < t.w.size(); ++i) {
        const std::int32_t sy = qy - t.dy[i];
        if (sy < r.y0 || sy >= r.y1) continue;
        // src[q] is the input at (q - dx, sy), read only for q - dx within the tile.
        src.push_back(rowOf(sy) - t.dx[i]);
        wt.push_back(t.w[i]);
        lo.push_back(r.x0 + t.dx[i]);
        hi.push_back(r.x1 + t.dx[i]);
      }
      if (src.empty()) continue;
      rows.accumulate(z, src.data(), wt.data(), lo.data(), hi.data(), static_cast<std::int32_t>(src.size()),
                      r.x0 + t.dxMin, r.x1 + t.dxMax);
    }
  }
}

// The padded row folded onto the image's columns.
void foldColumns(const float* z, std::int32_t width, std::int32_t margin, float* row) {
  std::memcpy(row, z, sizeof(float) * width);
  float v = z[0];
  for (std::int32_t q = -1; q >= -margin; --q) v = v + z[q];
  if (width == 1)
    for (std::int32_t q = 1; q <= margin; ++q) v = v + z[q];
  row[0] = v;
  if (width > 1) {
    v = z[width - 1];
    for (std::int32_t q = width; q < width + margin; ++q) v = v + z[q];
    row[width - 1] = v;
  }
}

// Row cy of a transposed pass into outRow.
template <class RowOf>
void adjointRow(const BlurF32Plan& plan, int pass, const Rows& rows, std::int32_t cy, RowOf rowOf, float* outRow,
                Scratch& scratch) {
  const std::int32_t w = plan.width, mx = plan.marginX[pass];
  float* z = scratch.padded.data() + mx;
  bool first = true;
  forFoldedRows(cy, plan.height, plan.marginY[pass], [&](std::int32_t qy) {
    paddedAdjointRow(plan, pass, rows, qy, rowOf, z, scratch);
    if (first) {
      foldColumns(z, w, mx, outRow);
      first = false;
    } else {
      foldColumns(z, w, mx, scratch.extra.data());
      for (std::int32_t x = 0; x < w; ++x) outRow[x] = outRow[x] + scratch.extra[x];
    }
  });
}

// Work space for every thread of a call; false when it cannot be had.
bool makeScratch(const BlurF32Plan& plan, std::int32_t threads, std::size_t ringRows, std::vector<Scratch>& scratch) {
  try {
    std::size_t taps = 0;
    for (const auto& pass : plan.pass)
      for (const auto& row : pass)
        for (const Taps& t : row) taps = std::max(taps, t.w.size());
    const std::size_t w = plan.width;
    scratch.resize(threads);
    for (Scratch& s : scratch) {
      s.src.reserve(taps);
      s.wt.reserve(taps);
      s.lo.reserve(taps);
      s.hi.reserve(taps);
      s.padded.resize(w + 2 * static_cast<std::size_t>(std::max(plan.marginX[0], plan.marginX[1])));
      s.extra.resize(w);
      s.rows.resize(w * ringRows);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

std::int32_t poolThreads() { return std::min(computeThreads(), MAX_POOL_THREADS); }

// Both passes of the blur, each band of output rows with the first pass's rows it needs
// in a ring of 2 m + 1 rows (m the second pass's reach up and down), so that the
// intermediate plane never leaves the cache. The same operations per pixel as the two
// passes one after the other.
bool blurFused(const BlurF32Plan& plan, const Rows& rows, const float* in, float* out) {
  const std::int32_t w = plan.width, h = plan.height, m = plan.marginY[1];
  const std::int32_t ring = 2 * m + 1;
  std::vector<Scratch> scratch;
  const std::int32_t threads = poolThreads();
  if (!makeScratch(plan, threads, ring, scratch)) return false;
  auto inRow = [&](std::int32_t r) { return in + static_cast<std::size_t>(r) * w; };
  auto body = [&](std::int32_t band, std::int32_t slot) {
    Scratch& s = scratch[slot];
    float* ringRows = s.rows.data();
    auto ringRow = [&](std::int32_t r) { return ringRows + static_cast<std::size_t>(r % ring) * w; };
    const std::int32_t ya = band * FUSED_BAND_ROWS, yb = std::min(ya + FUSED_BAND_ROWS, h);
    std::int32_t next = std::max(ya - m, 0);
    for (std::int32_t y = ya; y < yb; ++y) {
      for (const std::int32_t need = std::min(y + m, h - 1); next <= need; ++next)
        forwardRow(plan, 0, rows, next, inRow, ringRow(next), s);
      forwardRow(plan, 1, rows, y, ringRow, out + static_cast<std::size_t>(y) * w, s);
    }
  };
  parallelFor((h + FUSED_BAND_ROWS - 1) / FUSED_BAND_ROWS, threads, body);
  return true;
}

// The transposed passes: the line pass's row, then the x pass on it alone (it moves
// nothing between rows).
bool adjointFused(const BlurF32Plan& plan, const Rows& rows, const float* in, float* out) {
  const std::int32_t w = plan.width, h = plan.height;
  std::vector<Scratch> scratch;
  const std::int32_t threads = poolThreads();
  if (!makeScratch(plan, threads, 1, scratch)) return false;
  auto inRow = [&](std::int32_t r) { return in + static_cast<std::size_t>(r) * w; };
  auto body = [&](std::int32_t band, std::int32_t slot) {
    Scratch& s = scratch[slot];
    const float* middle = s.rows.data();
    auto middleRow = [&](std::int32_t) { return middle; };
    const std::int32_t ya = band * BAND_ROWS, yb = std::min(ya + BAND_ROWS, h);
    for (std::int32_t y = ya; y < yb; ++y) {
      adjointRow(plan, 1, rows, y, inRow, s.rows.data(), s);
      adjointRow(plan, 0, rows, y, middleRow, out + static_cast<std::size_t>(y) * w, s);
    }
  };
  parallelFor((h + BAND_ROWS - 1) / BAND_ROWS, threads, body);
  return true;
}

// The transposed passes written over their input, stripe by stripe of rows, in one call
// over the threads: each stripe's rows computed into a buffer, from the plane below the
// stripe and from a copy of the input rows just above it, then put over its rows once
// nothing reads them any more. The tasks are taken in order, and each waits only for
// earlier ones: stripe k's copy of the rows above it (X) for the stripes that read the
// copy's buffer before (k - 2); its rows (C) for that copy and for the puts of the stripe
// whose result buffer they take (k - 2); a stripe's puts (P) for its rows and those of the
// stripe above (which read its first rows), and for the copy below it. Every output row
// is adjointFused's, from the same input values.
constexpr std::int32_t STRIPE_ROWS = 128;

bool adjointFusedInPlace(const BlurF32Plan& plan, const Rows& rows, float* plane) {
  const std::int32_t w = plan.width, h = plan.height, m = plan.marginY[1];
  // Tasks of a few rows, so that a stripe's tasks spread over many threads.
  constexpr std::int32_t TASK_ROWS = 2;
  // A stripe at least the line pass's reach, so that the rows read above it lie within
  // the stripe before.
  const std::int32_t stripe = std::max(STRIPE_ROWS, m);
  const std::int32_t stripes = (h + stripe - 1) / stripe;
  const std::size_t row = static_cast<std::size_t>(w);
  std::vector<float> result[2], above[2];
  std::vector<Scratch> scratch;
  struct Task {
    char kind;  // 'X', 'C' or 'P'
    std::int32_t k, y0, y1;
  };
  std::vector<Task> tasks;
  std::unique_ptr<std::atomic<std::int32_t>[]> copied, computed, put;
  const std::int32_t threads = poolThreads();
  const std::int32_t perStripe = (stripe + TASK_ROWS - 1) / TASK_ROWS;
  try {
    for (int b = 0; b < 2; ++b) {
      result[b].resize(row * static_cast<std::size_t>(std::min(stripe, h)));
      above[b].resize(row * static_cast<std::size_t>(std::min(m, h)));
    }
    copied.reset(new std::atomic<std::int32_t>[static_cast<std::size_t>(stripes)]);
    computed.reset(new std::atomic<std::int32_t>[static_cast<std::size_t>(stripes)]);
    put.reset(new std::atomic<std::int32_t>[static_cast<std::size_t>(stripes)]);
    auto addRows = [&](char kind, std::int32_t k) {
      const std::int32_t a = k * stripe, b = std::min(a + stripe, h);
      for (std::int32_t y = a; y < b; y += TASK_ROWS) tasks.push_back({kind, k, y, std::min(y + TASK_ROWS, b)});
    };
    for (std::int32_t k = 0; k <= stripes; ++k) {
      if (k >= 1 && k < stripes) tasks.push_back({'X', k, 0, 0});
      if (k < stripes) addRows('C', k);
      if (k >= 1) addRows('P', k - 1);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (std::int32_t k = 0; k < stripes; ++k) {
    copied[k].store(0, std::memory_order_relaxed);
    computed[k].store(0, std::memory_order_relaxed);
    put[k].store(0, std::memory_order_relaxed);
  }
  if (!makeScratch(plan, threads, 1, scratch)) return false;
  auto tasksOf = [&](std::int32_t k) {
    return std::min(perStripe, (std::min(k * stripe + stripe, h) - k * stripe + TASK_ROWS - 1) / TASK_ROWS);
  };
  auto waitFor = [](const std::atomic<std::int32_t>& done, std::int32_t count) {
    while (done.load(std::memory_order_acquire) < count) std::this_thread::yield();
  };
  auto body = [&](std::int32_t index, std::int32_t slot) {
    const Task& t = tasks[static_cast<std::size_t>(index)];
    const std::int32_t k = t.k, a = k * stripe;
    if (t.kind == 'X') {
      if (k >= 2) waitFor(computed[k - 2], tasksOf(k - 2));
      if (m > 0)
        std::memcpy(above[k % 2].data(), plane + static_cast<std::size_t>(a - m) * row,
                    sizeof(float) * row * static_cast<std::size_t>(m));
      copied[k].store(1, std::memory_order_release);
      return;
    }
    if (t.kind == 'C') {
      if (k >= 1) waitFor(copied[k], 1);
      if (k >= 2) waitFor(put[k - 2], tasksOf(k - 2));
      const float* const copy = above[k % 2].data();
      // Input row r: those above the stripe (at least a - m) from the copy.
      auto inRow = [&](std::int32_t r) -> const float* {
        return r < a ? copy + static_cast<std::size_t>(r - (a - m)) * row : plane + static_cast<std::size_t>(r) * row;
      };
      Scratch& s = scratch[slot];
      const float* middle = s.rows.data();
      auto middleRow = [&](std::int32_t) { return middle; };
      float* const into = result[k % 2].data();
      for (std::int32_t y = t.y0; y < t.y1; ++y) {
        adjointRow(plan, 1, rows, y, inRow, s.rows.data(), s);
        adjointRow(plan, 0, rows, y, middleRow, into + static_cast<std::size_t>(y - a) * row, s);
      }
      computed[k].fetch_add(1, std::memory_order_release);
      return;
    }
    waitFor(computed[k], tasksOf(k));
    if (k >= 1) waitFor(computed[k - 1], tasksOf(k - 1));
    if (k + 1 < stripes) waitFor(copied[k + 1], 1);
    std::memcpy(plane + static_cast<std::size_t>(t.y0) * row, result[k % 2].data() + static_cast<std::size_t>(t.y0 - a) * row,
                sizeof(float) * row * static_cast<std::size_t>(t.y1 - t.y0));
    put[k].fetch_add(1, std::memory_order_release);
  };
  parallelFor(static_cast<std::int32_t>(tasks.size()), threads, body);
  return true;
}

}  // namespace

void setBlurF32Isa(BlurF32Isa isa) { requestedIsa() = static_cast<std::int32_t>(isa); }

BlurF32Isa blurF32Isa() {
  if (computePath() == ComputePath::Reference) return BlurF32Isa::Reference;
  auto isa = static_cast<BlurF32Isa>(requestedIsa().load());
  if (isa == BlurF32Isa::Auto) isa = BlurF32Isa::Avx512;
  if (isa == BlurF32Isa::Avx512 && !cpuHasAvx512()) isa = BlurF32Isa::Avx2;
  if (isa == BlurF32Isa::Avx2 && !cpuHasAvx2()) isa = BlurF32Isa::Scalar;
  return isa;
}

const char* blurF32IsaName(BlurF32Isa isa) {
  switch (isa) {
    case BlurF32Isa::Reference:
      return "reference";
    case BlurF32Isa::Scalar:
      return "scalar";
    case BlurF32Isa::Avx2:
      return "avx2";
    case BlurF32Isa::Avx512:
      return "avx512";
    default:
      return "auto";
  }
}

std::string describeBlurF32() {
  const BlurF32Isa isa = blurF32Isa();
  const std::int32_t threads = isa == BlurF32Isa::Reference ? 1 : computeThreads();
  return std::string(blurF32IsaName(isa)) + ", " + std::to_string(threads) +
         (threads == 1 ? " thread" : " threads");
}

bool runPass(const BlurF32Plan& plan, int pass, bool adjoint, const float* in, float* out) {
  const BlurF32Isa isa = blurF32Isa();
  if (isa == BlurF32Isa::Reference) {
    (adjoint ? passAdjointReference : passReference)(plan, pass, in, out);
    return true;
  }
  const Rows rows = rowsFor(isa);
  std::vector<Scratch> scratch;
  const std::int32_t threads = poolThreads();
  if (!makeScratch(plan, threads, 0, scratch)) return false;
  const std::int32_t w = plan.width;
  auto inRow = [&](std::int32_t r) { return in + static_cast<std::size_t>(r) * w; };
  auto body = [&](std::int32_t band, std::int32_t slot) {
    const std::int32_t ya = band * BAND_ROWS, yb = std::min(ya + BAND_ROWS, plan.height);
    for (std::int32_t y = ya; y < yb; ++y) {
      float* outRow = out + static_cast<std::size_t>(y) * w;
      if (adjoint)
        adjointRow(plan, pass, rows, y, inRow, outRow, scratch[slot]);
      else
        forwardRow(plan, pass, rows, y, inRow, outRow, scratch[slot]);
    }
  };
  parallelFor((plan.height + BAND_ROWS - 1) / BAND_ROWS, threads, body);
  return true;
}

std::unique_ptr<BlurF32> BlurF32::create(const PsfParams& params, std::int32_t width,
                                         std::int32_t height, PsfModel model) {
  if (width <= 0 || height <= 0) return nullptr;
  const std::unique_ptr<BlurPlan> engine(new (std::nothrow) BlurPlan);
  if (!engine) return nullptr;
  planBlur(params, width, height, model, *engine);
  return create(*engine);
}

std::unique_ptr<BlurF32> BlurF32::create(const BlurPlan& engine) {
  std::unique_ptr<BlurF32> blur(new (std::nothrow) BlurF32);
  if (!blur) return nullptr;
  blur->plan_.reset(new (std::nothrow) BlurF32Plan);
  if (!blur->plan_ || !planBlurF32(engine, *blur->plan_)) return nullptr;
  return blur;
}

bool BlurF32::usePlainPasses() {
  // Only the plain passes go through a whole intermediate plane.
  if (blurF32Isa() != BlurF32Isa::Reference) return false;
  if (scratch_.empty()) scratch_.resize(static_cast<std::size_t>(plan_->width) * plan_->height);
  return true;
}

bool BlurF32::forward(const float* in, float* out) {
  try {
    if (usePlainPasses()) {
      passReference(*plan_, 0, in, scratch_.data());
      passReference(*plan_, 1, scratch_.data(), out);
      return true;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return blurFused(*plan_, rowsFor(blurF32Isa()), in, out);
}

bool BlurF32::adjoint(const float* in, float* out) {
  try {
    if (usePlainPasses()) {
      passAdjointReference(*plan_, 1, in, scratch_.data());
      passAdjointReference(*plan_, 0, scratch_.data(), out);
      return true;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return adjointFused(*plan_, rowsFor(blurF32Isa()), in, out);
}

bool BlurF32::adjointInPlace(float* plane) {
  try {
    if (usePlainPasses()) {
      passAdjointReference(*plan_, 1, plane, scratch_.data());
      passAdjointReference(*plan_, 0, scratch_.data(), plane);
      return true;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return adjointFusedInPlace(*plan_, rowsFor(blurF32Isa()), plane);
}

}  // namespace restore
