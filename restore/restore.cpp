#include "restore/restore.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "image/fast_path.h"
#include "image/thread_pool.h"
#include "restore/box_smooth.h"
#include "restore/chunks.h"
#include "restore/sky.h"

namespace restore {

namespace {

// On large pages where the system has them: a plane of 4 KB pages takes a fault for
// each as it is first written, and as many releases when it goes.
LargePlane newPlane(std::int64_t pixels) {
  return LargePlane(static_cast<float*>(allocLarge(static_cast<std::size_t>(std::max<std::int64_t>(pixels, 1)) * sizeof(float))));
}

// Sums per chunk, added in chunk order.
double total(const std::vector<double>& perChunk) {
  double sum = 0;
  for (double v : perChunk) sum += v;
  return sum;
}

double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The bounds of the factor that keeps the stars' light (Options::lightRadius).
constexpr float MIN_LIGHT_FACTOR = 0.5f, MAX_LIGHT_FACTOR = 2.0f;

constexpr int WINDOW = 8;

// Principal values of a symmetric 2 x 2 matrix, and the direction of the first.
void principal(double xx, double xy, double yy, double& l1, double& l2, double& angle) {
  const double mean = (xx + yy) / 2;
  const double half = std::sqrt((xx - yy) * (xx - yy) / 4 + xy * xy);
  l1 = mean + half;
  l2 = mean - half;
  angle = 0.5 * std::atan2(2 * xy, xx - yy);
}

// Adaptive moments: the weight a Gaussian of twice the weighted moments, as for a
// Gaussian star, but never narrower than MIN_WEIGHT (a sharp core would shrink it to
// nothing); the star's own covariance then follows from the weighted moments and the
// weight, S = (M^-1 - C^-1)^-1.
constexpr double MIN_WEIGHT = 0.5;
constexpr double MIN_VARIANCE = 0.02;

bool measure(const float* plane, double offset, const float* weight, std::int32_t width, std::int32_t height,
             double x, double y, StarWidth& result) {
  double cx = x, cy = y;
  double cxx = 2.25, cxy = 0, cyy = 2.25;  // the weight's covariance
  for (int round = 0; round < 60; ++round) {
    const auto ix = static_cast<std::int32_t>(std::lround(cx));
    const auto iy = static_cast<std::int32_t>(std::lround(cy));
    if (ix - WINDOW < 0 || iy - WINDOW < 0 || ix + WINDOW >= width || iy + WINDOW >= height) return false;
    const double det = cxx * cyy - cxy * cxy;
    const double ixx = cyy / det, ixy = -cxy / det, iyy = cxx / det;
    double s = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
    for (std::int32_t v = iy - WINDOW; v <= iy + WINDOW; ++v)
      for (std::int32_t u = ix - WINDOW; u <= ix + WINDOW; ++u) {
        const std::int64_t i = static_cast<std::int64_t>(v) * width + u;
        if (weight != nullptr && weight[i] == 0.0f) return false;
        const double dx = u - cx, dy = v - cy;
        const double w = std::exp(-0.5 * (ixx * dx * dx + 2 * ixy * dx * dy + iyy * dy * dy));
        const double f = w * (plane[i] - offset);
        s += f;
        sx += f * dx;
        sy += f * dy;
        sxx += f * dx * dx;
        sxy += f * dx * dy;
        syy += f * dy * dy;
      }
    if (!(s > 0)) return false;
    const double ex = sx / s, ey = sy / s;
    const double mxx = sxx / s - ex * ex, mxy = sxy / s - ex * ey, myy = syy / s - ey * ey;
    cx += std::clamp(ex, -1.0, 1.0);
    cy += std::clamp(ey, -1.0, 1.0);
    double l1, l2, angle;
    principal(mxx, mxy, myy, l1, l2, angle);
    if (!(l2 > 0) || l1 > 50) return false;
    // The next weight: twice the moments, floored.
    const double w1 = std::max(2 * l1, MIN_WEIGHT), w2 = std::max(2 * l2, MIN_WEIGHT);
    const double c = std::cos(angle), sn = std::sin(angle);
    const double nxx = w1 * c * c + w2 * sn * sn, nxy = (w1 - w2) * c * sn, nyy = w1 * sn * sn + w2 * c * c;
    const double change = std::abs(nxx - cxx) + std::abs(nyy - cyy) + std::abs(nxy - cxy);
    const bool settled = change < 1e-5 * (cxx + cyy) && std::abs(ex) + std::abs(ey) < 1e-3;
    if (settled) {
      // S^-1 = M^-1 - C^-1 with the weight that gave M.
      const double md = mxx * myy - mxy * mxy;
      const double pxx = myy / md - ixx, pxy = -mxy / md - ixy, pyy = mxx / md - iyy;
      double p1, p2, pa;
      principal(pxx, pxy, pyy, p1, p2, pa);
      const double major = p2 > 1.0 / 50 ? 1.0 / p2 : 50;
      const double minor = p1 > 0 ? std::max(1.0 / p1, MIN_VARIANCE) : 50;
      result.major = std::sqrt(std::max(major, MIN_VARIANCE));
      result.minor = std::sqrt(std::min(minor, major));
      result.width = std::sqrt(result.major * result.minor);
      return true;
    }
    cxx = nxx;
    cxy = nxy;
    cyy = nyy;
  }
  return false;
}

constexpr double CORE_RADIUS = 2, OUTER_RADIUS = 8, RING_INNER = 9, RING_OUTER = 12;

// The sigma of a round Gaussian that holds `share` of its light within `radius`.
double sigmaHolding(double share, double radius) {
  share = std::clamp(share, 1e-9, 1 - 1e-12);
  return radius / std::sqrt(-2 * std::log(1 - share));
}

// A Gaussian's light in the pixel from a to a + 1 along one axis, centred at 0.
double gaussianPixel(double a, double sigma) {
  const double k = 1 / (sigma * std::sqrt(2.0));
  return 0.5 * (std::erf((a + 1) * k) - std::erf(a * k));
}

}  // namespace

bool starWidth(const float* plane, const float* weight, std::int32_t width, std::int32_t height, double x, double y,
               StarWidth& result) {
  return measure(plane, 0.0, weight, width, height, x, y, result);
}

double coreSigmaOf(double share) { return sigmaHolding(share, CORE_RADIUS); }

bool coreLight(const float* plane, const float* weight, std::int32_t width, std::int32_t height, double x, double y,
               double sigma, CoreLight& result) {
  const auto reach = static_cast<std::int32_t>(RING_OUTER) + 2;
  auto inside = [&](double px, double py) {
    const auto ix = static_cast<std::int32_t>(std::lround(px)), iy = static_cast<std::int32_t>(std::lround(py));
    return ix - reach >= 0 && iy - reach >= 0 && ix + reach < width && iy + reach < height;
  };
  auto at = [&](std::int32_t u, std::int32_t v) { return static_cast<std::int64_t>(v) * width + u; };
  // The median of the ring about (px, py): the star's local level. The median, since near
  // a bright star the estimate gathers the light into its core and leaves the ring at its
  // floor, where the mean would stand for the noise farther out.
  auto ringLevel = [&](double px, double py) {
    const auto ix = static_cast<std::int32_t>(std::lround(px)), iy = static_cast<std::int32_t>(std::lround(py));
    std::vector<double> ring;
    for (std::int32_t v = iy - reach; v <= iy + reach; ++v)
      for (std::int32_t u = ix - reach; u <= ix + reach; ++u) {
        const double r = std::hypot(u - px, v - py);
        const std::int64_t i = at(u, v);
        if (r >= RING_INNER && r <= RING_OUTER && (weight == nullptr || weight[i] != 0.0f)) ring.push_back(plane[i]);
      }
    return ring.empty() ? NAN : medianOf(ring);
  };
  // The centroid within 3 px of the light above the level, twice: the restored star's
  // centre, not the data's.
  double cx = x, cy = y;
  for (int round = 0; round < 2; ++round) {
    if (!inside(cx, cy)) return false;
    const double level = ringLevel(cx, cy);
    if (!std::isfinite(level)) return false;
    const auto ix = static_cast<std::int32_t>(std::lround(cx)), iy = static_cast<std::int32_t>(std::lround(cy));
    double s = 0, sx = 0, sy = 0;
    for (std::int32_t v = iy - 3; v <= iy + 3; ++v)
      for (std::int32_t u = ix - 3; u <= ix + 3; ++u) {
        const double f = std::max(0.0, plane[at(u, v)] - level);
        s += f;
        sx += f * (u - cx);
        sy += f * (v - cy);
      }
    if (!(s > 0)) return false;
    cx += std::clamp(sx / s, -1.0, 1.0);
    cy += std::clamp(sy / s, -1.0, 1.0);
  }
  if (!inside(cx, cy)) return false;
  const double level = ringLevel(cx, cy);
  if (!std::isfinite(level)) return false;
  const auto ix = static_cast<std::int32_t>(std::lround(cx)), iy = static_cast<std::int32_t>(std::lround(cy));
  double inner = 0, outer = 0, model = 0, modelOuter = 0;
  for (std::int32_t v = iy - reach; v <= iy + reach; ++v)
    for (std::int32_t u = ix - reach; u <= ix + reach; ++u) {
      const double r = std::hypot(u - cx, v - cy);
      if (r > OUTER_RADIUS) continue;
      const std::int64_t i = at(u, v);
      if (weight != nullptr && weight[i] == 0.0f) return false;
      const double f = plane[i] - level;
      const double g = sigma > 0 ? gaussianPixel(u - cx - 0.5, sigma) * gaussianPixel(v - cy - 0.5, sigma) : 0;
      if (r <= CORE_RADIUS) {
        inner += f;
        model += g;
      }
      outer += f;
      modelOuter += g;
    }
  if (!(outer > 0) || !(inner > 0)) return false;
  result.core = inner;
  result.whole = outer;
  result.referenceShare = sigma > 0 && modelOuter > 0 ? model / modelOuter : 0;
  return true;
}

namespace {

// A chunk's run of a plane or of what stands for it, indexed by the pixel's own index.
class Span {
 public:
  Span(const float* values, std::int64_t begin) : values_(values), begin_(begin) {}
  float operator[](std::int64_t i) const { return values_[i - begin_]; }
  const float* at(std::int64_t i) const { return values_ + (i - begin_); }

