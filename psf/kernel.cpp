#include "psf/kernel.h"

void fillKernelWeights(KernelWeights& weights, float x) {
  float* w = weights.w;
  // d and e are stored as floats and then used in double. Each tap is one double expression rounded once to float. The products of a float
  // with the small numerators are exact in double and the denominators are powers of
  // two, so only the sum of the two terms and the final store round.
  if (x < 0.5f) {
    const double d = static_cast<float>((static_cast<double>(x) - 0.0) / 0.5);
    const double e = static_cast<float>((0.5 - static_cast<double>(x)) / 0.5);
    w[5] = static_cast<float>(d * 0.25);
    w[6] = 0.0f;
    w[7] = 0.0f;
    w[8] = 0.0f;
    w[4] = static_cast<float>(d * 0.5 + e * 1);
  } else if (x < 1.0f) {
    const double d = static_cast<float>((static_cast<double>(x) - 0.5) / 0.5);
    const double e = static_cast<float>((1.0 - static_cast<double>(x)) / 0.5);
    w[5] = static_cast<float>(d * 4 / 16 + e * 1 / 4);
    w[6] = static_cast<float>(d * 1 / 16);
    w[7] = 0.0f;
    w[8] = 0.0f;
    w[4] = static_cast<float>(d * 6 / 16 + e * 2 / 4);
  } else if (x < 1.5f) {
    const double d = static_cast<float>((static_cast<double>(x) - 1.0) / 0.5);
    const double e = static_cast<float>((1.5 - static_cast<double>(x)) / 0.5);
    w[5] = static_cast<float>(d * 15 / 64 + e * 4 / 16);
    w[6] = static_cast<float>(d * 6 / 64 + e * 1 / 16);
    w[7] = static_cast<float>(d * 1 / 64);
    w[8] = 0.0f;
    w[4] = static_cast<float>(d * 20 / 64 + e * 6 / 16);
  } else {
    // Also NaN: no comparison holds for it, and every tap comes out NaN.
    const double d = static_cast<float>((static_cast<double>(x) - 1.5) / 0.5);
    const double e = static_cast<float>((2.0 - static_cast<double>(x)) / 0.5);
    w[5] = static_cast<float>(d * 56 / 256 + e * 15 / 64);
    w[6] = static_cast<float>(d * 28 / 256 + e * 6 / 64);
    w[7] = static_cast<float>(d * 8 / 256 + e * 1 / 64);
    w[8] = static_cast<float>(d * 1 / 256);
    w[4] = static_cast<float>(d * 70 / 256 + e * 20 / 64);
  }
  // Assigned, not computed, so that the kernel is symmetric to the bit.
  w[3] = w[5];
  w[2] = w[6];
  w[1] = w[7];
  w[0] = w[8];
}
