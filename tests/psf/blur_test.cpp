#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "base/plugin_state.h"
#include "psf/kernel.h"
#include "psf/psf.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

void setImage(std::int32_t width, std::int32_t height, PsfModel model) {
  plugin.width = width;
  plugin.height = height;
  plugin.psfModel = model;
}

std::unique_ptr<BlurPlan> plan(const PsfParams& p, std::int32_t width, std::int32_t height,
                               PsfModel model) {
  auto result = std::make_unique<BlurPlan>();
  planBlur(p, width, height, model, *result);
  return result;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

bool sameKernel(const TileKernel& a, const TileKernel& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

std::vector<float> randomImage(int width, int height, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(0.0f, 1000.0f);
  std::vector<float> image(static_cast<std::size_t>(width) * height);
  for (float& v : image) v = value(random);
  return image;
}

std::vector<float> blurred(const std::vector<float>& src, const PsfParams& p) {
  std::vector<float> dst(src.size(), kNaN);
  EXPECT_TRUE(blurWithPsf(src.data(), dst.data(), p));
  return dst;
}

// Parameters as the dialog gives them for the minor radius and the major radii at the
// centre and at the corner of a width x height image.
PsfParams fromRadii(double minor, double atCenter, double atCorner, int cx, int cy, int width,
                    int height) {
  const float m = static_cast<float>(minor);
  const float a = static_cast<float>(std::sqrt(atCenter));
  const float corner = static_cast<float>(std::sqrt(atCorner));
  const float half = static_cast<float>(std::sqrt(double(width) * width + double(height) * height) * 0.5);
  return {a, static_cast<float>((static_cast<double>(corner) - a) / half),
          static_cast<float>(static_cast<double>(m) * m), cx, cy};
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

double kernelSum(const TileKernel& k) {
  double sum = 0;
  for (const auto& column : k.k)
    for (float v : column) sum += v;
  return sum;
}

// ---------------------------------------------------------------------------------
// Planning: passes, tiles and kernels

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

// ---------------------------------------------------------------------------------
// The blur itself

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
              const int sx = std::min(std::max(x + i - 4, 0), w - 1);
              const int sy = std::min(std::max(y + j - 4, 0), h - 1);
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
    for (int dy = -6; dy <= 6; ++dy) {
      for (int dx = -6; dx <= 6; ++dx) {
        const bool inside = std::abs(dx) <= 4 && std::abs(dy) <= 4;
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
  setImage(65536, 8192, TrackingError);  // a plane of 2^31 bytes is refused
  std::vector<float> src(16, 1.0f), dst(16, 5.0f);
  EXPECT_FALSE(blurWithPsf(src.data(), dst.data(), {0, 0, 0, 0, 0}));
  EXPECT_EQ(dst, std::vector<float>(16, 5.0f));
}

}  // namespace
