/*
 * Paints small frames of noise and Gaussian sources, runs findStars on them and checks that the
 * source near (64, 64) is kept or carries the expected rejection. Each table row holds a function
 * that plants its source on a fresh canvas, an optional saturation level and the reason awaited.
 * Separate tests cover a star near the border and, through measurePsf, frames with no star at all.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "psffit/estimate.h"
#include "starfield/xorshift.h"

namespace {

using psffit::Rejection;

// A flat sky with noise and the sources a case plants; where the source of interest
// lies is (64, 64).
struct Canvas {
  // Declared before pixels, since members are initialised in that order and the constructor sizes
  // pixels from both.
  int width = 128, height = 128;
  std::vector<float> pixels;
  explicit Canvas(std::uint32_t seed = 3) : pixels(static_cast<std::size_t>(width) * height) {
    Xorshift32 random{seed};
    for (float& p : pixels) {
      // The added 0.5 keeps log() away from zero: the smallest u1 is 0.5 / 2^24, about 3e-8, which
      // limits the noise to about 4 * 5.9 = 24 either side of the sky.
      const double u1 = std::max(((random.next() >> 8) + 0.5) / 16777216.0, 1e-12);
      const double u2 = (random.next() >> 8) / 16777216.0;
      p = static_cast<float>(500 + 4 * std::sqrt(-2 * std::log(u1)) * std::cos(6.283185307179586 * u2));
    }
  }
  void gaussian(double x, double y, double peak, double sigma) {
    for (int v = 0; v < height; ++v)
      for (int u = 0; u < width; ++u) {
        const double d2 = (u - x) * (u - x) + (v - y) * (v - y);
        // Light stops 20 pixels from the centre, so the typical stars, about 57 pixels from (64,
        // 64), add nothing to the source under test.
        if (d2 < 400) pixels[static_cast<std::size_t>(v) * width + u] += static_cast<float>(peak * std::exp(-d2 / (2 * sigma * sigma)));
      }
  }
  // Clips around (x, y) only, so that the frame's maximum lies elsewhere.
  void clipAround(int x, int y, float level) {
    for (int v = y - 3; v <= y + 3; ++v)
      for (int u = x - 3; u <= x + 3; ++u) at(u, v) = std::min(at(u, v), level);
  }
  float& at(int x, int y) { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// Returns null when no source lies within 3 pixels, so the companion planted at (69, 64) in the
// pair case cannot stand in for the one at (64, 64). The pointer is into s.stars, so s must
// outlive it.
const psffit::Star* nearest(const psffit::StarSearch& s, double x, double y) {
  const psffit::Star* best = nullptr;
  for (const psffit::Star& star : s.stars)
    if (!best || std::hypot(star.x - x, star.y - y) < std::hypot(best->x - x, best->y - y)) best = &star;
  return best && std::hypot(best->x - x, best->y - y) < 3 ? best : nullptr;
}

struct SourceCase {
  const char* name;
  void (*plant)(Canvas&);
  std::optional<double> saturation;
  Rejection expected;
};

class SourceChoice : public testing::TestWithParam<SourceCase> {};

TEST_P(SourceChoice, EachSourceIsUsedOrRejectedForItsReason) {
  const SourceCase& c = GetParam();
  Canvas canvas;
  // Typical stars around, so that "extended" and "sharp" have a yardstick.
  for (int k = 0; k < 4; ++k) canvas.gaussian(24 + 80 * (k % 2), 24 + 80 * (k / 2), 2000, 1.2);
  c.plant(canvas);
  psffit::StarOptions options;
  options.saturation = c.saturation;
  const psffit::StarSearch s = psffit::findStars({canvas.pixels.data(), canvas.width, canvas.height}, options);
  const psffit::Star* star = nearest(s, 64, 64);
  ASSERT_NE(star, nullptr) << c.name << ": not found";
  EXPECT_EQ(psffit::rejectionName(star->why), std::string(psffit::rejectionName(c.expected))) << c.name;
  if (c.expected == Rejection::None) {
    EXPECT_NEAR(psffit::principalWidths(star->moments).major, 1.2, 0.05);
    EXPECT_NEAR(psffit::principalWidths(star->moments).minor, 1.2, 0.05);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SourceChoice,
    testing::Values(
        SourceCase{"isolated", [](Canvas& c) { c.gaussian(64, 64, 3000, 1.2); }, std::nullopt, Rejection::None},
        SourceCase{"clipped_flat",
                   [](Canvas& c) {
                     // Peak plus sky is 9500, and one pixel away still about 6860, so clipping at
                     // 6000 levels the centre and its four neighbours. The star at (24, 64)
                     // reaches about 10000, so 6000 is not the frame's maximum; without it, as in
                     // the next row, the reason expected is Saturated.
                     c.gaussian(64, 64, 9000, 1.2);
                     c.clipAround(64, 64, 6000);
                     c.gaussian(24, 64, 9500, 1.2);
                   },
                   std::nullopt, Rejection::FlatTop},
        SourceCase{"clipped_frame", [](Canvas& c) { c.gaussian(64, 64, 9000, 1.2); c.clipAround(64, 64, 6000); },
                   std::nullopt, Rejection::Saturated},
        SourceCase{"at_the_header_level", [](Canvas& c) { c.gaussian(64, 64, 3000, 1.2); }, 3000.0,
                   Rejection::Saturated},
        SourceCase{"galaxy", [](Canvas& c) { c.gaussian(64, 64, 800, 3.5); }, std::nullopt, Rejection::Extended},
        SourceCase{"hot_pixel", [](Canvas& c) { c.at(64, 64) += 3000; }, std::nullopt, Rejection::Sharp},
        SourceCase{"beside_a_blank", [](Canvas& c) { c.gaussian(64, 64, 3000, 1.2); c.at(70, 66) = NAN; },
                   std::nullopt, Rejection::NearBlank},
        SourceCase{"pair", [](Canvas& c) { c.gaussian(64, 64, 3000, 1.2); c.gaussian(69, 64, 1500, 1.2); },
                   std::nullopt, Rejection::Crowded}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SourceChoice, EdgeStarsAreListedAndLeftOut) {
  Canvas canvas;
  // Five pixels is over 4 sigma, so nearly all the light is inside the frame and the position
  // alone gives the reason.
  canvas.gaussian(5, 64, 3000, 1.2);
  const psffit::StarSearch s = psffit::findStars({canvas.pixels.data(), canvas.width, canvas.height}, {});
  const psffit::Star* star = nearest(s, 5, 64);
  ASSERT_NE(star, nullptr);
  EXPECT_EQ(star->why, Rejection::NearEdge);
}

// Frames without stars give no fit and say why, whatever is in them.
TEST(SourceChoice, FramesWithoutStarsHaveNoFit) {
  Canvas noise;
  // Both have the size of the noise frame, so its width and height describe all three.
  std::vector<float> zeros(noise.pixels.size(), 0.0f), blank(noise.pixels.size(), NAN);
  for (const std::vector<float>* frame : {&noise.pixels, &zeros, &blank}) {
    const psffit::PsfEstimate e = psffit::measurePsf({frame->data(), noise.width, noise.height}, psffit::Model::Coma);
    EXPECT_FALSE(e.trusted());
    EXPECT_FALSE(e.fit.ok);
    ASSERT_FALSE(e.failed.empty());
    EXPECT_NE(e.failed[0].find("too few usable stars"), std::string::npos) << e.failed[0];
  }
}

}  // namespace
