// How the SIMD strip kernels walk a strip: every row cut into vectors of neighbouring
// pixels, the last vector of a row ending at the strip's edge (overlapping its
// neighbour, which then gets the same values twice), and the vectors of all rows taken
// in groups as large as the registers allow, so that even a narrow tile keeps enough
// independent sums in flight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "psf/blur_fast_kernels.h"

struct StripVector {
  const double* src;  // the input under the vector's first pixel for term (0, 0)
  float* out;         // where its pixels go
};

// Kernel provides LANES, MAX_VECTORS and
//   template <int U> static void block(const StripVector* v, const double* kd, std::size_t stride);
// Instantiated once per instruction set, each with its own Kernel type.
template <class Kernel, int U>
void blurGroup(const StripVector* v, const double* kd, std::size_t stride) {
  Kernel::template block<U>(v, kd, stride);
}

template <class Kernel, int... U>
void blurLastGroup(std::int32_t count, const StripVector* v, const double* kd, std::size_t stride,
                   std::integer_sequence<int, U...>) {
  using Group = void (*)(const StripVector*, const double*, std::size_t);
  static constexpr Group GROUPS[] = {nullptr, blurGroup<Kernel, U + 1>...};
  GROUPS[count](v, kd, stride);
}

template <class Kernel>
void blurStripVectors(const double* src, std::size_t stride, std::int32_t rows, std::int32_t n,
                      const double* kd, float* out, std::size_t outStride) {
  constexpr std::int32_t L = Kernel::LANES;
  constexpr std::int32_t G = Kernel::MAX_VECTORS;
  if (n < L) {
    blurStripScalar(src, stride, rows, n, kd, out, outStride);
    return;
  }
  const std::int32_t perRow = (n + L - 1) / L;
  StripVector group[G];
  std::int32_t count = 0;
  for (std::int32_t r = 0; r < rows; ++r) {
    for (std::int32_t p = 0; p < perRow; ++p) {
      const std::int32_t x = p < perRow - 1 ? p * L : n - L;
      group[count].src = src + static_cast<std::size_t>(r) * stride + x;
      group[count].out = out + static_cast<std::size_t>(r) * outStride + x;
      if (++count == G) {
        Kernel::template block<G>(group, kd, stride);
        count = 0;
      }
    }
  }
  if (count > 0)
    blurLastGroup<Kernel>(count, group, kd, stride, std::make_integer_sequence<int, G>());
}
