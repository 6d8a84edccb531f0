/*
 * Checks the nine weights that fillKernelWeights derives from a single variance x. Worked values
 * pin the table and its linear blends, then a sweep over x tests the properties the blur builds
 * on: mirror symmetry, a sum of 1 and a variance equal to x. A last test looks for jumps where two
 * blends meet.
 */
#include "psf/kernel.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

KernelWeights kernelFor(float x) {
  KernelWeights k;
  for (float& w : k.w) w = -999.0f;  // every tap must be written
  fillKernelWeights(k, x);
  return k;
}

// Taps 0..4 in units of 1/256; the rest mirror them.
struct WorkedCase {
  float x;
  std::array<double, 5> halfTaps;
  bool exact;  // the anchors and the simple blends are exact in float
};

const WorkedCase kWorked[] = {
    {0.0f, {0, 0, 0, 0, 256}, true},
    {0.25f, {0, 0, 0, 32, 192}, true},
    {0.5f, {0, 0, 0, 64, 128}, true},
    {1.0f, {0, 0, 16, 64, 96}, true},
    {1.5f, {0, 4, 24, 60, 80}, true},
    {2.0f, {1, 8, 28, 56, 70}, true},
    {1.25f, {0, 2, 20, 62, 88}, true},
    {1.75f, {0.5, 6, 26, 58, 75}, true},
    {3.0f, {3, 16, 36, 48, 50}, true},
    {6.0f, {9, 40, 60, 24, -10}, true},  // beyond the anchors the centre goes negative
    {0.8f, {0, 0, 9.6, 64, 108.8}, false},
};

TEST(KernelWeights, WorkedValues) {
  for (const WorkedCase& c : kWorked) {
    const KernelWeights k = kernelFor(c.x);
    for (int i = 0; i < 9; ++i) {
      const double want = c.halfTaps[i <= 4 ? i : 8 - i] / 256.0;
      if (c.exact) {
        EXPECT_EQ(k.w[i], static_cast<float>(want)) << "x = " << c.x << ", tap " << i;
      } else {
        EXPECT_NEAR(k.w[i], want, 1e-7) << "x = " << c.x << ", tap " << i;
      }
    }
  }
}

std::vector<float> sweep() {
  std::vector<float> xs;
  for (int i = 0; i <= 400; ++i) xs.push_back(static_cast<float>(i) * 0.025f);
  for (float edge : {0.5f, 1.0f, 1.5f, 2.0f}) {
    xs.push_back(std::nextafter(edge, 0.0f));
    xs.push_back(std::nextafter(edge, 10.0f));
  }
  xs.push_back(0.45f);  // the per-pass minor variance of a typical run
  xs.push_back(1.9999999f);
  return xs;
}

TEST(KernelWeights, SymmetricToTheBitWithUnitSumAndVarianceX) {
  for (float x : sweep()) {
    const KernelWeights k = kernelFor(x);
    double sum = 0, moment = 0;
    for (int i = 0; i < 9; ++i) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(k.w[i]), std::bit_cast<std::uint32_t>(k.w[8 - i]))
          << "x = " << x << ", tap " << i;
      sum += k.w[i];
      // Squared distance from the centre times weight; for x = 1 this is 2 * (4 * 16 + 1 * 64) /
      // 256 = 1.
      moment += (i - 4) * (i - 4) * static_cast<double>(k.w[i]);
    }
    EXPECT_NEAR(sum, 1.0, 4e-7) << "x = " << x;
    EXPECT_NEAR(moment, x, 4e-6 * (1 + x)) << "x = " << x;
  }
}

// 2 is no boundary, because the segment from 1.5 continues through it unchanged.
TEST(KernelWeights, ContinuousAcrossSegmentBoundaries) {
  for (float edge : {0.5f, 1.0f, 1.5f}) {
    const KernelWeights below = kernelFor(std::nextafter(edge, 0.0f));
    const KernelWeights at = kernelFor(edge);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(below.w[i], at.w[i], 1e-6) << edge << " tap " << i;
  }
}

}  // namespace
