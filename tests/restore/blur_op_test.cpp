// The restoration's blur: the transposed pass is the transpose of the engine's pass, the
// fast form gives the plain one's bits, and the centre correction leaves the centre alone
// and makes up the rest of the PSF elsewhere.
#include "restore/blur_op.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "image/fast_path.h"
#include "psf/blur_plan.h"
#include "psf/blur_reference.h"
#include "psf/params.h"
#include "restore/centre_plan.h"

namespace {

struct Geometry {
  std::int32_t width, height;
  double minor, atCenter, atCorner;
  PsfModel model;
};

std::unique_ptr<BlurPlan> enginePlan(const Geometry& g, std::int32_t cx, std::int32_t cy) {
  const float half = halfDiagonalOf(g.width, g.height);
  const PsfParams p = psfParamsFromFields(static_cast<float>(g.minor), static_cast<float>(g.atCenter),
                                          static_cast<float>(g.atCorner), cx, cy, half);
  auto plan = std::make_unique<BlurPlan>();
  planBlur(p, g.width, g.height, g.model, *plan);
  return plan;
}

std::vector<float> randomPlane(std::int32_t width, std::int32_t height, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-50.0f, 1000.0f);
  std::vector<float> plane(static_cast<std::size_t>(width) * height);
  for (float& v : plane) v = value(random);
  return plane;
}

// Odd sizes, tiles of 9 and 10 pixels, sides under 10 (one tile), wide remainders,
// one and several passes, both models, the optical centre off the middle.
const Geometry kGeometries[] = {
    {97, 83, 0.8, 1.0, 6.0, ComaFieldCurvature},  {100, 90, 1.2, 2.5, 2.5, TrackingError},
    {7, 5, 0.7, 0.9, 1.5, ComaFieldCurvature},     {169, 15, 0.9, 1.1, 9.0, ComaFieldCurvature},
    {64, 64, 0.5, 0.5, 0.5, ComaFieldCurvature},
};

TEST(RestoreBlur, TransposeMeetsTheDotProductOfThePass) {
  for (const Geometry& g : kGeometries) {
    SCOPED_TRACE(testing::Message() << g.width << " x " << g.height);
    const auto plan = enginePlan(g, g.width / 3, g.height / 2);
    const std::vector<float> x = randomPlane(g.width, g.height, 1), y = randomPlane(g.width, g.height, 2);
    std::vector<float> hx(x.size()), hty(y.size());
    blurPassReference(x.data(), hx.data(), *plan);
    restore::adjointPassReference(y.data(), hty.data(), *plan);
    double left = 0, right = 0, scale = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      left += static_cast<double>(hx[i]) * y[i];
      right += static_cast<double>(x[i]) * hty[i];
      scale += std::abs(static_cast<double>(hx[i]) * y[i]);
    }
    EXPECT_NEAR(left, right, 1e-6 * scale);
  }
}

// The transpose taken from its definition: every read of the forward pass, clamp and
// source tile included, sent back to where it read.
TEST(RestoreBlur, TransposeSendsEveryReadBack) {
  const Geometry g{23, 31, 0.9, 1.2, 5.0, ComaFieldCurvature};
  const auto plan = enginePlan(g, 4, 20);
  const std::vector<float> y = randomPlane(g.width, g.height, 3);
  std::vector<double> expected(y.size(), 0.0);
  auto tile = [](std::int32_t v, std::int32_t size) { return size == 0 ? TILE_COUNT - 1 : std::min(v / size, TILE_COUNT - 1); };
  for (std::int32_t sy = 0; sy < g.height; ++sy)
    for (std::int32_t sx = 0; sx < g.width; ++sx) {
      const TileKernel& k = plan->kernels[tile(sy, plan->tileHeight)][tile(sx, plan->tileWidth)];
      for (int j = 0; j < 9; ++j)
        for (int i = 0; i < 9; ++i) {
          const std::int32_t rx = std::clamp(sx + i - 4, 0, g.width - 1), ry = std::clamp(sy + j - 4, 0, g.height - 1);
          expected[static_cast<std::size_t>(ry) * g.width + rx] += static_cast<double>(k.k[i][j]) * y[static_cast<std::size_t>(sy) * g.width + sx];
        }
    }
  std::vector<float> got(y.size());
  restore::adjointPassReference(y.data(), got.data(), *plan);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-4 * (1 + std::abs(expected[i]))) << i;
}