 private:
  const float* values_;
  std::int64_t begin_;
};

// The sky as a plane, or as its mesh, each chunk's values made into the slot's own row.
struct PlaneSky {
  const float* sky;
  Span span(std::int32_t, std::int64_t begin, std::int64_t) const { return {sky + begin, begin}; }
};

struct MeshSky {
  const SkyMesh& mesh;
  std::vector<std::vector<float>>& rows;  // one chunk's values per slot
  Span span(std::int32_t slot, std::int64_t begin, std::int64_t end) const {
    float* row = rows[static_cast<std::size_t>(slot)].data();
    mesh.fill(begin, end, row);
    return {row, begin};
  }
};

// A plane kept as runs of equal values chunk by chunk, exactly (equal in their bits); a
// chunk with more runs than a quarter of its pixels is kept as its values. The weights'
// transpose blur is constant inside each tile away from its borders and from the pixels
// without weight: a small share of a plane.
class RunPlane {
 public:
  // False when memory runs short.
  bool assign(const float* plane, std::int64_t pixels) {
    const std::int32_t chunks = chunkCount(pixels);
    std::vector<std::int64_t> runs(static_cast<std::size_t>(chunks), 0);
    forChunks(pixels, [&](std::int32_t c, std::int64_t b, std::int64_t e) {
      std::int64_t n = 1;
      for (std::int64_t i = b + 1; i < e; ++i) n += bitsOf(plane[i]) != bitsOf(plane[i - 1]) ? 1 : 0;
      runs[static_cast<std::size_t>(c)] = n;
    });
    try {
      chunks_.assign(static_cast<std::size_t>(chunks), Chunk{});
      for (std::int32_t c = 0; c < chunks; ++c) {
        const std::int64_t b = c * PLANE_CHUNK, e = std::min(b + PLANE_CHUNK, pixels);
        Chunk& chunk = chunks_[static_cast<std::size_t>(c)];
        const std::int64_t n = runs[static_cast<std::size_t>(c)];
        if (n * 4 > e - b) {
          chunk.values.resize(static_cast<std::size_t>(e - b));
        } else {
          chunk.values.resize(static_cast<std::size_t>(n));
          chunk.ends.resize(static_cast<std::size_t>(n));
        }
      }
    } catch (const std::bad_alloc&) {
      chunks_.clear();
      return false;
    }
    forChunks(pixels, [&](std::int32_t c, std::int64_t b, std::int64_t e) {
      Chunk& chunk = chunks_[static_cast<std::size_t>(c)];
      if (chunk.ends.empty()) {
        std::copy(plane + b, plane + e, chunk.values.begin());
        return;
      }
      std::size_t k = 0;
      for (std::int64_t i = b + 1; i < e; ++i)
        if (bitsOf(plane[i]) != bitsOf(plane[i - 1])) {
          chunk.values[k] = plane[i - 1];
          chunk.ends[k++] = static_cast<std::uint32_t>(i - b);
        }
      chunk.values[k] = plane[e - 1];
      chunk.ends[k] = static_cast<std::uint32_t>(e - b);
    });
    return true;
  }

