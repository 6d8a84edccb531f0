/*
 * Checks minFilter3x3 against a slow windowed minimum written out directly, and against results
 * worked out by hand for one low pixel, infinities and NaNs. The filter receives only two
 * pointers, so the image size reaches it through the shared plugin state: each test calls
 * setGeometry before erode, with vectors of width * height values. Comparisons are exact, since a
 * minimum only picks an existing value or the 1e30f start.
 */
#include "image/erosion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "base/plugin_state.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

void setGeometry(std::int32_t width, std::int32_t height) {
  plugin.width = width;
  plugin.height = height;
}


// The minimum over the (2 radius + 1)^2 window clipped to the grid, from 1e30f.
std::vector<float> naiveWindowMin(const std::vector<float>& src, int width, int height,
                                  int radius) {
  std::vector<float> out(src.size());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      float m = 1e30f;
      // With radius 1 and width 6, x = 0 reads columns 0 to 1 and x = 5 reads columns 4 to 5.
      for (int yy = std::max(0, y - radius); yy <= std::min(height - 1, y + radius); ++yy)
        for (int xx = std::max(0, x - radius); xx <= std::min(width - 1, x + radius); ++xx)
          if (src[xx + yy * width] < m) m = src[xx + yy * width];
      out[x + y * width] = m;
    }
  }
  return out;
}

std::vector<float> erode(const std::vector<float>& src) {
  // No test expects -777, so a pixel the filter leaves unwritten fails the comparison.
  std::vector<float> dst(src.size(), -777.0f);
  minFilter3x3(src.data(), dst.data());
  return dst;
}

TEST(MinFilter, MatchesTheClippedWindowMinimum) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> value(-50.0f, 50.0f);
  struct Case {
    int width, height;
  };
  // In a single row or column the window is clipped on both sides; at 2 x 2 every window covers
  // the whole image.
  for (const Case c : {Case{1, 1}, Case{1, 6}, Case{6, 1}, Case{2, 2}, Case{7, 5}, Case{16, 9}}) {
    setGeometry(c.width, c.height);
    std::vector<float> src(static_cast<std::size_t>(c.width * c.height));
    for (float& v : src) v = value(random);
    EXPECT_EQ(erode(src), naiveWindowMin(src, c.width, c.height, 1))
        << c.width << " x " << c.height;
  }
}

TEST(MinFilter, SixPassesGiveTheThirteenByThirteenMinimum) {
  const int width = 31, height = 20;
  setGeometry(width, height);
  std::mt19937 random(11);
  std::uniform_real_distribution<float> value(0.0f, 1000.0f);
  std::vector<float> image(width * height);
  for (float& v : image) v = value(random);
  std::vector<float> eroded = image;
  // Each pass extends the reach by one pixel, so six passes equal radius 6, a window 2 * 6 + 1 =
  // 13 wide.
  for (int pass = 0; pass < 6; ++pass) eroded = erode(eroded);
  EXPECT_EQ(eroded, naiveWindowMin(image, width, height, 6));
}

TEST(MinFilter, SingleLowPixelSpreadsToItsEightNeighboursOnly) {
  const int width = 6, height = 5;
  setGeometry(width, height);
  std::vector<float> src(width * height, 4.0f);
  src[2 + 2 * width] = -1.0f;
  const std::vector<float> out = erode(src);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Columns and rows 1 to 3 take the low value; the other 21 of 30 pixels keep 4.
      const bool near = std::abs(x - 2) <= 1 && std::abs(y - 2) <= 1;
      EXPECT_EQ(out[x + y * width], near ? -1.0f : 4.0f) << x << ", " << y;
    }
  }
}

TEST(MinFilter, HugeValuesAndNaNsGiveExactly1e30) {
  setGeometry(3, 1);
  // Infinity and 2e30 never beat the start value; NaN compares below nothing.
  EXPECT_EQ(erode({kInf, 2e30f, kInf}), std::vector<float>(3, 1e30f));
  const std::vector<float> nans = erode({kNaN, kNaN, kNaN});
  for (float v : nans) EXPECT_EQ(std::bit_cast<std::uint32_t>(v), std::bit_cast<std::uint32_t>(1e30f));
  // A NaN does not hide the numbers around it.
  EXPECT_EQ(erode({5.0f, kNaN, 3.0f}), (std::vector<float>{5.0f, 3.0f, 3.0f}));
}

}  // namespace
