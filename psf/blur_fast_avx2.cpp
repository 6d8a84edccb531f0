// The AVX2 strip kernel: four pixels a vector, their running sums held as doubles.
//
// Compiled with -mavx2 -mfma and called only after the processor has been asked. Each
// term is one double FMA (exact product, one rounding: the same as the reference's
// multiply then add) followed by the rounding of the sum to float and back. That round
// trip puts some twenty cycles between one term of a pixel and the next, so a group
// keeps twelve independent vectors in flight to hide it.
#include <immintrin.h>

#include "psf/blur_fast_strip.h"

namespace {

struct Avx2 {
  static constexpr std::int32_t LANES = 4;
  static constexpr std::int32_t MAX_VECTORS = 12;

  template <int U>
  static void block(const StripVector* v, const double* kd, std::size_t stride) {
    __m256d sum[U];
#pragma GCC unroll 12
    for (int u = 0; u < U; ++u) sum[u] = _mm256_setzero_pd();
    for (int j = 0; j < 9; ++j) {
      const std::size_t row = static_cast<std::size_t>(j) * stride;
#pragma GCC unroll 9
      for (int i = 0; i < 9; ++i) {
        const __m256d k = _mm256_broadcast_sd(kd + j * 9 + i);
#pragma GCC unroll 12
        for (int u = 0; u < U; ++u) {
          const __m256d t = _mm256_fmadd_pd(k, _mm256_loadu_pd(v[u].src + row + i), sum[u]);
          sum[u] = _mm256_cvtps_pd(_mm256_cvtpd_ps(t));
        }
      }
    }
#pragma GCC unroll 12
    for (int u = 0; u < U; ++u) _mm_storeu_ps(v[u].out, _mm256_cvtpd_ps(sum[u]));
  }
};

}  // namespace

void blurStripAvx2(const double* src, std::size_t stride, std::int32_t rows, std::int32_t n,
                   const double* kd, float* out, std::size_t outStride) {
  blurStripVectors<Avx2>(src, stride, rows, n, kd, out, outStride);
}
