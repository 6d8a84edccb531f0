// The noise level, on planes directly.
#include "deconv/noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/plugin_state.h"

namespace {

// k copies of 1 among the 25 window values give the deviation sqrt(k (25 - k)) / 25.
double deviationOfOnes(int k) { return std::sqrt(k * (25.0 - k)) / 25.0; }

class NoiseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedWidth = plugin.width;
    savedHeight = plugin.height;
  }
  void TearDown() override {
    plugin.width = savedWidth;
    plugin.height = savedHeight;
  }
  float noiseOf(std::int32_t width, std::int32_t height, const std::vector<float>& plane) {
    plugin.width = width;
    plugin.height = height;
    return estimateNoise(plane.data());
  }
  std::int32_t savedWidth = 0, savedHeight = 0;
};

TEST_F(NoiseTest, FourPointsOf46By46WithClampedWindowsAndTheThirdSmallest) {
  std::vector<float> plane(46 * 46, 0.0f);
  auto at = [&](int x, int y) -> float& { return plane[static_cast<std::size_t>(x + y * 46)]; };
  // The points on row or column 45 read rows and columns 46 and 47 as 45, so their
  // centre counts 3 or 9 times.
  at(15, 15) = 1.0f;  // k = 1: 0.196
  at(15, 45) = 1.0f;  // k = 3: 0.325
  at(45, 15) = 2.0f;  // k = 3, doubled: 0.650
  at(45, 45) = 1.0f;  // k = 9: 0.480, the third smallest
  EXPECT_NEAR(noiseOf(46, 46, plane), deviationOfOnes(9), 1e-6);
}

TEST_F(NoiseTest, EightyOnePointsOf256By256) {
  // A deviation at every point on the last row and column (17 points) and at 24 more:
  // 41 of the 81 samples are positive, so the element at index 40 is the smallest of
  // them. Dropping the points at 255, or taking the element below the middle, gives 0.
  std::vector<float> plane(256 * 256, 0.0f);
  int marked = 0;
  for (int x = 15; x < 256; x += 30) {
    for (int y = 15; y < 256; y += 30) {
      const bool edge = x == 255 || y == 255;
      if (edge || (marked < 41 - 17 && x < 255 && y < 255)) {
        plane[static_cast<std::size_t>(x + y * 256)] = 1.0f;
        if (!edge) ++marked;
      }
    }
  }
  EXPECT_NEAR(noiseOf(256, 256, plane), deviationOfOnes(1), 1e-6);
}

TEST_F(NoiseTest, TheWindowMeanIsAStoredFloat) {
  // One sample point, at (15, 15) of an 18 x 18 image, its window unclamped: columns 13
  // and 14 are ones, 15 to 17 zeros, so the window reads ten ones, then fifteen zeros.
  //   S = 10, m = (float)(10 / 25) = 13421773 / 2^25 = 0.40000000596...
  //   each one:  (1 - m)^2 = 0.35999999284..., and the float sum Q after the ten ones
  //              is 3.5999994 (each step rounded to a float);
  //   each zero: m^2 = 0.16000000476..., and Q ends at 5.9999976 = 0x1.7ffff6p+2;
  //   s = sqrt(Q / 25) = 0.489897851 -> 0x1.f5a7c8p-2.
  // With m left in double (exactly 0.4) the first term already rounds up, to 0.36000001,
  // Q ends at 0x1.7ffff8p+2 and s at 0x1.f5a7cap-2, two units above.
  std::vector<float> plane(18 * 18, 0.0f);
  for (int y = 0; y < 18; ++y) {
    plane[static_cast<std::size_t>(13 + y * 18)] = 1.0f;
    plane[static_cast<std::size_t>(14 + y * 18)] = 1.0f;
  }
  EXPECT_EQ(noiseOf(18, 18, plane), 0x1.f5a7c8p-2f);
}

TEST_F(NoiseTest, ImagesWithoutASamplePointHaveNoNoise) {
  for (auto [width, height] : {std::pair{15, 200}, std::pair{200, 15}, std::pair{15, 15}}) {
    std::vector<float> plane(static_cast<std::size_t>(width) * height);
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<float>(i % 13);
    EXPECT_EQ(noiseOf(width, height, plane), 0.0f) << width << " x " << height;
  }
}

}  // namespace
