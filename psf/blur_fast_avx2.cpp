// The AVX2 row kernel: four pixels a vector, their running sums held as doubles.
//
// Compiled with -mavx2 -mfma and called only after the processor has been asked.
// Each term is one double FMA (exact product, one rounding: the same as the reference's
// multiply then add) followed by the rounding of the sum to float and back. That round
// trip puts about twenty cycles of latency between one term and the next, so a block
// keeps up to twelve independent vectors in flight to hide it.
#include <immintrin.h>

#include "psf/blur_fast_rows.h"

namespace {

constexpr std::int32_t LANES = 4;
constexpr std::int32_t MAX_VECTORS = 12;

// Vectors u < U - 1 start at x + 4u; the last one at x + lastOffset, which lets a short
// block end exactly at the end of its segment by overlapping its neighbour. Overlapping
// pixels get the same value twice.
template <int U>
inline void blurBlock(const float* const* rows, const double* kd, float* out, std::int32_t x,
                      std::int32_t lastOffset) {
  __m128 sum[U];
#pragma GCC unroll 12
  for (int u = 0; u < U; ++u) sum[u] = _mm_setzero_ps();
  for (int j = 0; j < 9; ++j) {
    const float* row = rows[j] + x - 4;
#pragma GCC unroll 9
    for (int i = 0; i < 9; ++i) {
      const __m256d k = _mm256_broadcast_sd(kd + j * 9 + i);
#pragma GCC unroll 12
      for (int u = 0; u < U; ++u) {
        const std::int32_t offset = u == U - 1 ? lastOffset : LANES * u;
        const __m256d p = _mm256_cvtps_pd(_mm_loadu_ps(row + i + offset));
        sum[u] = _mm256_cvtpd_ps(_mm256_fmadd_pd(k, p, _mm256_cvtps_pd(sum[u])));
      }
    }
  }
#pragma GCC unroll 12
  for (int u = 0; u < U; ++u) {
    const std::int32_t offset = u == U - 1 ? lastOffset : LANES * u;
    _mm_storeu_ps(out + x + offset, sum[u]);
  }
}

template <int U>
void blurTail(const float* const* rows, const double* kd, float* out, std::int32_t x,
              std::int32_t x1) {
  blurBlock<U>(rows, kd, out, x, x1 - LANES - x);
}

using TailFunction = void (*)(const float* const*, const double*, float*, std::int32_t,
                              std::int32_t);
constexpr TailFunction TAILS[MAX_VECTORS + 1] = {
    nullptr,      blurTail<1>,  blurTail<2>, blurTail<3>, blurTail<4>,
    blurTail<5>,  blurTail<6>,  blurTail<7>, blurTail<8>, blurTail<9>,
    blurTail<10>, blurTail<11>, blurTail<12>};

}  // namespace

void blurRowAvx2(const float* const* rows, const double* kd, float* out, std::int32_t x0,
                 std::int32_t x1) {
  if (x1 - x0 < LANES) {
    blurRowScalar(rows, kd, out, x0, x1);
    return;
  }
  std::int32_t x = x0;
  for (; x1 - x >= LANES * MAX_VECTORS; x += LANES * MAX_VECTORS)
    blurBlock<MAX_VECTORS>(rows, kd, out, x, LANES * (MAX_VECTORS - 1));
  // The tail: as many vectors as cover it, the last one ending at x1, overlapping its
  // neighbour where the tail is not a whole number of vectors; never outside [x0, x1).
  const std::int32_t rest = x1 - x;
  if (rest > 0) TAILS[(rest + LANES - 1) / LANES](rows, kd, out, x, x1);
}
