#include "tool/job/pixel_scale.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "image/fast_path.h"

namespace cli {

namespace {

int exponentFor(double largest, bool integers) {
  if (largest == 0) return 0;
  if (integers && largest <= 65535) return 0;
  if (largest >= 4096 && largest < 131072) return 0;
  int exponent = 0;
  std::frexp(largest, &exponent);  // largest in [2^(exponent-1), 2^exponent)
  return 16 - exponent;
}

// Where 2^k is a normal float, the product is the exact value rounded once, as ldexp
// gives it (a result below the normal range included); a NaN stays a NaN. Elsewhere,
// and on the plain path, ldexp itself.
bool byProduct(int k) { return computePath() == ComputePath::Fast && k >= -126 && k <= 127; }

// to[i] = from[i] * 2^k, for a k that byProduct takes; to may be from.
void productByPowerOfTwo(const float* from, float* to, std::size_t count, int k) {
  const float factor = std::ldexp(1.0f, k);
  for (std::size_t i = 0; i < count; ++i) to[i] = from[i] * factor;
}

}  // namespace

int chooseScaleExponent(const float* pixels, std::size_t count) {
  double largest = 0;
  bool integers = true;
  for (std::size_t i = 0; i < count; ++i) {
    const float v = pixels[i];
    if (!std::isfinite(v)) continue;
    largest = std::fmax(largest, std::fabs(static_cast<double>(v)));
    if (integers && v != std::nearbyint(v)) integers = false;
  }
  return exponentFor(largest, integers);
}

void scaleByPowerOfTwo(float* pixels, std::size_t count, int k) {
  if (k == 0) return;
  if (byProduct(k)) {
    productByPowerOfTwo(pixels, pixels, count, k);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) pixels[i] = std::ldexp(pixels[i], k);
}

bool scalesExactly(const float* pixels, std::size_t count, int k) {
  if (k == 0) return true;
  const float factor = std::ldexp(1.0f, k);
  const bool representable = factor != 0.0f && std::isfinite(factor);
  bool lost = false;
  for (std::size_t i = 0; i < count; ++i) {
    const float v = pixels[i];
    if (std::isnan(v)) {
      lost = true;
    } else if (std::isfinite(v) && v != 0.0f) {
      const float scaled = representable ? v * factor : std::ldexp(v, k);
      lost |= !std::isfinite(scaled) || (k < 0 && !std::isnormal(scaled));
    }
  }
  return !lost;
}

void copyScaledByPowerOfTwo(const float* from, float* to, std::size_t count, int k) {
  // 2^0 is a copy (a product by 1 would quiet a signalling NaN).
  if (k != 0 && byProduct(k)) {
    productByPowerOfTwo(from, to, count, k);
    return;
  }
  std::copy_n(from, count, to);
  scaleByPowerOfTwo(to, count, k);
}

}  // namespace cli
