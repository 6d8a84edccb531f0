// The row loops the fast passes are made of, one set per instruction set. Each computes
// every pixel exactly as the plain loops of blur_f32.cpp do (see blur_f32.h); only how
// many pixels go at once differs.
#pragma once

#include <cstdint>

namespace restore {

// out[j] = w[0] * src[0][j], then + w[i] * src[i][j] for i = 1 .. n - 1; j in [0, count).
using GatherRow = void (*)(float* out, const float* const* src, const float* w, std::int32_t n,
                           std::int32_t count);

// For q in [qa, qb) and each i in order with lo[i] <= q < hi[i]: z[q] = z[q] + w[i] * src[i][q].
// src[i][q] is read only where that holds.
using AccumulateRow = void (*)(float* z, const float* const* src, const float* w,
                               const std::int32_t* lo, const std::int32_t* hi, std::int32_t n,
                               std::int32_t qa, std::int32_t qb);

void gatherRowScalar(float* out, const float* const* src, const float* w, std::int32_t n,
                     std::int32_t count);
void accumulateRowScalar(float* z, const float* const* src, const float* w, const std::int32_t* lo,
                         const std::int32_t* hi, std::int32_t n, std::int32_t qa, std::int32_t qb);

#if defined(DECONV_HAVE_AVX2)
void gatherRowAvx2(float* out, const float* const* src, const float* w, std::int32_t n,
                   std::int32_t count);
void accumulateRowAvx2(float* z, const float* const* src, const float* w, const std::int32_t* lo,
                       const std::int32_t* hi, std::int32_t n, std::int32_t qa, std::int32_t qb);
#endif
#if defined(DECONV_HAVE_AVX512)
void gatherRowAvx512(float* out, const float* const* src, const float* w, std::int32_t n,
                     std::int32_t count);
void accumulateRowAvx512(float* z, const float* const* src, const float* w, const std::int32_t* lo,
                         const std::int32_t* hi, std::int32_t n, std::int32_t qa, std::int32_t qb);
#endif

}  // namespace restore
