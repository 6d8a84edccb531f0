// The preview's automatic stretch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tool/output/stretch.h"
#include "tests/cli/cli_support.h"

namespace clitest {
namespace {

TEST(StretchTest, SkyMedianLandsAtAQuarterOfFullScale) {
  cli::Image image;
  image.width = 64;
  image.height = 64;
  image.planes = 1;
  image.pixels = starField(64, 64, 9);
  image.pixels[5] = std::numeric_limits<float>::quiet_NaN();  // ignored, not propagated
  const cli::Stretch s = cli::autoStretch(image);
  std::vector<float> sorted;
  for (float v : image.pixels)
    if (std::isfinite(v)) sorted.push_back(v);
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
  const double median = sorted[sorted.size() / 2];
  const double level = (median - s.black[0]) / (s.white[0] - s.black[0]);
  EXPECT_NEAR(cli::midtonesTransfer(s.midtones[0], level), 0.25, 1e-4);
  EXPECT_LT(s.black[0], median);
  EXPECT_EQ(cli::midtonesTransfer(s.midtones[0], 1.0), 1.0);
}

// Every picture draws its pixels through one stretch: a constant image (no range) and
// non-finite pixels come out black, the white point full scale, never a level made of
// a division by zero (the report's pictures once divided without the guard).
TEST(StretchTest, LevelsOfAConstantImageAndOfBlanksAreBlack) {
  cli::Image flat;
  flat.width = 8;
  flat.height = 8;
  flat.planes = 1;
  flat.pixels.assign(64, 7.0f);
  const cli::Stretch s = cli::autoStretch(flat);
  EXPECT_EQ(cli::stretchedLevel(s, 0, 7.0f), 0);
  cli::Stretch unit;
  cli::Stretch none;
  none.white[0] = none.black[0];  // no range at all
  EXPECT_EQ(cli::stretchedLevel(none, 0, 0.0f), 0);
  EXPECT_EQ(cli::stretchedLevel(none, 0, 5.0f), 0);
  EXPECT_EQ(cli::stretchedLevel(unit, 0, std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(cli::stretchedLevel(unit, 0, std::numeric_limits<float>::infinity()), 0);
  EXPECT_EQ(cli::stretchedLevel(unit, 0, 1.0f), 255);
  EXPECT_EQ(cli::stretchedLevel(unit, 0, 2.0f), 255);
  EXPECT_EQ(cli::stretchedLevel(unit, 0, -1.0f), 0);
  EXPECT_EQ(cli::stretchedLevel(unit, 0, 0.5f), 128);  // midtones 0.5: the identity
}

}  // namespace
}  // namespace clitest
