// The fast blur pass: the work split, the switches, the strips' input, and the scalar
// loop that the SIMD kernels fall back to.
#include "psf/blur_fast.h"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "psf/blur_fast_kernels.h"
#include "image/thread_pool.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

namespace {

bool processorHasAvx2() {
#if defined(DECONV_HAVE_AVX2)
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
#else
  return false;
#endif
}

bool processorHasAvx512() {
#if defined(DECONV_HAVE_AVX512)
  static const bool has = processorHasAvx2() && __builtin_cpu_supports("avx512f") &&
                          __builtin_cpu_supports("avx512vl");
  return has;
#else
  return false;
#endif
}

BlurStripFunction stripFunction(SimdIsa isa) {
  switch (isa) {
#if defined(DECONV_HAVE_AVX512)
    case SimdIsa::Avx512:
      return blurStripAvx512;
#endif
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

// --- The split over threads ---------------------------------------------------------

// Rows per work item: enough to spread a tile over many threads and to amortise reading
// the eight rows around the strip, few enough to keep its input in the core's own cache.
constexpr std::int32_t STRIP_ROWS = 16;
constexpr std::int32_t TILES = TILE_COUNT * TILE_COUNT;

std::int32_t clampRow(std::int32_t y, std::int32_t height) {
  if (y < 0) return 0;
  return y < height ? y : height - 1;
}

struct PassWork {
  const BlurPlan* plan;
  BlurStripFunction strip;
  TileRect rects[TILES];              // the plan's tiles, clipped to the grid
  double kd[TILES][81];               // tile kernels as doubles, j outer, i inner
  std::int32_t firstItem[TILES + 1];  // work items of tile t: firstItem[t] .. firstItem[t + 1] - 1
  double* scratch;                    // per slot: the strip's input as doubles
  std::size_t scratchPerSlot;
};

// `count` floats as doubles (exactly), four at a time: left to the compiler, the loop
// stays scalar, and it is most of the time a pass spends outside the strip kernel.
void convertRow(const float* from, double* to, std::int32_t count) {
  std::int32_t c = 0;
  for (; c + 4 <= count; c += 4) {
    const __m128 f = _mm_loadu_ps(from + c);
    _mm_storeu_pd(to + c, _mm_cvtps_pd(f));
    _mm_storeu_pd(to + c + 2, _mm_cvtps_pd(_mm_movehl_ps(f, f)));
  }
  for (; c < count; ++c) to[c] = static_cast<double>(from[c]);
}

// Rows read ahead while one is converted. A pass reading a plane that is not in the cache
// (one pass alone) waits on each new row's first lines otherwise; the stream prefetcher
// starts afresh on every row. Native builds only: the DLL's pass stays as it was.
#if defined(DECONV_HAVE_AVX2)
constexpr std::int32_t PREFETCH_ROWS = 4;
#else
constexpr std::int32_t PREFETCH_ROWS = 0;
#endif

// The input of one strip as doubles: rows y0 - 4 ... y1 + 3 and columns x0 - 4 ... x1 + 3,
// every read clamped into the image as the plain pass clamps it. With the edge columns
// repeated here, the strip kernel computes the columns near the left and right edges
// like any other: reading a repeated value is what the clamped read does.
void convertStripInput(const float* in, std::int32_t width, std::int32_t height, std::int32_t x0,
                       std::int32_t x1, std::int32_t y0, std::int32_t y1, double* to,
                       std::size_t stride) {
  const std::size_t w = static_cast<std::size_t>(width);
  // Columns [a, b) of the scratch row read inside the image without clamping.
  const std::int32_t a = x0 < 4 ? 4 - x0 : 0;
  const std::int32_t b = x1 + 4 > width ? static_cast<std::int32_t>(stride) - (x1 + 4 - width)
                                        : static_cast<std::int32_t>(stride);
  for (std::int32_t t = 0; t < y1 - y0 + 8; ++t, to += stride) {
    const float* row = in + static_cast<std::size_t>(clampRow(y0 - 4 + t, height)) * w;
    if (PREFETCH_ROWS > 0 && t + PREFETCH_ROWS < y1 - y0 + 8) {
      const float* later = in + static_cast<std::size_t>(clampRow(y0 - 4 + t + PREFETCH_ROWS, height)) * w;
      const char* from = reinterpret_cast<const char*>(later + (x0 - 4 + a));
      for (std::int32_t byte = 0; byte < (b - a) * 4; byte += 64) __builtin_prefetch(from + byte, 0, 3);
    }
    for (std::int32_t c = 0; c < a; ++c) to[c] = static_cast<double>(row[0]);
    convertRow(row + (x0 - 4 + a), to + a, b - a);
    for (std::int32_t c = b < a ? a : b; c < static_cast<std::int32_t>(stride); ++c)
      to[c] = static_cast<double>(row[width - 1]);
  }
}

void blurStrip(const PassWork& work, const float* in, float* out, std::int32_t tile, std::int32_t strip,
               std::int32_t slot) {
  const BlurPlan& plan = *work.plan;
  const TileRect& rect = work.rects[tile];
  const std::size_t w = static_cast<std::size_t>(plan.width);
  const std::int32_t y0 = rect.y0 + strip * STRIP_ROWS;
  const std::int32_t y1 = y0 + STRIP_ROWS < rect.y1 ? y0 + STRIP_ROWS : rect.y1;
  const std::int32_t n = rect.x1 - rect.x0;
  const std::size_t stride = static_cast<std::size_t>(n) + 8;
  double* src = work.scratch + static_cast<std::size_t>(slot) * work.scratchPerSlot;
  convertStripInput(in, plan.width, plan.height, rect.x0, rect.x1, y0, y1, src, stride);
  work.strip(src, stride, y1 - y0, n, work.kd[tile], out + static_cast<std::size_t>(y0) * w + rect.x0, w);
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
  if (chosen != SimdIsa::Avx2 && processorHasAvx512()) return SimdIsa::Avx512;
  return processorHasAvx2() ? SimdIsa::Avx2 : SimdIsa::Sse2;
}

std::string describeComputePath() {
  if (computePath() == ComputePath::Reference) return "reference (1 thread)";
  const std::int32_t threads = computeThreads();
  return std::string("fast (") + simdIsaName(blurIsa()) + ", " + std::to_string(threads) +
         (threads == 1 ? " thread)" : " threads)");
}

// --- The pass --------------------------------------------------------------------------

namespace {

// The plan's tiles clipped and their kernels as doubles, the work items counted, and the
// strips' scratch for `threads` slots (at most the items); false when that cannot be had.
bool prepareWork(PassWork& work, const BlurPlan& plan, std::int32_t& threads,
                 std::unique_ptr<double[]>& scratch) {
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

  threads = computeThreads();
  if (threads > items) threads = items;
  if (threads > MAX_POOL_THREADS) threads = MAX_POOL_THREADS;
  if (threads < 1) threads = 1;
  // Per thread, one strip's input as doubles: a few tens of kilobytes, next to the
  // megabytes of the planes.
  work.scratchPerSlot =
      static_cast<std::size_t>(STRIP_ROWS + 8) * (static_cast<std::size_t>(widest) + 8);
  scratch.reset(new (std::nothrow) double[work.scratchPerSlot * static_cast<std::size_t>(threads)]);
  if (!scratch) return false;
  work.scratch = scratch.get();
  return true;
}

}  // namespace

bool blurPassFast(const float* in, float* out, const BlurPlan& plan) {
  // About 80 KB, kept off the stack of whatever thread the host calls us on.
  std::unique_ptr<PassWork> held(new (std::nothrow) PassWork);
  if (!held) return false;
  PassWork& work = *held;
  std::int32_t threads = 1;
  std::unique_ptr<double[]> scratch;
  if (!prepareWork(work, plan, threads, scratch)) return false;

  auto body = [&work, in, out](std::int32_t item, std::int32_t slot) {
    // The tile holding this item: the last one whose first item is not beyond it.
    std::int32_t lo = 0, hi = TILES - 1;
    while (lo < hi) {
      const std::int32_t mid = (lo + hi + 1) / 2;
      if (work.firstItem[mid] <= item)
        lo = mid;
      else
        hi = mid - 1;
    }
    blurStrip(work, in, out, lo, item - work.firstItem[lo], slot);
  };
  parallelFor(work.firstItem[TILES], threads, body);
  return true;
}

// --- Several passes at once ----------------------------------------------------------
//
// A band of rows of pass p + 1 reads pass p's output only on that band and the four rows
// either side, and it overwrites pass p's input only where pass p read it for those same
// bands. So it may start as soon as the bands of pass p within four rows of it are done:
// the passes go down the image as a wavefront, each a few bands behind the one before,
// with no barrier between them, and a band's input is mostly still in cache from the
// pass that wrote it. Every pixel is computed from the same inputs as pass by pass.

namespace {

// Rows [y0, y1) of one tile row's strip `strip`, across every tile of the row.
struct Band {
  std::int32_t y0, y1, tileRow, strip;
};

// Passes run in one wavefront at most: a bound on the bookkeeping for any pass count.
constexpr std::int32_t WAVE_PASSES = 32;

void pauseBriefly(std::int32_t& spins) {
  if (++spins < 64) {
    _mm_pause();
    return;
  }
  spins = 0;
  // The band waited for is on a thread that lost its processor: let it have one.
#ifdef _WIN32
  SwitchToThread();
#else
  sched_yield();
#endif
}

}  // namespace

bool blurPassesFast(const float* src, float* even, float* odd, std::int32_t passes, const BlurPlan& plan) {
  std::unique_ptr<PassWork> held(new (std::nothrow) PassWork);
  if (!held) return false;
  PassWork& work = *held;
  std::int32_t threads = 1;
  std::unique_ptr<double[]> scratch;
  if (!prepareWork(work, plan, threads, scratch)) return false;

  // The bands, top to bottom: the strips of each tile row that has pixels to write.
  std::int32_t bandCount = 0;
  for (std::int32_t ty = 0; ty < TILE_COUNT; ++ty)
    for (std::int32_t tx = 0; tx < TILE_COUNT; ++tx) {
      const std::int32_t t = ty * TILE_COUNT + tx;
      if (work.firstItem[t + 1] > work.firstItem[t]) {
        bandCount += work.firstItem[t + 1] - work.firstItem[t];
        break;
      }
    }
  if (bandCount == 0) return true;
  const std::size_t bands = static_cast<std::size_t>(bandCount);
  std::unique_ptr<Band[]> band(new (std::nothrow) Band[bands]);
  // Per band, the first and last band within four rows of it.
  std::unique_ptr<std::int32_t[]> reach(new (std::nothrow) std::int32_t[2 * bands]);
  const std::size_t waveItems = bands * static_cast<std::size_t>(std::min(passes, WAVE_PASSES));
  std::unique_ptr<std::int32_t[]> order(new (std::nothrow) std::int32_t[waveItems]);
  std::unique_ptr<std::atomic<std::uint8_t>[]> done(new (std::nothrow) std::atomic<std::uint8_t>[waveItems]);
  if (!band || !reach || !order || !done) return false;
  std::size_t b = 0;
  for (std::int32_t ty = 0; ty < TILE_COUNT; ++ty)
    for (std::int32_t tx = 0; tx < TILE_COUNT; ++tx) {
      const std::int32_t t = ty * TILE_COUNT + tx;
      if (work.firstItem[t + 1] == work.firstItem[t]) continue;
      const TileRect& rect = work.rects[t];
      for (std::int32_t strip = 0; strip < work.firstItem[t + 1] - work.firstItem[t]; ++strip) {
        const std::int32_t y0 = rect.y0 + strip * STRIP_ROWS;
        band[b++] = {y0, std::min(y0 + STRIP_ROWS, rect.y1), ty, strip};
      }
      break;
    }
  std::size_t first = 0, last = 0;
  for (std::size_t k = 0; k < bands; ++k) {
    while (band[first].y1 <= band[k].y0 - 4) ++first;
    if (last < k) last = k;
    while (last + 1 < bands && band[last + 1].y0 < band[k].y1 + 4) ++last;
    reach[2 * k] = static_cast<std::int32_t>(first);
    reach[2 * k + 1] = static_cast<std::int32_t>(last);
  }

  // Items are handed out in the order of band + lag * pass. A band's dependencies, at
  // most four bands further down in the pass before, then always come earlier, so the
  // earliest unfinished item can always run; a lag of a few bands per thread has them
  // mostly done by the time it is handed out.
  const std::int32_t lag = std::max(5, 2 * threads);
  for (std::int32_t wave = 0; wave < passes; wave += WAVE_PASSES) {
    const std::int32_t count = std::min(WAVE_PASSES, passes - wave);
    std::size_t n = 0;
    for (std::int64_t key = 0; n < bands * static_cast<std::size_t>(count); ++key)
      for (std::int32_t p = 0; p < count; ++p) {
        const std::int64_t k = key - static_cast<std::int64_t>(lag) * p;
        if (k >= 0 && k < bandCount) order[n++] = p * bandCount + static_cast<std::int32_t>(k);
      }
    for (std::size_t i = 0; i < n; ++i) done[i].store(0, std::memory_order_relaxed);

    auto body = [&](std::int32_t index, std::int32_t slot) {
      const std::int32_t item = order[static_cast<std::size_t>(index)];
      const std::int32_t p = item / bandCount;
      const std::size_t k = static_cast<std::size_t>(item % bandCount);
      if (p > 0) {
        const std::size_t before = static_cast<std::size_t>(p - 1) * bands;
        for (std::int32_t j = reach[2 * k]; j <= reach[2 * k + 1]; ++j) {
          std::int32_t spins = 0;
          while (done[before + static_cast<std::size_t>(j)].load(std::memory_order_acquire) == 0)
            pauseBriefly(spins);
        }
      }
      const std::int32_t pass = wave + p;
      const float* in = pass == 0 ? src : (pass % 2 == 1 ? even : odd);
      float* out = pass % 2 == 0 ? even : odd;
      const Band& at = band[k];
      for (std::int32_t tx = 0; tx < TILE_COUNT; ++tx) {
        const std::int32_t t = at.tileRow * TILE_COUNT + tx;
        if (work.firstItem[t + 1] > work.firstItem[t]) blurStrip(work, in, out, t, at.strip, slot);
      }
      done[static_cast<std::size_t>(item)].store(1, std::memory_order_release);
    };
    parallelFor(static_cast<std::int32_t>(n), threads, body);
  }
  return true;
}
