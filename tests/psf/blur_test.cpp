// The blur applied to a plane: the passes over the tiles, and what it does with its
// destination.
#include "psf/blur.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/plugin_state.h"
#include "psf/blur_plan.h"
#include "psf/params.h"
#include "tests/psf/blur_support.h"

namespace {

using blurtest::fromRadii;
using blurtest::kernelSum;
using blurtest::plan;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// blurWithPsf is handed just the buffers and the parameters; the image size and the model reach it
// through the global plugin state. Call this before blurred(), with the size of the image passed
// there. The values stay set afterwards, so a test must not count on what another left behind.
void setImage(std::int32_t width, std::int32_t height, PsfModel model) {
  plugin.width = width;
  plugin.height = height;
  plugin.psfModel = model;
}

// Compares representations, not values: +0 and -0 differ here, while NaNs with equal bits match.
// The sizes are tested first so that memcmp can't read past the shorter vector.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

std::vector<float> randomImage(int width, int height, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(0.0f, 1000.0f);
  std::vector<float> image(static_cast<std::size_t>(width) * height);
  for (float& v : image) v = value(random);
  return image;
}

std::vector<float> blurred(const std::vector<float>& src, const PsfParams& p) {
  // NaN marks pixels the blur leaves unwritten, since it fails the later value comparisons.
  std::vector<float> dst(src.size(), kNaN);
  EXPECT_TRUE(blurWithPsf(src.data(), dst.data(), p));
  return dst;
}


// One pass written out plainly over the plan's tiles, with its own clamping.
std::vector<float> naivePass(const std::vector<float>& in, const BlurPlan& plan) {
  std::vector<float> out(in.size(), kNaN);
  const int w = plan.width, h = plan.height;
  for (int ty = 0; ty < TILE_COUNT; ++ty) {
    for (int tx = 0; tx < TILE_COUNT; ++tx) {
      const TileRect& r = plan.tiles[ty][tx];
      const TileKernel& k = plan.kernels[ty][tx];
      for (int y = r.y0; y < r.y1; ++y) {
        for (int x = r.x0; x < r.x1; ++x) {
          float sum = 0;
          for (int j = 0; j < 9; ++j) {
            for (int i = 0; i < 9; ++i) {
              // Coordinates beyond the border repeat the edge pixel: with w = 23, x = 22 and i = 8
              // give 26, clamped to 22. Tile borders don't clamp, so a pixel at a tile's edge
              // reads across it but keeps its own tile's kernel.
              const int sx = std::min(std::max(x + i - 4, 0), w - 1);
              const int sy = std::min(std::max(y + j - 4, 0), h - 1);
              // Product and addition run in double, and the sum is rounded to float after each
              // tap. The caller compares bits, so this rounding and the loop order, j outside i,
              // are part of the expected result.
              sum = static_cast<float>(sum + static_cast<double>(k.k[i][j]) * in[sx + sy * w]);
            }
          }
          out[x + y * w] = sum;
        }
      }
    }
  }
  return out;
}

TEST(BlurWithPsf, MatchesPlainPassesOverTheTiles) {
  struct Case {
    int width, height;
    PsfModel model;
    PsfParams params;
  };
  const Case cases[] = {
      {23, 17, ComaFieldCurvature, {1.2f, 0.05f, 0.9f, 3, 14}},  // remainder tiles, 3 passes
      {95, 31, ComaFieldCurvature, {0.9f, 0.01f, 0.3f, 60, 10}},
      {40, 12, TrackingError, {1.0f, 0.02f, 2.5f, 20, 6}},
  };
  for (const Case& c : cases) {
    setImage(c.width, c.height, c.model);
    const std::vector<float> src = randomImage(c.width, c.height, 17);
    const auto p = plan(c.params, c.width, c.height, c.model);
    std::vector<float> want = src;
    for (int pass = 0; pass < p->passes; ++pass) want = naivePass(want, *p);
    EXPECT_GT(p->passes, 1);
    EXPECT_TRUE(sameBits(blurred(src, c.params), want)) << c.width << " x " << c.height;
  }
}

// With both variances 0 the only nonzero weight is a centre tap of 1, so the single pass adds
// zeros to 1 * v and keeps its bits. This holds for the separable kernels; under coma, unit
// impulses at 45 degrees already sum to about 1.34.
TEST(BlurWithPsf, ZeroRadiiUnderTrackingErrorCopyEveryPixel) {
  // Also the sizes whose remainders the plain eleven tiles would leave unwritten.
  struct Size {
    int width, height;
  };
  for (const Size s : {Size{100, 100}, Size{15, 15}, Size{169, 40}, Size{7, 5}, Size{1, 1}}) {
    setImage(s.width, s.height, TrackingError);
    const std::vector<float> src = randomImage(s.width, s.height, 3);
    EXPECT_TRUE(sameBits(blurred(src, {0, 0, 0, 50, 50}), src)) << s.width << " x " << s.height;
  }
}

TEST(BlurWithPsf, ConstantImage) {
  const int width = 60, height = 50;
  // The major variance runs from 1.5^2 = 2.25 at (20, 30) to 2.6^2 = 6.76 a half-diagonal away,
  // which takes more than one pass.
  const PsfParams p = fromRadii(1.2, 1.5, 2.6, 20, 30, width, height);
  const std::vector<float> flat(width * height, 37.5f);

  // Repeated edge pixels keep it constant under the separable kernels, borders included.
  setImage(width, height, TrackingError);
  ASSERT_GT(plan(p, width, height, TrackingError)->passes, 1);
  for (float v : blurred(flat, p)) ASSERT_NEAR(v, 37.5f, 37.5f * 1e-5f);

  // Under coma, one pass scales each tile by its kernel's sum.
  const PsfParams onePass = {0.9f, 0.002f, 0.8f, 20, 30};
  setImage(width, height, ComaFieldCurvature);
  const auto plain = plan(onePass, width, height, ComaFieldCurvature);
  // The expectation below needs a single pass: a second one would mix pixels that neighbouring
  // tiles had scaled by different sums. The farthest corner is 50 away from (20, 30), so the major
  // root stays within 0.9 + 0.002 * 50 = 1.
  ASSERT_EQ(plain->passes, 1);
  const std::vector<float> out = blurred(flat, onePass);
  for (int ty = 0; ty < TILE_COUNT; ++ty) {
    for (int tx = 0; tx < TILE_COUNT; ++tx) {
      const TileRect& r = plain->tiles[ty][tx];
      const double want = 37.5 * kernelSum(plain->kernels[ty][tx]);
      for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x) ASSERT_NEAR(out[x + y * width], want, 1e-4);
    }
  }
}

