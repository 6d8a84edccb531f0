// The strip kernels behind the fast blur pass, one per instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

// A strip: `rows` output rows of one tile, columns [x0, x0 + n).
//
// src holds the input the strip reads, converted to double (exactly) once, so that the
// kernels convert only their sums: rows + 8 rows of `stride` doubles, row t being the
// input row y0 - 4 + t, its columns x0 - 4 ... x0 + n + 3 at 0 ... n + 7, rows and
// columns clamped into the image. The kernels themselves never clamp. kd[j * 9 + i] is the tile kernel's K[i][j] as a double, in the order in
// which each pixel adds its terms. out points at the output pixel (x0, y0) of a plane
// whose rows are outStride floats apart. Writes exactly the strip's pixels.
using BlurStripFunction = void (*)(const double* src, std::size_t stride, std::int32_t rows,
                                   std::int32_t n, const double* kd, float* out,
                                   std::size_t outStride);

void blurStripScalar(const double* src, std::size_t stride, std::int32_t rows, std::int32_t n,
                     const double* kd, float* out, std::size_t outStride);
void blurStripSse2(const double* src, std::size_t stride, std::int32_t rows, std::int32_t n,
                   const double* kd, float* out, std::size_t outStride);
#if defined(DECONV_HAVE_AVX2)
void blurStripAvx2(const double* src, std::size_t stride, std::int32_t rows, std::int32_t n,
                   const double* kd, float* out, std::size_t outStride);
#endif
#if defined(DECONV_HAVE_AVX512)
void blurStripAvx512(const double* src, std::size_t stride, std::int32_t rows, std::int32_t n,
                     const double* kd, float* out, std::size_t outStride);
#endif
