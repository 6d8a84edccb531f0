// The fast blur pass: the work split, the switches, and the scalar loops that the SIMD
// kernels fall back to (the interior without clamping, the edge columns with it).
#include "psf/blur_fast.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "psf/blur_fast_kernels.h"
#include "image/thread_pool.h"

namespace {

bool processorHasAvx2() {
#if defined(DECONV_HAVE_AVX2)
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
#else
  return false;
#endif
}

BlurStripFunction stripFunction(SimdIsa isa) {
  switch (isa) {
#if defined(DECONV_HAVE_AVX2)
    case SimdIsa::Avx2:
      return blurStripAvx2;
#endif
    case SimdIsa::Sse2:
      return blurStripSse2;
    default:
      return blurStripScalar;
  }
}

// --- The edge columns -------------------------------------------------------------

// Pixels [x0, x1) of one row near the left or right edge: the columns clamped as the
// reference's reads clamp them. rows[j] is the input row y + j - 4, already clamped.
void blurRowClamped(const float* const* rows, const double* kd, float* out, std::int32_t x0,
                    std::int32_t x1, std::int32_t width) {
  for (std::int32_t x = x0; x < x1; ++x) {
    float sum = 0.0f;
    for (int j = 0; j < 9; ++j) {
      const float* row = rows[j];
      for (int i = 0; i < 9; ++i) {
        std::int32_t xx = x + i - 4;
        if (xx < 0) xx = 0;
        if (xx >= width) xx = width - 1;
        sum = static_cast<float>(static_cast<double>(sum) +
                                 kd[j * 9 + i] * static_cast<double>(row[xx]));
      }
    }
    out[x] = sum;
  }
}

// --- The split over threads ---------------------------------------------------------

// Rows per work item: enough to spread a tile over many threads and to amortise reading
// the eight rows around the strip, few enough to keep its input in the core's own cache.
constexpr std::int32_t STRIP_ROWS = 8;
constexpr std::int32_t TILES = TILE_COUNT * TILE_COUNT;

std::int32_t clampRow(std::int32_t y, std::int32_t height) {
  if (y < 0) return 0;
  return y < height ? y : height - 1;
}

struct PassWork {
  const float* in;
  float* out;
  const BlurPlan* plan;
  BlurStripFunction strip;
  TileRect rects[TILES];              // the plan's tiles, clipped to the grid
  double kd[TILES][81];               // tile kernels as doubles, j outer, i inner
  std::int32_t firstItem[TILES + 1];  // work items of tile t: firstItem[t] .. firstItem[t + 1] - 1
  double* scratch;                    // per slot: the strip's input as doubles
  std::size_t scratchPerSlot;
};

void blurStrip(PassWork& work, std::int32_t tile, std::int32_t strip, std::int32_t slot) {
  const BlurPlan& plan = *work.plan;
  const TileRect& rect = work.rects[tile];
  const std::int32_t width = plan.width;
  const std::int32_t height = plan.height;
  const std::size_t w = static_cast<std::size_t>(width);
  const std::int32_t y0 = rect.y0 + strip * STRIP_ROWS;
  const std::int32_t y1 = y0 + STRIP_ROWS < rect.y1 ? y0 + STRIP_ROWS : rect.y1;
  // Columns [x0, a) and [b, x1) read past an edge; [a, b) do not.
  const std::int32_t a = rect.x1 < 4 ? rect.x1 : (rect.x0 > 4 ? rect.x0 : 4);
  std::int32_t b = rect.x1 < width - 4 ? rect.x1 : width - 4;
  if (b < a) b = a;
  const double* kd = work.kd[tile];

  if (a < b) {
    const std::int32_t n = b - a;
    const std::size_t stride = static_cast<std::size_t>(n) + 8;
    double* src = work.scratch + static_cast<std::size_t>(slot) * work.scratchPerSlot;
    for (std::int32_t t = 0; t < y1 - y0 + 8; ++t) {
      const float* row = work.in + static_cast<std::size_t>(clampRow(y0 - 4 + t, height)) * w + (a - 4);
      double* to = src + static_cast<std::size_t>(t) * stride;
      for (std::size_t c = 0; c < stride; ++c) to[c] = static_cast<double>(row[c]);
    }
    work.strip(src, stride, y1 - y0, n, kd, work.out + static_cast<std::size_t>(y0) * w + a, w);
  }
  if (rect.x0 < a || b < rect.x1) {
    for (std::int32_t y = y0; y < y1; ++y) {
      const float* rows[9];
      for (int j = 0; j < 9; ++j) rows[j] = work.in + static_cast<std::size_t>(clampRow(y + j - 4, height)) * w;
      float* out = work.out + static_cast<std::size_t>(y) * w;
      if (rect.x0 < a) blurRowClamped(rows, kd, out, rect.x0, a, width);
      if (b < rect.x1) blurRowClamped(rows, kd, out, b, rect.x1, width);
    }
  }
}

}  // namespace