TEST(RestoreBlur, FastTransposeGivesThePlainBits) {
  for (const Geometry& g : kGeometries) {
    for (std::int32_t threads : {1, 2, 7}) {
      SCOPED_TRACE(testing::Message() << g.width << " x " << g.height << ", " << threads << " threads");
      setComputeThreads(threads);
      const auto plan = enginePlan(g, g.width - 1, 0);
      BlurPlan flipped;
      restore::flipPlan(*plan, flipped);
      std::vector<float> in = randomPlane(g.width, g.height, 4);
      in[0] = std::nanf("");
      in[in.size() / 2] = INFINITY;
      std::vector<float> plain(in.size()), fast(in.size(), -1.0f);
      restore::adjointPassReference(in.data(), plain.data(), *plan);
      ASSERT_TRUE(restore::adjointPassFast(in.data(), fast.data(), *plan, flipped));
      for (std::size_t i = 0; i < in.size(); ++i) {
        if (std::isnan(plain[i])) {
          EXPECT_TRUE(std::isnan(fast[i])) << i;
        } else {
          EXPECT_EQ(std::memcmp(&plain[i], &fast[i], sizeof(float)), 0) << i << ": " << plain[i] << " " << fast[i];
        }
      }
    }
  }
  setComputeThreads(0);
}

// The operator's passes, forward and back, on both paths: the plain path is the plain
// passes in sequence, and the fast one gives its bits.
TEST(RestoreBlur, OperatorRunsThePlanPassesOnEitherPath) {
  const Geometry g{120, 77, 1.0, 1.5, 12.0, ComaFieldCurvature};
  const auto plan = enginePlan(g, 60, 38);
  ASSERT_GT(plan->passes, 2);
  auto blur = restore::PlanBlur::make(*plan);
  ASSERT_TRUE(blur);
  const std::vector<float> in = randomPlane(g.width, g.height, 5);
  std::vector<float> a(in.size()), b(in.size()), expectForward = in, expectAdjoint = in;
  std::vector<float> spare(in.size());
  for (std::int32_t pass = 0; pass < plan->passes; ++pass) {
    blurPassReference(expectForward.data(), spare.data(), *plan);
    expectForward.swap(spare);
    restore::adjointPassReference(expectAdjoint.data(), spare.data(), *plan);
    expectAdjoint.swap(spare);
  }
  for (ComputePath path : {ComputePath::Reference, ComputePath::Fast}) {
    setComputePath(path);
    ASSERT_TRUE(blur->forward(in.data(), a.data()));
    ASSERT_TRUE(blur->adjoint(in.data(), b.data()));
    EXPECT_EQ(std::memcmp(a.data(), expectForward.data(), a.size() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(b.data(), expectAdjoint.data(), b.size() * sizeof(float)), 0);
    // Over its input too, twice: the plane it keeps for that holds nothing over.
    for (int call = 0; call < 2; ++call) {
      std::vector<float> c = in;
      ASSERT_TRUE(blur->adjointInPlace(c.data()));
      EXPECT_EQ(std::memcmp(c.data(), expectAdjoint.data(), c.size() * sizeof(float)), 0);
    }
  }
  setComputePath(ComputePath::Fast);
}

// Variances along and across the target's long axis.
void axisVariances(const restore::Covariance2& target, const restore::Covariance2& c, double& along, double& across) {
  const double angle = 0.5 * std::atan2(2 * target.xy, target.xx - target.yy);
  const double ux = std::cos(angle), uy = std::sin(angle);
  along = c.xx * ux * ux + 2 * c.xy * ux * uy + c.yy * uy * uy;
  across = c.xx * uy * uy - 2 * c.xy * ux * uy + c.yy * ux * ux;
}

TEST(RestoreCentre, KernelsHaveTheCovarianceAskedFor) {
  // Round, on the axes, turned, tiny, and a thin line off the axes (whose width across
  // the grid cannot give).
  const restore::Covariance2 cases[] = {{0.0, 0.0, 0.0}, {0.3, 0.0, 0.05}, {1.2, 0.5, 0.6},
                                        {0.9, -0.4, 1.4}, {0.2, 0.1, 0.2},   {0.75, -0.72, 0.75}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.xx << " " << c.xy << " " << c.yy);
    TileKernel k;
    restore::gaussianKernel(c, k);
    BlurPlan one{};
    one.passes = 1;
    one.kernels[0][0] = k;
    const restore::Covariance2 got = restore::tileCovariance(one, 0, 0);
    double wantAlong, wantAcross, gotAlong, gotAcross;
    axisVariances(c, c, wantAlong, wantAcross);
    axisVariances(c, got, gotAlong, gotAcross);
    EXPECT_NEAR(gotAlong, wantAlong, 2e-3);
    EXPECT_NEAR(gotAcross, wantAcross, wantAcross > 0.1 ? 2e-3 : 0.08);
    EXPECT_NEAR(got.xy * (wantAlong - wantAcross), c.xy * (wantAlong - wantAcross), 0.08);
    double sum = 0;
    for (auto& column : k.k)
      for (float v : column) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-6);
  }
}

