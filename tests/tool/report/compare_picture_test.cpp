// The stars' shapes the compare picture writes beside the crops, and the picture as a
// run leaves it.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tool/report/compare_picture.h"
#include "tests/cli/cli_support.h"

namespace clitest {
namespace {

struct Drawn {
  double major, minor, angle;  // sigmas, and the long axis from the x axis
};

psffit::Covariance covarianceOf(const Drawn& d) {
  const double c = std::cos(d.angle), s = std::sin(d.angle), a = d.major * d.major, b = d.minor * d.minor;
  return {a * c * c + b * s * s, (a - b) * c * s, a * s * s + b * c * c};
}

// One star at (x, y) on a sky of 100, each pixel the mean of 5 x 5 samples.
std::vector<float> drawStar(int size, double x, double y, const Drawn& d) {
  const psffit::Covariance c = covarianceOf(d);
  const double det = c.xx * c.yy - c.xy * c.xy, ixx = c.yy / det, ixy = -c.xy / det, iyy = c.xx / det;
  std::vector<float> pixels(static_cast<std::size_t>(size) * size);
  for (int v = 0; v < size; ++v)
    for (int u = 0; u < size; ++u) {
      double sum = 0;
      for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 5; ++i) {
          const double dx = u - x + (i - 2) / 5.0, dy = v - y + (j - 2) / 5.0;
          sum += std::exp(-0.5 * (ixx * dx * dx + 2 * ixy * dx * dy + iyy * dy * dy));
        }
      pixels[static_cast<std::size_t>(v) * size + u] = static_cast<float>(100 + 5000 * sum / 25);
    }
  return pixels;
}

// Under the weight of the input star's moments, a Gaussian star comes back with its own
// widths whether it is the input itself, a wider one or one sharpened below a pixel;
// stars at an edge or on a blank are left out.
TEST(CompareShapesTest, GaussianStarsComeBackWithTheirWidths) {
  const Drawn input{2.6, 1.0, 0.5};
  psffit::Star star;
  star.x = 20.3;
  star.y = 19.6;
  // The weight as the star search measures the input star: its covariance, plus a
  // pixel's own 1/12 in each direction.
  star.moments = covarianceOf(input);
  star.moments.xx += 1.0 / 12;
  star.moments.yy += 1.0 / 12;
  for (const Drawn& d : {input, Drawn{1.3, 1.2, -1.0}, Drawn{0.9, 0.45, 0.5}}) {
    const std::vector<float> pixels = drawStar(41, star.x, star.y, d);
    const std::vector<cli::StarShape> shapes = cli::measureShapes({pixels.data(), 41, 41}, {star});
    ASSERT_EQ(shapes.size(), 1u) << d.major << " x " << d.minor;
    // Sampled pixels widen a star by about 1/12 px^2 in each direction.
    const double major = std::sqrt(d.major * d.major + 1.0 / 12), minor = std::sqrt(d.minor * d.minor + 1.0 / 12);
    EXPECT_NEAR(shapes[0].fwhm, 2.35482 * std::sqrt(major * minor), 0.02 * shapes[0].fwhm) << d.major;
    EXPECT_NEAR(shapes[0].elongation, major / minor, 0.02 * major / minor) << d.major;
    EXPECT_NEAR(shapes[0].x, star.x, 0.01);
  }

  std::vector<float> pixels = drawStar(41, star.x, star.y, input);
  pixels[20 * 41 + 22] = NAN;
  psffit::Star nearEdge = star;
  nearEdge.x = 5;
  EXPECT_TRUE(cli::measureShapes({pixels.data(), 41, 41}, {star, nearEdge}).empty());
}

}  // namespace
}  // namespace clitest
