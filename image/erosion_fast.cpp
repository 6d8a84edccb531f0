#include "image/erosion_fast.h"

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "image/fast_path.h"
#include "image/thread_pool.h"

namespace {

// One pixel the plain way: the neighbourhood clipped to the grid.
void minPixel(const float* src, float* dst, int width, int height, int x, int y) {
  float m = 1e30f;
  for (int yy = y - 1; yy <= y + 1; ++yy) {
    if (yy < 0 || yy >= height) continue;
    for (int xx = x - 1; xx <= x + 1; ++xx) {
      if (xx < 0 || xx >= width) continue;
      const float v = src[static_cast<std::size_t>(yy) * width + xx];
      if (v < m) m = v;
    }
  }
  dst[static_cast<std::size_t>(y) * width + x] = m;
}

// Four pixels from x on an inner row: their whole neighbourhood lies in the grid.
inline void minFour(const float* above, const float* row, const float* below, float* out, int x) {
  __m128 m = _mm_set1_ps(1e30f);
  const float* rows[3] = {above, row, below};
  for (const float* r : rows) {
    m = _mm_min_ps(_mm_loadu_ps(r + x - 1), m);
    m = _mm_min_ps(_mm_loadu_ps(r + x), m);
    m = _mm_min_ps(_mm_loadu_ps(r + x + 1), m);
  }
  _mm_storeu_ps(out + x, m);
}

// Rows [y0, y1) of the erosion.
void minRows(const float* src, float* dst, int width, int height, int y0, int y1) {
  for (int y = y0; y < y1; ++y) {
    if (y == 0 || y == height - 1 || width < 6) {
      for (int x = 0; x < width; ++x) minPixel(src, dst, width, height, x, y);
      continue;
    }
    const std::size_t at = static_cast<std::size_t>(y) * width;
    const float* row = src + at;
    float* out = dst + at;
    minPixel(src, dst, width, height, 0, y);
    // Columns 1 ... width - 2; the last four end at width - 2, overlapping the ones before
    // (dst is not src, so a pixel done twice gets the same value twice).
    int x = 1;
    for (; x + 4 <= width - 1; x += 4) minFour(row - width, row, row + width, out, x);
    if (x < width - 1) minFour(row - width, row, row + width, out, width - 5);
    minPixel(src, dst, width, height, width - 1, y);
  }
}

// Rows per work item: each output row reads only src, so bands of rows can go to
// different threads in any order.
constexpr int BAND_ROWS = 16;

}  // namespace

void minFilter3x3Fast(const float* src, float* dst, int width, int height) {
  const std::int32_t threads = computeThreads();
  const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
  if (threads <= 1 || pixels < (std::int64_t{1} << 18)) {
    minRows(src, dst, width, height, 0, height);
    return;
  }
  const std::int32_t bands = (height + BAND_ROWS - 1) / BAND_ROWS;
  auto band = [&](std::int32_t index, std::int32_t) {
    const int y0 = index * BAND_ROWS;
    minRows(src, dst, width, height, y0, y0 + BAND_ROWS < height ? y0 + BAND_ROWS : height);
  };
  parallelFor(bands, threads, band);
}
