// The SSE2 strip kernel: two pixels a vector, for every x86 build including the 32-bit
// one. There is no FMA here, but the double product of two floats is exact, so multiply
// then add rounds exactly as the reference does.
#include <emmintrin.h>

#include "psf/blur_fast_strip.h"

namespace {

struct Sse2 {
  static constexpr std::int32_t LANES = 2;
  // Independent sums in flight. 32-bit x86 has eight vector registers: six sums, the
  // weight and one product.
#if defined(__x86_64__)
  static constexpr std::int32_t MAX_VECTORS = 12;
#else
  static constexpr std::int32_t MAX_VECTORS = 6;
#endif

  template <int U>
  static void block(const StripVector* v, const double* kd, std::size_t stride) {
    __m128d sum[U];
#pragma GCC unroll 12
    for (int u = 0; u < U; ++u) sum[u] = _mm_setzero_pd();
    for (int j = 0; j < 9; ++j) {
      const std::size_t row = static_cast<std::size_t>(j) * stride;
#pragma GCC unroll 9
      for (int i = 0; i < 9; ++i) {
        const __m128d k = _mm_set1_pd(kd[j * 9 + i]);
#pragma GCC unroll 12
        for (int u = 0; u < U; ++u) {
          const __m128d t = _mm_add_pd(sum[u], _mm_mul_pd(k, _mm_loadu_pd(v[u].src + row + i)));
          sum[u] = _mm_cvtps_pd(_mm_cvtpd_ps(t));
        }
      }
    }
#pragma GCC unroll 12
    for (int u = 0; u < U; ++u)
      _mm_storel_epi64(reinterpret_cast<__m128i*>(v[u].out), _mm_castps_si128(_mm_cvtpd_ps(sum[u])));
  }
};

}  // namespace

void blurStripSse2(const double* src, std::size_t stride, std::int32_t rows, std::int32_t n,
                   const double* kd, float* out, std::size_t outStride) {
  blurStripVectors<Sse2>(src, stride, rows, n, kd, out, outStride);
}
