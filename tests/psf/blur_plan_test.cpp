// The blur's plan: the pass count, the tiles and their kernels.
#include "psf/blur_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "base/plugin_state.h"
#include "psf/kernel.h"
#include "psf/params.h"
#include "tests/psf/blur_support.h"

namespace {

using blurtest::fromRadii;
using blurtest::kernelSum;
using blurtest::plan;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

bool sameKernel(const TileKernel& a, const TileKernel& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The horizontal-major kernel of the PSF centred at (cx, cy), per pass, straight from
// the model: V = (a + b r)^4 with every step stored as a float.
TileKernel naiveTrackingKernel(const PsfParams& p, double cx, double cy, int passes) {
  const double dx = cx - p.centerX, dy = cy - p.centerY;
  const float r = static_cast<float>(std::sqrt(dx * dx + dy * dy));
  float t = static_cast<float>(static_cast<double>(p.majorRootAtCenter) +
                               static_cast<double>(p.majorRootSlope) * r);
  t = t * t;
  const float variance = t * t;
  KernelWeights major, minor;
  fillKernelWeights(major, static_cast<float>(static_cast<double>(variance) / passes));
  fillKernelWeights(minor, static_cast<float>(static_cast<double>(p.minorVariance) / passes));
  TileKernel k;
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j < 9; ++j) k.k[i][j] = major.w[i] * minor.w[j];
  return k;
}


TEST(PlanBlur, WorkedExampleOfAThousandByEightHundredImage) {
  const PsfParams p = fromRadii(1.5, 2, 3, 500, 400, 1000, 800);
  EXPECT_EQ(p.minorVariance, 2.25f);
  const auto tracking = plan(p, 1000, 800, TrackingError);
  EXPECT_EQ(tracking->passes, 5);
  EXPECT_EQ(tracking->tileWidth, 100);
  EXPECT_EQ(tracking->tileHeight, 80);
  for (int t = 0; t < TILE_COUNT; ++t) {
    // The tiles of index 10 are empty; their centres still lie at x = 1050, y = 840.
    EXPECT_EQ(tracking->tiles[t][10].x0, tracking->tiles[t][10].x1);
    EXPECT_EQ(tracking->tiles[10][t].y0, tracking->tiles[10][t].y1);
  }
  for (int ty = 0; ty < TILE_COUNT; ++ty) {
    for (int tx = 0; tx < TILE_COUNT; ++tx) {
      // Tile centres at 50, 150, ... and 40, 120, ...; the minor variance 2.25 / 5 = 0.45
      // per pass.
      EXPECT_TRUE(sameKernel(tracking->kernels[ty][tx],
                             naiveTrackingKernel(p, 50 + 100 * tx, 40 + 80 * ty, 5)))
          << "tile " << tx << ", " << ty;
    }
  }
  // Per pass, the major variance is 0.8 at the optical centre and 1.8 at the half-diagonal.
  const float a2 = p.majorRootAtCenter * p.majorRootAtCenter;
  EXPECT_NEAR(a2 * a2 / 5, 0.8, 1e-6);
  const float rootCorner = p.majorRootAtCenter + p.majorRootSlope * 640.3124f;
  EXPECT_NEAR(std::pow(rootCorner, 4) / 5, 1.8, 1e-5);
}

TEST(PlanBlur, PassCountFollowsTheLargestVariance) {
  struct Case {
    PsfParams params;
    std::int32_t passes;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {fromRadii(3, 1, 1, 50, 50, 100, 100), 5},  // the minor variance 9 decides
      {{0, 0, 0, 0, 0}, 1},
      {{0, 0, 1.9999999f, 0, 0}, 1},
      {{0, 0, 2.0f, 0, 0}, 2},
      {{0, 0, 3.9999998f, 0, 0}, 2},
      {{0, 0, 4.0f, 0, 0}, 3},
      {{2.0f, 0, 0, 0, 0}, 9},  // major variance 16 everywhere
      // Degenerate values: never fewer than one pass, and no conversion without a value.
      {{kNaN, 0, -10.0f, 0, 0}, 1},
      {{0, 0, inf, 0, 0}, 1},
      {{0, 0, 1e30f, 0, 0}, std::numeric_limits<std::int32_t>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan(c.params, 100, 100, TrackingError)->passes, c.passes)
        << "a " << c.params.majorRootAtCenter << " c " << c.params.minorVariance;
  }
}

TEST(PlanBlur, TilesCoverEveryPixelExactlyOnce) {
  struct Size {
    int width, height;
  };
  // Remainders larger than a tile (15, 169, 89), sides below 10, the first sizes where
  // the plain eleven tiles suffice (90, 95, 105).
  for (const Size s : {Size{15, 15}, Size{169, 400}, Size{89, 91}, Size{7, 5}, Size{1, 1},
                       Size{0, 0}, Size{9, 30}, Size{95, 105}, Size{90, 100}}) {
    const auto p = plan({0, 0, 0, 0, 0}, s.width, s.height, TrackingError);
    std::vector<int> hits(static_cast<std::size_t>(s.width) * s.height, 0);
    for (const auto& row : p->tiles) {
      for (const TileRect& r : row) {
        for (int y = r.y0; y < r.y1; ++y)
          for (int x = r.x0; x < r.x1; ++x) {
            ASSERT_TRUE(x >= 0 && x < s.width && y >= 0 && y < s.height);
            ++hits[x + y * s.width];
          }
      }
    }
    for (int h : hits) ASSERT_EQ(h, 1) << s.width << " x " << s.height;
  }
}

TEST(PlanBlur, LastTileOfWidths95And105) {
  const PsfParams p = {1.0f, 0.01f, 0.5f, 10, 20};
  struct Case {
    int width, tile, lastFrom, centre;
  };
  // Width 95: tiles of 9, the last covers 90..94 and its centre is column 94. Width 105:
  // tiles of 10, the last covers 100..104, and its centre 105 lies outside the image.
  for (const Case c : {Case{95, 9, 90, 94}, Case{105, 10, 100, 105}}) {
    const auto result = plan(p, c.width, 100, TrackingError);
    EXPECT_EQ(result->tileWidth, c.tile);
    EXPECT_EQ(result->tiles[3][10].x0, c.lastFrom);
    EXPECT_EQ(result->tiles[3][10].x1, c.width);
    EXPECT_TRUE(sameKernel(result->kernels[3][10], naiveTrackingKernel(p, c.centre, 35, result->passes)));
  }
}

TEST(PlanBlur, DistancesBeyondThirtyTwoBitSquares) {
  // dx = 60 + 50000: its square alone overflows 32 bits.
  const PsfParams p = {1.0f, 1e-5f, 0.25f, -50000, 70000};
  const auto result = plan(p, 110, 100, TrackingError);
  EXPECT_TRUE(sameKernel(result->kernels[2][5], naiveTrackingKernel(p, 60, 25, result->passes)));
}

TEST(PlanBlur, ModelsOtherThanComaKeepTheMajorAxisHorizontal) {
  const PsfParams p = {1.1f, 0.004f, 0.6f, 30, 70};
  const auto tracking = plan(p, 120, 100, TrackingError);
  const auto other = plan(p, 120, 100, static_cast<PsfModel>(7));
  EXPECT_EQ(std::memcmp(tracking->kernels, other->kernels, sizeof tracking->kernels), 0);
}

TEST(PlanBlur, ComaKernelOnTheAxesIsThePlainProduct) {
  // Tiles of 11 x 9: (60, 49) is the centre of tile (5, 5) of a 110 x 90 image.
  const PsfParams p = {1.05f, 0.003f, 0.7f, 60, 49};
  const auto coma = plan(p, 110, 90, ComaFieldCurvature);
  const auto tracking = plan(p, 110, 90, TrackingError);
  // r = 0 takes the direction (1, 0); so do the tiles left and right of the centre.
  for (int tx : {5, 2, 9}) {
    EXPECT_TRUE(sameKernel(coma->kernels[5][tx], tracking->kernels[5][tx])) << "tile " << tx;
  }
  // Straight above or below, the major axis turns vertical: K[i][j] = major[j] minor[i].
  for (int ty : {1, 8}) {
    const TileKernel& k = coma->kernels[ty][5];
    const int cy = static_cast<int>((ty + 0.5) * 9);
    const TileKernel horizontal = naiveTrackingKernel(p, 60, cy, coma->passes);
    for (int i = 0; i < 9; ++i)
      for (int j = 0; j < 9; ++j) EXPECT_EQ(k.k[i][j], horizontal.k[j][i]) << ty << " " << i << j;
  }
}

TEST(PlanBlur, ComaKernelAtFortyFiveDegrees) {
  // Tile (7, 7) of a 100 x 100 image is centred at (75, 75), at 45 degrees from (25, 25).
  struct Case {
    PsfParams params;
    double sum, tolerance;
  };
  const float rootOf1_8 = static_cast<float>(std::sqrt(std::sqrt(1.8)));
  const Case cases[] = {
      {{0, 0, 0, 25, 25}, 1.34, 0.01},           // both kernels unit impulses
      {{rootOf1_8, 0, 0.6f, 25, 25}, 1.02, 0.01},  // variances 1.8 along, 0.6 across
  };
  for (const Case& c : cases) {
    const auto result = plan(c.params, 100, 100, ComaFieldCurvature);
    ASSERT_EQ(result->passes, 1);
    const TileKernel& k = result->kernels[7][7];
    EXPECT_NEAR(kernelSum(k), c.sum, c.tolerance);
    if (c.params.majorRootAtCenter == 0) {
      EXPECT_EQ(k.k[4][4], 1.0f);
    }
    // Point-symmetric within rounding, and stretched along the diagonal it points to.
    for (int i = 0; i < 9; ++i)
      for (int j = 0; j < 9; ++j) EXPECT_NEAR(k.k[i][j], k.k[8 - i][8 - j], 1e-6);
    if (c.params.majorRootAtCenter != 0) {
      EXPECT_GT(k.k[5][5], k.k[5][3]);
    }
  }
}

}  // namespace