// The optical centre's tile gets the identity; elsewhere the correction's variance along
// the difference's long axis makes up what the centre's PSF lacks of the tile's own.
TEST(RestoreCentre, CorrectionAndCentreMakeEachTilesPsf) {
  const Geometry g{400, 300, 0.8, 1.0, 2.6, ComaFieldCurvature};
  const auto engine = enginePlan(g, 200, 150);
  BlurPlan correction;
  restore::planCentreCorrection(*engine, 200, 150, correction);
  const restore::Covariance2 centre = restore::tileCovariance(*engine, 5, 5);
  const restore::Covariance2 atCentre = restore::tileCovariance(correction, 5, 5);
  EXPECT_NEAR(atCentre.xx + atCentre.yy, 0.0, 1e-9);
  int checked = 0;
  for (std::int32_t ty = 0; ty < TILE_COUNT; ++ty)
    for (std::int32_t tx = 0; tx < TILE_COUNT; ++tx) {
      const restore::Covariance2 want = restore::tileCovariance(*engine, tx, ty);
      const restore::Covariance2 d{want.xx - centre.xx, want.xy - centre.xy, want.yy - centre.yy};
      double along, across;
      axisVariances(d, d, along, across);
      if (!(along > 0.5 && across > -0.05)) continue;
      double gotAlong, gotAcross;
      axisVariances(d, restore::tileCovariance(correction, tx, ty), gotAlong, gotAcross);
      EXPECT_NEAR(gotAlong, along, 0.02 * along) << tx << "," << ty;
      EXPECT_NEAR(gotAcross, std::max(across, 0.0), 0.1 + 0.02 * along) << tx << "," << ty;
      ++checked;
    }
  EXPECT_GT(checked, 30);

  // The rest, the centre's PSF everywhere: every tile the centre's kernel.
  BlurPlan everywhere;
  restore::planCentreEverywhere(*engine, 200, 150, everywhere);
  EXPECT_EQ(everywhere.passes, engine->passes);
  for (std::int32_t ty = 0; ty < TILE_COUNT; ++ty)
    for (std::int32_t tx = 0; tx < TILE_COUNT; ++tx)
      EXPECT_EQ(std::memcmp(&everywhere.kernels[ty][tx], &engine->kernels[5][5], sizeof(TileKernel)), 0) << tx << "," << ty;
}

// What a correction holds: nothing where the PSF is the same across the field, the
// corners' excess where it grows towards them.
TEST(RestoreCentre, LargestVarianceOfACorrection) {
  for (const Geometry& g : {Geometry{400, 300, 0.8, 1.5, 1.5, TrackingError}, Geometry{400, 300, 0.8, 1.0, 2.6, ComaFieldCurvature}}) {
    const auto engine = enginePlan(g, 200, 150);
    BlurPlan correction;
    restore::planCentreCorrection(*engine, 200, 150, correction);
    double want = 0;
    const restore::Covariance2 centre = restore::tileCovariance(*engine, 5, 5);
    for (std::int32_t ty = 0; ty < TILE_COUNT; ++ty)
      for (std::int32_t tx = 0; tx < TILE_COUNT; ++tx) {
        const restore::Covariance2 c = restore::tileCovariance(*engine, tx, ty);
        const restore::Covariance2 d{c.xx - centre.xx, c.xy - centre.xy, c.yy - centre.yy};
        const double mean = (d.xx + d.yy) / 2, half = std::sqrt((d.xx - d.yy) * (d.xx - d.yy) / 4 + d.xy * d.xy);
        want = std::max(want, mean + half);
      }
    EXPECT_NEAR(restore::largestVariance(correction), want, 0.02 * want + 1e-6) << g.model;
    if (g.model == TrackingError) EXPECT_LT(restore::largestVariance(correction), 1e-6);
    else EXPECT_GT(restore::largestVariance(correction), 1.0);
  }
}

}  // namespace