  // Chunk c's values, made into row where it is held as runs.
  Span span(std::int32_t c, std::int64_t begin, std::int64_t end, float* row) const {
    const Chunk& chunk = chunks_[static_cast<std::size_t>(c)];
    if (chunk.ends.empty()) return {chunk.values.data(), begin};
    std::uint32_t from = 0;
    for (std::size_t k = 0; k < chunk.ends.size(); ++k) {
      std::fill(row + from, row + chunk.ends[k], chunk.values[k]);
      from = chunk.ends[k];
    }
    (void)end;
    return {row, begin};
  }

 private:
  static std::uint32_t bitsOf(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
  }
  struct Chunk {
    std::vector<float> values;         // the runs' values, or the chunk's own where ends is empty
    std::vector<std::uint32_t> ends;   // where each run ends, from the chunk's start
  };
  std::vector<Chunk> chunks_;
};

// Work space for each slot of a chunked pass: a chunk's values.
bool slotRows(std::vector<std::vector<float>>& rows) {
  try {
    rows.assign(static_cast<std::size_t>(std::max(pathThreads(), 1)), std::vector<float>(PLANE_CHUNK));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// A chunk's ratio of the data to the model over its n pixels, m holding the model's blur:
// the data as the comparison sees them over the model and its background, +0 where they
// carry no weight. Written so that the loops run as vectors: std::max's own comparisons,
// each quotient made whether or not it is kept, and the one not kept masked to +0 by its
// bits; the values kept are the same.
inline float larger(float a, float b) { return a < b ? b : a; }  // std::max(a, b)
inline std::uint32_t finiteMask(float x) {
  std::uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return (bits & 0x7f800000u) != 0x7f800000u ? 0xffffffffu : 0u;
}
inline float masked(float q, std::uint32_t mask) {
  std::uint32_t bits;
  std::memcpy(&bits, &q, sizeof bits);
  bits &= mask;
  std::memcpy(&q, &bits, sizeof q);
  return q;
}

void ratioRun(float* __restrict m, const float* __restrict data, const float* __restrict weight,
              const float* __restrict sky, std::int64_t n, bool literal, float kappa, float floor) {
  if (literal) {
    for (std::int64_t j = 0; j < n; ++j) {
      const float q = data[j] / larger(m[j] + sky[j], floor);
      const std::uint32_t weighs = weight == nullptr || weight[j] != 0.0f ? 0xffffffffu : 0u;
      m[j] = masked(q, weighs & finiteMask(data[j]));
    }
    return;
  }
  if (weight == nullptr) {
    for (std::int64_t j = 0; j < n; ++j) {
      const float q = larger(data[j] - sky[j] + kappa, 0.0f) / larger(m[j] + kappa, floor);
      m[j] = masked(q, finiteMask(data[j]));
    }
    return;
  }
  for (std::int64_t j = 0; j < n; ++j) {
    const float q = larger(data[j] - sky[j] + kappa, 0.0f) / larger(m[j] + kappa, floor);
    m[j] = masked(q, (weight[j] != 0.0f ? 0xffffffffu : 0u) & finiteMask(data[j]));
  }
}

// A chunk's new estimate over its prediction p, from the ratio's transpose blur u and the
// weights' one, and the step it took into steps; as ratioRun, each candidate made whether
// or not it is kept.
void stepRun(float* __restrict p, const float* __restrict u, const float* __restrict norm, float* __restrict steps,
             std::int64_t n, float floor) {
  for (std::int64_t j = 0; j < n; ++j) {
    const float weightBlur = norm[j];
    const float moved = std::max(p[j] * (u[j] / weightBlur), floor);
    const float next = weightBlur > 1e-6f ? moved : p[j];
    steps[j] = next - p[j];
    p[j] = next;
  }
}

// The restoration on any form of the sky (PlaneSky, MeshSky): every value is computed
// alike from the same values, so the forms give the same bits.
template <class Sky>
bool restoreWith(const float* data, const float* weight, const Sky& sky, double noise, BlurOperator& blur,
                 const Options& options, float* out, Outcome& outcome, Workspace& workspace) {
  const std::int32_t width = blur.width(), height = blur.height();
  const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
  const auto chunks = static_cast<std::size_t>(chunkCount(pixels));
  const bool literal = options.damping < 0;
  const float kappa = static_cast<float>(literal ? 0.0 : options.damping * noise);
  auto usableAt = [&](std::int64_t i) { return (weight == nullptr || weight[i] != 0.0f) && std::isfinite(data[i]); };
  // Nothing goes below this: a multiplicative update never lifts a pixel that reached 0.
  const float floor = static_cast<float>(std::max(1e-6 * noise, 1e-30));

  // The weights' transpose blur, made in out and kept as runs: where it is 0 no data
  // constrain the estimate.
  std::vector<std::vector<float>> normRows, stepRows;
  if (!slotRows(normRows) || !slotRows(stepRows)) return false;
  RunPlane norm;
  forChunks(pixels, [&](std::int32_t, std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) out[i] = weight == nullptr ? 1.0f : weight[i];
  });
  if (!blur.adjointInPlace(out) || !norm.assign(out, pixels)) return false;

  // Three planes of its own beside out: the estimate, the prediction and the last step.
  // out holds the model, the ratio in its place and then the ratio's transpose blur; the
  // new estimate goes over the prediction, and the next prediction over the estimate
  // before, each pixel read before it is written.
  if (!workspace.ready(pixels)) return false;
  LargePlane &z = workspace.z, &p = workspace.p, &g = workspace.g;
  forChunks(pixels, [&](std::int32_t, std::int64_t b, std::int64_t e) { std::fill(g.get() + b, g.get() + e, 0.0f); });

  // The start: the data less the sky, clipped ones included (they are at least that);
  // blanks a little above the sky, since a multiplicative step never lifts a 0.
  // Whether every pixel counts, chunk by chunk: the residual's weights are then a plane
  // of ones, smoothed from a small one.
  const float blankStart = static_cast<float>(std::max(noise, 1e-30));
  std::vector<char> allCount(chunks, 0);
  forChunksWithSlot(pixels, [&](std::int32_t c, std::int32_t slot, std::int64_t b, std::int64_t e) {
    const Span s = sky.span(slot, b, e);
    bool all = true;
    for (std::int64_t i = b; i < e; ++i) {
      const float v = std::isfinite(data[i]) ? data[i] - s[i] : blankStart;
      z[i] = std::max(v, floor);
      p[i] = z[i];
      all = all && usableAt(i);
    }
    allCount[static_cast<std::size_t>(c)] = all ? 1 : 0;
  });
  const bool everyPixelCounts = std::all_of(allCount.begin(), allCount.end(), [](char a) { return a != 0; });

  const std::int32_t fixed = options.iterations;
  const bool byRule = fixed <= 0;
  const bool ruleHasStars = !options.goals.empty();
  const std::int32_t limit = byRule ? (ruleHasStars ? options.maxIterations : options.fallbackIterations) : fixed;
  outcome = Outcome{};
  outcome.stoppedBy = byRule ? (ruleHasStars ? "limit" : "no stars") : "count";

  auto goalRatio = [&](const float* estimate) {
    // Core goals pooled, each star's share of light in its core weighted by its light,
    // so that the bright stars, whose cores the noise disturbs least, lead.
    double core = 0, whole = 0, reference = 0;
    std::vector<double> ratios;
    for (const WidthGoal& goal : options.goals) {
      CoreLight light;
      StarWidth w;
      if (goal.coreSigma > 0) {
        if (coreLight(estimate, weight, width, height, goal.x, goal.y, goal.coreSigma, light)) {
          core += light.core;
          whole += light.whole;
          reference += light.referenceShare * light.whole;
        }
      } else if (goal.width > 0 && measure(estimate, 0.0, weight, width, height, goal.x, goal.y, w)) {
        ratios.push_back((goal.major ? w.major : w.width) / goal.width);
      }
    }
    if (whole > 0 && core > 0) ratios.push_back(coreSigmaOf(core / whole) / coreSigmaOf(reference / whole));
    return ratios.empty() ? 0.0 : medianOf(ratios);
  };

  std::vector<double> dots(chunks), norms(chunks);
  double previousNorm = 0;
  double previousRatio = 0;
  std::int32_t k = 0;
  float* const m = out;
  while (k < limit) {
    // m = H p + background, then the weighted data over it.
    if (!blur.forward(p.get(), m)) return false;
    forChunksWithSlot(pixels, [&](std::int32_t, std::int32_t slot, std::int64_t b, std::int64_t e) {
      const Span s = sky.span(slot, b, e);
      ratioRun(m + b, data + b, weight == nullptr ? nullptr : weight + b, s.at(b), e - b, literal, kappa, floor);
    });
    // The transpose blur u over the ratio.
    if (!blur.adjointInPlace(m)) return false;
    const float* const u = m;
    // The new estimate over the prediction, each pixel over its own once read, and the
    // step it took from the prediction into g, with the sums that set the next
    // extrapolation.
    forChunksWithSlot(pixels, [&](std::int32_t c, std::int32_t slot, std::int64_t b, std::int64_t e) {
      const Span nrm = norm.span(c, b, e, normRows[static_cast<std::size_t>(slot)].data());
      float* const steps = stepRows[static_cast<std::size_t>(slot)].data();
      stepRun(p.get() + b, u + b, nrm.at(b), steps, e - b, floor);
      double dot = 0, sq = 0;
      float* const last = g.get() + b;
      for (std::int64_t j = 0; j < e - b; ++j) {
        const float step = steps[j];
        dot += static_cast<double>(step) * last[j];
        sq += static_cast<double>(step) * step;
        last[j] = step;
      }
      dots[static_cast<std::size_t>(c)] = dot;
      norms[static_cast<std::size_t>(c)] = sq;
    });
    // z the new estimate, p the one before.
    std::swap(z, p);
    double alpha = 0;
    if (options.accelerate && k >= 1 && previousNorm > 0) alpha = std::clamp(total(dots) / previousNorm, 0.0, 0.95);
    previousNorm = total(norms);
    ++k;
    if (options.progress) options.progress(k, byRule ? 0 : limit);

    if (byRule && ruleHasStars) {
      const double ratio = goalRatio(z.get());
      outcome.widthRatio = ratio;
      if (ratio > 0 && ratio <= 1.0) {
        outcome.stoppedBy = "width";
        break;
      }
      if (k >= 5 && ratio > 0 && std::abs(ratio - previousRatio) < options.settled * ratio) {
        outcome.stoppedBy = "converged";
        break;
      }
      previousRatio = ratio;
    }
    if (k == limit) break;
    // The next prediction over the estimate before: along the last step, as far as the
    // steps agree.
    const float a = static_cast<float>(alpha);
    forChunks(pixels, [&](std::int32_t, std::int64_t b, std::int64_t e) {
      for (std::int64_t i = b; i < e; ++i) {
        p[i] = std::max(z[i] + a * (z[i] - p[i]), floor);
      }
    });
  }
  outcome.iterations = k;
  if (!byRule && !options.goals.empty()) outcome.widthRatio = goalRatio(z.get());

  if (options.lightRadius > 0) {
    // The comparison's data and its model, H z plus the background, where the data
    // count (0 elsewhere in both), each smoothed; the estimate scaled by their ratio.
    // The estimate before and out are free now: the model goes into out and the
    // smoothed model over it, pixel by pixel; the residual below blurs the scaled
    // estimate afresh.
    float* const model = out;
    float* const seen = p.get();
    float* const expected = out;
    if (!blur.forward(z.get(), model)) return false;
    forChunksWithSlot(pixels, [&](std::int32_t, std::int32_t slot, std::int64_t b, std::int64_t e) {
      const Span s = sky.span(slot, b, e);
      for (std::int64_t i = b; i < e; ++i) {
        const bool usable = usableAt(i);
        const float background = literal ? s[i] : kappa;
        // Unclamped, unlike the iteration's data term: the light is what is kept here.
        seen[i] = usable ? data[i] - s[i] + background : 0.0f;
        expected[i] = usable ? model[i] + background : 0.0f;
      }
    });
    smoothBoxes(seen, width, height, options.lightRadius);
    smoothBoxes(expected, width, height, options.lightRadius);
    forChunks(pixels, [&](std::int32_t, std::int64_t b, std::int64_t e) {
      for (std::int64_t i = b; i < e; ++i) {
        // No data within reach (both sums 0), or a background that leaves the ratio
        // meaningless: the estimate stays. The factor is bounded against a box whose
        // few usable pixels are all noise.
        const float factor = expected[i] > floor && seen[i] > 0.0f
                                 ? std::clamp(seen[i] / expected[i], MIN_LIGHT_FACTOR, MAX_LIGHT_FACTOR)
                                 : 1.0f;
        z[i] = std::max(z[i] * factor, floor);
      }
    });
  }

  // The model's light over the data's, per box of the mesh: what the estimate took from
  // the noise (and what a background hands it before it has converged). Measured on the
  // model, whose light lies where the data's does, and taken off the estimate. Each pixel
  // of out is written after its own level is read.
  float* const level = out;
  // The estimate before the last is no longer needed: its plane takes the model's blur.
  float* const u = p.get();
  if (options.residualRadius > 0) {
    // The data's residual from the model, smoothed where the data count (a normalised
    // box blur, three passes), handed back.
    if (!blur.forward(z.get(), u)) return false;
    forChunksWithSlot(pixels, [&](std::int32_t, std::int32_t slot, std::int64_t b, std::int64_t e) {
      const Span s = sky.span(slot, b, e);
      for (std::int64_t i = b; i < e; ++i) {
        const bool usable = usableAt(i);
        u[i] = usable ? data[i] - s[i] - u[i] : 0.0f;
        level[i] = usable ? 1.0f : 0.0f;
      }
    });
    smoothBoxes(u, width, height, options.residualRadius);
    if (everyPixelCounts) smoothOnes(level, width, height, options.residualRadius);
    else smoothBoxes(level, width, height, options.residualRadius);
    forChunksWithSlot(pixels, [&](std::int32_t, std::int32_t slot, std::int64_t b, std::int64_t e) {
      const Span s = sky.span(slot, b, e);
      for (std::int64_t i = b; i < e; ++i) out[i] = z[i] + s[i] + (level[i] > 1e-3f ? u[i] / level[i] : 0.0f);
    });
    return true;
  }
  if (options.levelBox > 0) {
    if (!blur.forward(z.get(), u)) return false;
    forChunksWithSlot(pixels, [&](std::int32_t, std::int32_t slot, std::int64_t b, std::int64_t e) {
      const Span s = sky.span(slot, b, e);
      for (std::int64_t i = b; i < e; ++i) u[i] = u[i] + s[i] - data[i];
    });
    estimateSky(u, weight, width, height, options.levelBox, level, SkyStatistic::ClippedMean);
    outcome.level = static_cast<double>(level[pixels / 2 + width / 2]);
  } else {
    std::fill(level, level + pixels, 0.0f);
  }
  forChunksWithSlot(pixels, [&](std::int32_t, std::int32_t slot, std::int64_t b, std::int64_t e) {
    const Span s = sky.span(slot, b, e);
    for (std::int64_t i = b; i < e; ++i) out[i] = z[i] - level[i] + s[i];
  });
  return true;
}

}  // namespace

bool Workspace::ready(std::int64_t pixels) {
  if (pixels == pixels_ && z && p && g) return true;
  z.reset();
  p.reset();
  g.reset();
  pixels_ = 0;
  z = newPlane(pixels);
  p = newPlane(pixels);
  g = newPlane(pixels);
  if (!z || !p || !g) return false;
  pixels_ = pixels;
  return true;
}

bool restorePlane(const float* data, const float* weight, const float* sky, double noise, BlurOperator& blur,
                  const Options& options, float* out, Outcome& outcome) {
  Workspace workspace;
  return restoreWith(data, weight, PlaneSky{sky}, noise, blur, options, out, outcome, workspace);
}

bool restorePlane(const float* data, const float* weight, const SkyMesh& sky, double noise, BlurOperator& blur,
                  const Options& options, float* out, Outcome& outcome) {
  Workspace workspace;
  return restorePlane(data, weight, sky, noise, blur, options, out, outcome, workspace);
}

bool restorePlane(const float* data, const float* weight, const SkyMesh& sky, double noise, BlurOperator& blur,
                  const Options& options, float* out, Outcome& outcome, Workspace& workspace) {
  std::vector<std::vector<float>> rows;
  if (!slotRows(rows)) return false;
  return restoreWith(data, weight, MeshSky{sky, rows}, noise, blur, options, out, outcome, workspace);
}

}  // namespace restore
