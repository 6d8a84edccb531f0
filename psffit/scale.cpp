/*
 * Finds the power of two that brings the largest finite magnitude into a working range, and
 * multiplies pixels by it in place.
 */
#include "psffit/scale.h"

#include <cmath>

namespace psffit {

int chooseScaleExponent(const float* pixels, std::size_t count) {
  double largest = 0;
  bool integers = true;
  for (std::size_t i = 0; i < count; ++i) {
    const float v = pixels[i];
    if (!std::isfinite(v)) continue;
    largest = std::fmax(largest, std::fabs(static_cast<double>(v)));
    if (integers && v != std::nearbyint(v)) integers = false;
  }
  // Also reached when count is 0 or no pixel is finite.
  if (largest == 0) return 0;
  if (integers && largest <= 65535) return 0;
  if (largest >= 4096 && largest < 131072) return 0;
  int exponent = 0;
  std::frexp(largest, &exponent);  // largest in [2^(exponent-1), 2^exponent)
  // Puts largest in [32768, 65536): 0.75 has exponent 0, so k = 16 gives 49152.
  return 16 - exponent;
}

void scaleByPowerOfTwo(float* pixels, std::size_t count, int k) {
  if (k == 0) return;
  for (std::size_t i = 0; i < count; ++i) pixels[i] = std::ldexp(pixels[i], k);
}

}  // namespace psffit