// --- The interior, scalar ------------------------------------------------------------

void blurStripScalar(const double* src, std::size_t stride, std::int32_t rows, std::int32_t n,
                     const double* kd, float* out, std::size_t outStride) {
  for (std::int32_t r = 0; r < rows; ++r) {
    for (std::int32_t x = 0; x < n; ++x) {
      const double* at = src + static_cast<std::size_t>(r) * stride + x;
      float sum = 0.0f;
      for (int j = 0; j < 9; ++j)
        for (int i = 0; i < 9; ++i)
          sum = static_cast<float>(static_cast<double>(sum) +
                                   kd[j * 9 + i] * at[static_cast<std::size_t>(j) * stride + i]);
      out[static_cast<std::size_t>(r) * outStride + x] = sum;
    }
  }
}

// --- Switches ------------------------------------------------------------------------

SimdIsa blurIsa() {
  const SimdIsa chosen = requestedSimdIsa();
  if (chosen == SimdIsa::Scalar || chosen == SimdIsa::Sse2) return chosen;
  return processorHasAvx2() ? SimdIsa::Avx2 : SimdIsa::Sse2;
}

std::string describeComputePath() {
  if (computePath() == ComputePath::Reference) return "reference (1 thread)";
  const std::int32_t threads = computeThreads();
  return std::string("fast (") + simdIsaName(blurIsa()) + ", " + std::to_string(threads) +
         (threads == 1 ? " thread)" : " threads)");
}

// --- The pass --------------------------------------------------------------------------

bool blurPassFast(const float* in, float* out, const BlurPlan& plan) {
  // About 80 KB, kept off the stack of whatever thread the host calls us on.
  std::unique_ptr<PassWork> held(new (std::nothrow) PassWork);
  if (!held) return false;
  PassWork& work = *held;
  work.in = in;
  work.out = out;
  work.plan = &plan;
  work.strip = stripFunction(blurIsa());
  std::int32_t items = 0;
  std::int32_t widest = 0;
  for (std::int32_t t = 0; t < TILES; ++t) {
    // The plain pass writes only inside the grid and reads clamped; a tile reaching
    // beyond it must not take this path outside the planes.
    TileRect& rect = work.rects[t];
    rect = plan.tiles[t / TILE_COUNT][t % TILE_COUNT];
    rect.x0 = std::max(rect.x0, 0);
    rect.y0 = std::max(rect.y0, 0);
    rect.x1 = std::min(rect.x1, plan.width);
    rect.y1 = std::min(rect.y1, plan.height);
    const TileKernel& k = plan.kernels[t / TILE_COUNT][t % TILE_COUNT];
    for (int j = 0; j < 9; ++j)
      for (int i = 0; i < 9; ++i) work.kd[t][j * 9 + i] = static_cast<double>(k.k[i][j]);
    work.firstItem[t] = items;
    if (rect.x1 > rect.x0 && rect.y1 > rect.y0) {
      items += (rect.y1 - rect.y0 + STRIP_ROWS - 1) / STRIP_ROWS;
      if (rect.x1 - rect.x0 > widest) widest = rect.x1 - rect.x0;
    }
  }
  work.firstItem[TILES] = items;

  std::int32_t threads = computeThreads();
  if (threads > items) threads = items;
  if (threads > MAX_POOL_THREADS) threads = MAX_POOL_THREADS;
  if (threads < 1) threads = 1;
  // Per thread, one strip's input as doubles: a few tens of kilobytes, next to the
  // megabytes of the planes.
  work.scratchPerSlot =
      static_cast<std::size_t>(STRIP_ROWS + 8) * (static_cast<std::size_t>(widest) + 8);
  std::unique_ptr<double[]> scratch(new (std::nothrow)
                                        double[work.scratchPerSlot * static_cast<std::size_t>(threads)]);
  if (!scratch) return false;
  work.scratch = scratch.get();

  auto body = [&work](std::int32_t item, std::int32_t slot) {
    // The tile holding this item: the last one whose first item is not beyond it.
    std::int32_t lo = 0, hi = TILES - 1;
    while (lo < hi) {
      const std::int32_t mid = (lo + hi + 1) / 2;
      if (work.firstItem[mid] <= item)
        lo = mid;
      else
        hi = mid - 1;
    }
    blurStrip(work, lo, item - work.firstItem[lo], slot);
  };
  parallelFor(items, threads, body);
  return true;
}
