// The row kernels behind the fast blur pass, one per instruction set.
#pragma once

#include <cstdint>

// Blurs the output pixels [x0, x1) of one row. Every one of them lies at least four
// columns from either edge of the image, so no read needs clamping. rows[j] is the input
// row y + j - 4, already clamped into the image; kd[j * 9 + i] is the tile kernel's
// K[i][j] as a double, in the order in which each pixel adds its terms.
using BlurRowFunction = void (*)(const float* const* rows, const double* kd, float* out,
                                 std::int32_t x0, std::int32_t x1);

void blurRowScalar(const float* const* rows, const double* kd, float* out, std::int32_t x0,
                   std::int32_t x1);
void blurRowSse2(const float* const* rows, const double* kd, float* out, std::int32_t x0,
                 std::int32_t x1);
#if defined(DECONV_HAVE_AVX2)
void blurRowAvx2(const float* const* rows, const double* kd, float* out, std::int32_t x0,
                 std::int32_t x1);
#endif
