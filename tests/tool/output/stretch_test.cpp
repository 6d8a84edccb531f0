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

}  // namespace
}  // namespace clitest
