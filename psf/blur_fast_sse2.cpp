// The SSE2 row kernel: two pixels a vector, for every x86 build including the 32-bit
// one. There is no FMA here, but the double product of two floats is exact, so multiply
// then add rounds exactly as the reference does.
#include <emmintrin.h>

#include "psf/blur_fast_rows.h"

namespace {

constexpr std::int32_t LANES = 2;
// Independent sums in flight. 32-bit x86 has eight vector registers: six sums, the
// weight and one product.
#if defined(__x86_64__)
constexpr std::int32_t MAX_VECTORS = 12;
#else
constexpr std::int32_t MAX_VECTORS = 6;
#endif

inline __m128d loadTwo(const float* p) {
  return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

inline void storeTwo(float* p, __m128d v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps(v)));
}

// Vectors u < U - 1 start at x + 2u; the last one at x + lastOffset (see the AVX2 kernel).
template <int U>
inline void blurBlock(const float* const* rows, const double* kd, float* out, std::int32_t x,
                      std::int32_t lastOffset) {
  __m128d sum[U];
#pragma GCC unroll 12
  for (int u = 0; u < U; ++u) sum[u] = _mm_setzero_pd();
  for (int j = 0; j < 9; ++j) {
    const float* row = rows[j] + x - 4;
#pragma GCC unroll 9
    for (int i = 0; i < 9; ++i) {
      const __m128d k = _mm_set1_pd(kd[j * 9 + i]);
#pragma GCC unroll 12
      for (int u = 0; u < U; ++u) {
        const std::int32_t offset = u == U - 1 ? lastOffset : LANES * u;
        const __m128d term = _mm_mul_pd(k, loadTwo(row + i + offset));
        sum[u] = _mm_cvtps_pd(_mm_cvtpd_ps(_mm_add_pd(sum[u], term)));
      }
    }
  }
#pragma GCC unroll 12
  for (int u = 0; u < U; ++u) storeTwo(out + x + (u == U - 1 ? lastOffset : LANES * u), sum[u]);
}

template <int U>
void blurTail(const float* const* rows, const double* kd, float* out, std::int32_t x,
              std::int32_t x1) {
  blurBlock<U>(rows, kd, out, x, x1 - LANES - x);
}

using TailFunction = void (*)(const float* const*, const double*, float*, std::int32_t,
                              std::int32_t);
#if defined(__x86_64__)
constexpr TailFunction TAILS[MAX_VECTORS + 1] = {
    nullptr,      blurTail<1>,  blurTail<2>, blurTail<3>, blurTail<4>,
    blurTail<5>,  blurTail<6>,  blurTail<7>, blurTail<8>, blurTail<9>,
    blurTail<10>, blurTail<11>, blurTail<12>};
#else
constexpr TailFunction TAILS[MAX_VECTORS + 1] = {
    nullptr, blurTail<1>, blurTail<2>, blurTail<3>, blurTail<4>, blurTail<5>, blurTail<6>};
#endif

}  // namespace

void blurRowSse2(const float* const* rows, const double* kd, float* out, std::int32_t x0,
                 std::int32_t x1) {
  if (x1 - x0 < LANES) {
    blurRowScalar(rows, kd, out, x0, x1);
    return;
  }
  std::int32_t x = x0;
  for (; x1 - x >= LANES * MAX_VECTORS; x += LANES * MAX_VECTORS)
    blurBlock<MAX_VECTORS>(rows, kd, out, x, LANES * (MAX_VECTORS - 1));
  const std::int32_t rest = x1 - x;
  if (rest > 0) TAILS[(rest + LANES - 1) / LANES](rows, kd, out, x, x1);
}
