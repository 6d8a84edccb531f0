// The row loops with AVX-512: sixteen pixels a vector, four vectors at once so that the
// additions of one pixel, which must stay in order, overlap with those of the others.
// Multiply, then add: never a fused multiply-add, which the plain loops do not do.
#include <immintrin.h>

#include "restore/blur_f32_rows.h"

namespace restore {

void gatherRowAvx512(float* out, const float* const* src, const float* w, std::int32_t n,
                     std::int32_t count) {
  std::int32_t j = 0;
  for (; j + 64 <= count; j += 64) {
    __m512 wv = _mm512_set1_ps(w[0]);
    const float* p = src[0] + j;
    __m512 a0 = _mm512_mul_ps(wv, _mm512_loadu_ps(p));
    __m512 a1 = _mm512_mul_ps(wv, _mm512_loadu_ps(p + 16));
    __m512 a2 = _mm512_mul_ps(wv, _mm512_loadu_ps(p + 32));
    __m512 a3 = _mm512_mul_ps(wv, _mm512_loadu_ps(p + 48));
    for (std::int32_t i = 1; i < n; ++i) {
      wv = _mm512_set1_ps(w[i]);
      p = src[i] + j;
      a0 = _mm512_add_ps(a0, _mm512_mul_ps(wv, _mm512_loadu_ps(p)));
      a1 = _mm512_add_ps(a1, _mm512_mul_ps(wv, _mm512_loadu_ps(p + 16)));
      a2 = _mm512_add_ps(a2, _mm512_mul_ps(wv, _mm512_loadu_ps(p + 32)));
      a3 = _mm512_add_ps(a3, _mm512_mul_ps(wv, _mm512_loadu_ps(p + 48)));
    }
    _mm512_storeu_ps(out + j, a0);
    _mm512_storeu_ps(out + j + 16, a1);
    _mm512_storeu_ps(out + j + 32, a2);
    _mm512_storeu_ps(out + j + 48, a3);
  }
  // The rest a vector at a time, the last one masked.
  for (; j < count; j += 16) {
    const __mmask16 m = count - j >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (count - j)) - 1);
    __m512 a = _mm512_mul_ps(_mm512_set1_ps(w[0]), _mm512_maskz_loadu_ps(m, src[0] + j));
    for (std::int32_t i = 1; i < n; ++i)
      a = _mm512_add_ps(a, _mm512_mul_ps(_mm512_set1_ps(w[i]), _mm512_maskz_loadu_ps(m, src[i] + j)));
    _mm512_mask_storeu_ps(out + j, m, a);
  }
}

namespace {

// The lanes of q .. q + 16 that lie in [lo, hi).
inline __mmask16 lanesIn(std::int32_t q, std::int32_t lo, std::int32_t hi) {
  const __m512i lane = _mm512_add_epi32(_mm512_set1_epi32(q),
                                        _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  return _mm512_cmpge_epi32_mask(lane, _mm512_set1_epi32(lo)) & _mm512_cmplt_epi32_mask(lane, _mm512_set1_epi32(hi));
}

inline __m512 addMasked(__m512 acc, __m512 wv, const float* src, std::int32_t q, __mmask16 m) {
  return _mm512_mask_add_ps(acc, m, acc, _mm512_mul_ps(wv, _mm512_maskz_loadu_ps(m, src + q)));
}

}  // namespace

void accumulateRowAvx512(float* z, const float* const* src, const float* w, const std::int32_t* lo,
                         const std::int32_t* hi, std::int32_t n, std::int32_t qa, std::int32_t qb) {
  std::int32_t q = qa;
  for (; q + 64 <= qb; q += 64) {
    __m512 a0 = _mm512_loadu_ps(z + q);
    __m512 a1 = _mm512_loadu_ps(z + q + 16);
    __m512 a2 = _mm512_loadu_ps(z + q + 32);
    __m512 a3 = _mm512_loadu_ps(z + q + 48);
    for (std::int32_t i = 0; i < n; ++i) {
      if (hi[i] <= q || lo[i] >= q + 64) continue;
      const __m512 wv = _mm512_set1_ps(w[i]);
      if (lo[i] <= q && q + 64 <= hi[i]) {
        const float* p = src[i] + q;
        a0 = _mm512_add_ps(a0, _mm512_mul_ps(wv, _mm512_loadu_ps(p)));
        a1 = _mm512_add_ps(a1, _mm512_mul_ps(wv, _mm512_loadu_ps(p + 16)));
        a2 = _mm512_add_ps(a2, _mm512_mul_ps(wv, _mm512_loadu_ps(p + 32)));
        a3 = _mm512_add_ps(a3, _mm512_mul_ps(wv, _mm512_loadu_ps(p + 48)));
      } else {
        a0 = addMasked(a0, wv, src[i], q, lanesIn(q, lo[i], hi[i]));
        a1 = addMasked(a1, wv, src[i], q + 16, lanesIn(q + 16, lo[i], hi[i]));
        a2 = addMasked(a2, wv, src[i], q + 32, lanesIn(q + 32, lo[i], hi[i]));
        a3 = addMasked(a3, wv, src[i], q + 48, lanesIn(q + 48, lo[i], hi[i]));
      }
    }
    _mm512_storeu_ps(z + q, a0);
    _mm512_storeu_ps(z + q + 16, a1);
    _mm512_storeu_ps(z + q + 32, a2);
    _mm512_storeu_ps(z + q + 48, a3);
  }
  // The rest a vector at a time, the last one masked to the row's end.
  for (; q < qb; q += 16) {
    const __mmask16 row = lanesIn(q, q, qb);
    __m512 a = _mm512_maskz_loadu_ps(row, z + q);
    for (std::int32_t i = 0; i < n; ++i) {
      if (hi[i] <= q || lo[i] >= q + 16) continue;
      a = addMasked(a, _mm512_set1_ps(w[i]), src[i], q, lanesIn(q, lo[i], hi[i]) & row);
    }
    _mm512_mask_storeu_ps(z + q, row, a);
  }
}

}  // namespace restore