TEST(BlurWithPsf, SinglePointBecomesTheTileKernel) {
  const int width = 200, height = 150;
  const int x0 = 135, y0 = 52;  // well inside tile (6, 3), which spans 120..139 x 45..59
  for (PsfModel model : {TrackingError, ComaFieldCurvature}) {
    const PsfParams p = {1.0f, 0.001f, 0.7f, 40, 120};
    setImage(width, height, model);
    const auto result = plan(p, width, height, model);
    ASSERT_EQ(result->passes, 1);
    const TileKernel& k = result->kernels[3][6];
    std::vector<float> src(width * height, 0.0f);
    src[x0 + y0 * width] = 1.0f;
    const std::vector<float> out = blurred(src, p);
    // The window reaches two pixels beyond the kernel to check that the point spreads no further
    // than 4. Columns 140 and 141 belong to the next tile, but are too far away to read the point.
    for (int dy = -6; dy <= 6; ++dy) {
      for (int dx = -6; dx <= 6; ++dx) {
        const bool inside = std::abs(dx) <= 4 && std::abs(dy) <= 4;
        // An output pixel gathers from its surroundings, so the offset is mirrored: at dx = 1, x =
        // 136 reads column 135 through i = 3, which is 4 - dx.
        const float want = inside ? k.k[4 - dx][4 - dy] : 0.0f;
        ASSERT_EQ(out[(x0 + dx) + (y0 + dy) * width], want) << model << ": " << dx << ", " << dy;
        if (inside) {
          // Point symmetry makes this the kernel centred on the point.
          const float centred = k.k[4 + dx][4 + dy];
          if (model == TrackingError) ASSERT_EQ(want, centred);
          else ASSERT_NEAR(want, centred, 1e-6);
        }
      }
    }
  }
}

// An output pixel needs input up to 4 pixels away, so writing results straight over the source
// would feed changed values to later pixels. Equality with the two-buffer result rules that out.
TEST(BlurWithPsf, DestinationMayBeTheSource) {
  const int width = 37, height = 29;
  const PsfParams p = {1.1f, 0.03f, 1.3f, 5, 25};
  for (PsfModel model : {TrackingError, ComaFieldCurvature}) {
    setImage(width, height, model);
    const std::vector<float> src = randomImage(width, height, 23);
    std::vector<float> inPlace = src;
    ASSERT_TRUE(blurWithPsf(inPlace.data(), inPlace.data(), p));
    EXPECT_TRUE(sameBits(inPlace, blurred(src, p)));
  }
}

TEST(BlurWithPsf, FailsWithoutTouchingTheDestinationWhenNoPlaneCanBeHad) {
  // 65536 * 8192 * 4 bytes is one more than the largest signed 32-bit value. The buffers hold 16
  // floats, so the call has to give up before it reads or writes pixels.
  setImage(65536, 8192, TrackingError);  // a plane of 2^31 bytes is refused
  std::vector<float> src(16, 1.0f), dst(16, 5.0f);
  EXPECT_FALSE(blurWithPsf(src.data(), dst.data(), {0, 0, 0, 0, 0}));
  EXPECT_EQ(dst, std::vector<float>(16, 5.0f));
}

}  // namespace
