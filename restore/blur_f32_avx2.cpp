// The row loops with AVX2: eight pixels a vector, four vectors at once so that the
// additions of one pixel, which must stay in order, overlap with those of the others.
// Multiply, then add: never a fused multiply-add, which the plain loops do not do.
#include <immintrin.h>

#include "restore/blur_f32_rows.h"

namespace restore {

void gatherRowAvx2(float* out, const float* const* src, const float* w, std::int32_t n,
                   std::int32_t count) {
  std::int32_t j = 0;
  for (; j + 32 <= count; j += 32) {
    __m256 wv = _mm256_set1_ps(w[0]);
    const float* p = src[0] + j;
    __m256 a0 = _mm256_mul_ps(wv, _mm256_loadu_ps(p));
    __m256 a1 = _mm256_mul_ps(wv, _mm256_loadu_ps(p + 8));
    __m256 a2 = _mm256_mul_ps(wv, _mm256_loadu_ps(p + 16));
    __m256 a3 = _mm256_mul_ps(wv, _mm256_loadu_ps(p + 24));
    for (std::int32_t i = 1; i < n; ++i) {
      wv = _mm256_set1_ps(w[i]);
      p = src[i] + j;
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(wv, _mm256_loadu_ps(p)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(wv, _mm256_loadu_ps(p + 8)));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(wv, _mm256_loadu_ps(p + 16)));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(wv, _mm256_loadu_ps(p + 24)));
    }
    _mm256_storeu_ps(out + j, a0);
    _mm256_storeu_ps(out + j + 8, a1);
    _mm256_storeu_ps(out + j + 16, a2);
    _mm256_storeu_ps(out + j + 24, a3);
  }
  for (; j + 8 <= count; j += 8) {
    __m256 a = _mm256_mul_ps(_mm256_set1_ps(w[0]), _mm256_loadu_ps(src[0] + j));
    for (std::int32_t i = 1; i < n; ++i)
      a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_set1_ps(w[i]), _mm256_loadu_ps(src[i] + j)));
    _mm256_storeu_ps(out + j, a);
  }
  // The tail, as the plain loop.
  for (; j < count; ++j) {
    float sum = w[0] * src[0][j];
    for (std::int32_t i = 1; i < n; ++i) sum = sum + w[i] * src[i][j];
    out[j] = sum;
  }
}

namespace {

// acc + w * src[q .. q + 8) in the lanes whose q lies in [lo, hi); the others keep acc and
// read nothing.
inline __m256 addMasked(__m256 acc, __m256 wv, const float* src, std::int32_t q, std::int32_t lo,
                        std::int32_t hi) {
  const __m256i lane = _mm256_add_epi32(_mm256_set1_epi32(q), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256i in = _mm256_and_si256(_mm256_cmpgt_epi32(lane, _mm256_set1_epi32(lo - 1)),
                                      _mm256_cmpgt_epi32(_mm256_set1_epi32(hi), lane));
  const __m256 v = _mm256_maskload_ps(src + q, in);
  return _mm256_blendv_ps(acc, _mm256_add_ps(acc, _mm256_mul_ps(wv, v)), _mm256_castsi256_ps(in));
}

}  // namespace

void accumulateRowAvx2(float* z, const float* const* src, const float* w, const std::int32_t* lo,
                       const std::int32_t* hi, std::int32_t n, std::int32_t qa, std::int32_t qb) {
  std::int32_t q = qa;
  for (; q + 32 <= qb; q += 32) {
    __m256 a0 = _mm256_loadu_ps(z + q);
    __m256 a1 = _mm256_loadu_ps(z + q + 8);
    __m256 a2 = _mm256_loadu_ps(z + q + 16);
    __m256 a3 = _mm256_loadu_ps(z + q + 24);
    for (std::int32_t i = 0; i < n; ++i) {
      if (hi[i] <= q || lo[i] >= q + 32) continue;
      const __m256 wv = _mm256_set1_ps(w[i]);
      if (lo[i] <= q && q + 32 <= hi[i]) {
        const float* p = src[i] + q;
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(wv, _mm256_loadu_ps(p)));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(wv, _mm256_loadu_ps(p + 8)));
        a2 = _mm256_add_ps(a2, _mm256_mul_ps(wv, _mm256_loadu_ps(p + 16)));
        a3 = _mm256_add_ps(a3, _mm256_mul_ps(wv, _mm256_loadu_ps(p + 24)));
      } else {
        a0 = addMasked(a0, wv, src[i], q, lo[i], hi[i]);
        a1 = addMasked(a1, wv, src[i], q + 8, lo[i], hi[i]);
        a2 = addMasked(a2, wv, src[i], q + 16, lo[i], hi[i]);
        a3 = addMasked(a3, wv, src[i], q + 24, lo[i], hi[i]);
      }
    }
    _mm256_storeu_ps(z + q, a0);
    _mm256_storeu_ps(z + q + 8, a1);
    _mm256_storeu_ps(z + q + 16, a2);
    _mm256_storeu_ps(z + q + 24, a3);
  }
  for (; q + 8 <= qb; q += 8) {
    __m256 a = _mm256_loadu_ps(z + q);
    for (std::int32_t i = 0; i < n; ++i) {
      if (hi[i] <= q || lo[i] >= q + 8) continue;
      a = addMasked(a, _mm256_set1_ps(w[i]), src[i], q, lo[i], hi[i]);
    }
    _mm256_storeu_ps(z + q, a);
  }
  // The tail, as the plain loop.
  for (; q < qb; ++q) {
    float v = z[q];
    for (std::int32_t i = 0; i < n; ++i)
      if (lo[i] <= q && q < hi[i]) v = v + w[i] * src[i][q];
    z[q] = v;
  }
}

}  // namespace restore
