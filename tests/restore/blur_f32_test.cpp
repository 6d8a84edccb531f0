// The float32 blur: every fast form equals the plain loops bit for bit, the adjoint is the
// forward's transpose, and the PSF it applies has the engine's second moments at every tile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/fast_path.h"
#include "psf/blur_plan.h"
#include "psf/params.h"
#include "psffit/engine_psf.h"
#include "restore/blur_f32.h"
#include "restore/centre_plan.h"
#include "starfield/xorshift.h"

namespace {

using restore::BlurF32;
using restore::BlurF32Isa;
using restore::Moments;

struct Field {
  const char* name;
  std::int32_t width, height;
  PsfModel model;
  float minorRadius, majorCenter, majorCorner;
  std::int32_t centerX, centerY;
};

PsfParams paramsOf(const Field& f) {
  return psfParamsFromFields(f.minorRadius, f.majorCenter, f.majorCorner, f.centerX, f.centerY,
                             halfDiagonalOf(f.width, f.height));
}

std::unique_ptr<BlurF32> blurOf(const Field& f) {
  auto blur = BlurF32::create(paramsOf(f), f.width, f.height, f.model);
  EXPECT_NE(blur, nullptr) << f.name;
  return blur;
}

std::vector<float> randomPlane(std::int32_t width, std::int32_t height, std::uint32_t seed) {
  Xorshift32 random{seed * 2654435761u + 1u};
  std::vector<float> plane(static_cast<std::size_t>(width) * height);
  // Both signs and a wide range, so that a changed order of additions shows.
  for (float& v : plane) {
    const float u = static_cast<float>(random.next() >> 8) * (1.0f / 16777216.0f);
    const float e = static_cast<float>(random.next() >> 8) * (1.0f / 16777216.0f);
    v = (u - 0.3f) * std::exp2(12.0f * e);
  }
  return plane;
}

std::size_t firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return i;
  return a.size();
}

std::vector<BlurF32Isa> fastIsas() {
  std::vector<BlurF32Isa> isas;
  for (BlurF32Isa isa : {BlurF32Isa::Scalar, BlurF32Isa::Avx2, BlurF32Isa::Avx512}) {
    restore::setBlurF32Isa(isa);
    if (restore::blurF32Isa() == isa) isas.push_back(isa);
  }
  restore::setBlurF32Isa(BlurF32Isa::Auto);
  return isas;
}

// Sizes below one tile a side (all pixels in the remainder tile), below a vector, tiles of
// 2 and 9 pixels with their remainders, odd sizes, shear both ways (optical centre left and
// right), wide PSFs whose taps reach over several tiles and past both edges, and rows
// longer than four vectors.
const Field FIELDS[] = {
    {"tiny_7x5", 7, 5, ComaFieldCurvature, 1.0f, 2.0f, 3.0f, 3, 2},
    {"one_column_1x40", 1, 40, TrackingError, 1.0f, 2.0f, 3.0f, 0, 20},
    {"one_row_53x1", 53, 1, ComaFieldCurvature, 1.0f, 2.0f, 3.0f, 26, 0},
    {"tile2_23x29", 23, 29, ComaFieldCurvature, 1.2f, 1.5f, 3.5f, 11, 14},
    {"tile9_97x95", 97, 95, ComaFieldCurvature, 1.5f, 2.0f, 3.0f, 48, 47},
    {"tracking_131x77", 131, 77, TrackingError, 1.0f, 2.5f, 2.5f, 65, 38},
    {"centre_off_image_150x90", 150, 90, ComaFieldCurvature, 1.0f, 1.5f, 4.0f, -40, 200},
    {"wide_psf_61x67", 61, 67, ComaFieldCurvature, 2.5f, 3.0f, 6.0f, 30, 33},
    {"long_rows_613x41", 613, 41, ComaFieldCurvature, 1.2f, 1.8f, 3.2f, 306, 20},
    {"small_radii_205x103", 205, 103, ComaFieldCurvature, 0.4f, 0.5f, 0.9f, 100, 50},
};

class FastBlurF32 : public ::testing::TestWithParam<Field> {};

TEST_P(FastBlurF32, EqualsThePlainLoopsBitForBit) {
  const Field& f = GetParam();
  const auto blur = blurOf(f);
  ASSERT_NE(blur, nullptr);
  const std::vector<float> in = randomPlane(f.width, f.height, f.width * 31u + f.height);
  const std::size_t n = in.size();
  // Each pass forward and transposed, and the whole blur both ways.
  struct Step {
    std::string name;
    int pass;  // -1: the whole blur
    bool adjoint;
  };
  const Step steps[] = {{"x pass", 0, false}, {"line pass", 1, false},   {"x pass adjoint", 0, true},
                        {"line pass adjoint", 1, true}, {"blur", -1, false}, {"blur adjoint", -1, true}};
  auto run = [&](const Step& s, std::vector<float>& out) {
    if (s.pass >= 0) return restore::runPass(blur->plan(), s.pass, s.adjoint, in.data(), out.data());
    return s.adjoint ? blur->adjoint(in.data(), out.data()) : blur->forward(in.data(), out.data());
  };
  const float sentinel = -777.0f;
  for (const Step& s : steps) {
    restore::setBlurF32Isa(BlurF32Isa::Reference);
    std::vector<float> expected(n + 16, sentinel);
    ASSERT_TRUE(run(s, expected));
    for (BlurF32Isa isa : fastIsas()) {
      for (std::int32_t threads : {1, 2, 7}) {
        SCOPED_TRACE(s.name + ", " + restore::blurF32IsaName(isa) + ", " + std::to_string(threads) + " threads");
        restore::setBlurF32Isa(isa);
        setComputeThreads(threads);
        std::vector<float> got(n + 16, sentinel);
        ASSERT_TRUE(run(s, got));
        EXPECT_EQ(0, std::memcmp(expected.data(), got.data(), got.size() * sizeof(float)))
            << "first difference at " << firstDifference(expected, got);
      }
    }
  }
  restore::setBlurF32Isa(BlurF32Isa::Auto);
  setComputeThreads(0);
}

INSTANTIATE_TEST_SUITE_P(Table, FastBlurF32, ::testing::ValuesIn(FIELDS),
                         [](const ::testing::TestParamInfo<Field>& info) { return std::string(info.param.name); });

// The transpose blur written over its input gives the plain transpose's bits: the planes
// of the table (shorter than one stripe of rows), and tall ones of several stripes, the
// last one short, whose line pass reaches a few rows, over a hundred, and past the
// stripe's usual height (the stripe then grows to the reach).
TEST(BlurF32Adjoint, InPlaceEqualsThePlainTransposeBitForBit) {
  std::vector<Field> fields(std::begin(FIELDS), std::end(FIELDS));
  fields.push_back({"tall_90x517", 90, 517, ComaFieldCurvature, 1.2f, 1.8f, 3.2f, 45, 258});
  fields.push_back({"tall_long_reach_37x700", 37, 700, ComaFieldCurvature, 1.0f, 2.0f, 60.0f, 18, 350});
  fields.push_back({"tall_longer_reach_23x1100", 23, 1100, ComaFieldCurvature, 1.0f, 2.0f, 130.0f, 11, 550});
  for (const Field& f : fields) {
    const auto blur = blurOf(f);
    ASSERT_NE(blur, nullptr);
    const std::vector<float> in = randomPlane(f.width, f.height, f.width * 17u + f.height);
    restore::setBlurF32Isa(BlurF32Isa::Reference);
    std::vector<float> expected(in.size());
    ASSERT_TRUE(blur->adjoint(in.data(), expected.data()));
    std::vector<BlurF32Isa> isas = fastIsas();
    isas.push_back(BlurF32Isa::Reference);
    for (BlurF32Isa isa : isas)
      for (std::int32_t threads : {1, 3, 8}) {
        SCOPED_TRACE(std::string(f.name) + ", " + restore::blurF32IsaName(isa) + ", " + std::to_string(threads) +
                     " threads, reach " + std::to_string(blur->plan().marginY[1]));
        restore::setBlurF32Isa(isa);
        setComputeThreads(threads);
        std::vector<float> got = in;
        ASSERT_TRUE(blur->adjointInPlace(got.data()));
        EXPECT_EQ(0, std::memcmp(expected.data(), got.data(), got.size() * sizeof(float)))
            << "first difference at " << firstDifference(expected, got);
      }
  }
  restore::setBlurF32Isa(BlurF32Isa::Auto);
  setComputeThreads(0);
}

// H^T is H's transpose entry by entry: column j of H is the blur of a delta at j, row j of
// H^T the adjoint of one. Small planes with tiles of 2 and 3 pixels, so that nearly every
// pixel is near a tile border or an edge, where a wrong fold or tile would show.
TEST(BlurF32Adjoint, IsTheTransposeOfTheForwardBlur) {
  const Field cases[] = {
      {"coma_23x19", 23, 19, ComaFieldCurvature, 1.2f, 1.5f, 3.0f, 5, 16},
      {"tracking_17x31", 17, 31, TrackingError, 0.8f, 2.0f, 3.0f, 8, 15},
      {"wide_12x9", 12, 9, ComaFieldCurvature, 1.5f, 2.0f, 4.0f, 11, 0},
  };
  for (const Field& f : cases) {
    SCOPED_TRACE(f.name);
    const auto blur = blurOf(f);
    ASSERT_NE(blur, nullptr);
    const std::size_t n = static_cast<std::size_t>(f.width) * f.height;
    std::vector<float> forward(n * n), adjoint(n * n), delta(n, 0.0f);
    for (std::size_t j = 0; j < n; ++j) {
      delta[j] = 1.0f;
      ASSERT_TRUE(blur->forward(delta.data(), forward.data() + j * n));  // column j of H
      ASSERT_TRUE(blur->adjoint(delta.data(), adjoint.data() + j * n));  // column j of H^T
      delta[j] = 0.0f;
    }
    double worst = 0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j)
        worst = std::max(worst, std::fabs(static_cast<double>(forward[j * n + i]) - adjoint[i * n + j]));
    EXPECT_LT(worst, 2e-7);
    // Every row of H sums to 1: the blur keeps a flat sky flat.
    for (std::size_t i = 0; i < n; ++i) {
      double sum = 0;
      for (std::size_t j = 0; j < n; ++j) sum += forward[j * n + i];
      ASSERT_NEAR(sum, 1.0, 1e-5) << "row " << i;
    }
  }
}

// The largest relative difference of the variances along any direction.
double directionalDifference(const Moments& got, const psffit::Covariance& want) {
  double worst = 0;
  for (int a = 0; a < 180; ++a) {
    const double ux = std::cos(a * M_PI / 180), uy = std::sin(a * M_PI / 180);
    const double g = got.xx * ux * ux + 2 * got.xy * ux * uy + got.yy * uy * uy;
    const double w = want.xx * ux * ux + 2 * want.xy * ux * uy + want.yy * uy * uy;
    worst = std::max(worst, std::fabs(g - w) / w);
  }
  return worst;
}

// Fields a tool fits to real frames: coma about the centre and off it, tracking, and radii
// from below a pixel (where the split between columns alone is most of the width) to wide.
const Field MOMENT_FIELDS[] = {
    {"coma_centred", 1000, 800, ComaFieldCurvature, 1.2f, 1.5f, 3.0f, 500, 400},
    {"coma_off_centre", 1000, 800, ComaFieldCurvature, 1.0f, 1.2f, 3.5f, 120, 690},
    {"coma_small", 1003, 797, ComaFieldCurvature, 0.5f, 0.6f, 1.0f, 480, 410},
    {"coma_wide", 1007, 1001, ComaFieldCurvature, 2.0f, 3.0f, 5.0f, 503, 500},
    {"tracking", 1000, 800, TrackingError, 1.0f, 2.5f, 2.5f, 500, 400},
};

class BlurF32Moments : public ::testing::TestWithParam<Field> {};

// At every tile: the moments the plan gives within 2 % of the engine's along every
// direction (measured by the fit's own reading of the engine's kernels); and the moments of
// the blur of a delta at the tile's centre those of the plan.
TEST_P(BlurF32Moments, MatchTheEnginesAtEveryTile) {
  const Field& f = GetParam();
  const auto blur = blurOf(f);
  ASSERT_NE(blur, nullptr);
  const restore::BlurF32Plan& plan = blur->plan();
  psffit::EnginePsf engine(f.width, f.height,
                           f.model == TrackingError ? psffit::Model::Tracking : psffit::Model::Coma);
  psffit::FieldValues fields;
  fields.minorRadius = f.minorRadius;
  fields.majorCenter = f.majorCenter;
  fields.majorCorner = f.majorCorner;
  fields.centerX = f.centerX;
  fields.centerY = f.centerY;

  std::vector<float> delta(static_cast<std::size_t>(f.width) * f.height, 0.0f), out(delta.size());
  struct Probe {
    std::int32_t tx, ty, x, y;
  };
  std::vector<Probe> probes;
  double worst = 0;
  for (std::int32_t ty = 0; ty < TILE_COUNT; ++ty) {
    for (std::int32_t tx = 0; tx < TILE_COUNT; ++tx) {
      const TileRect& r = plan.tiles[ty][tx];
      if (r.x0 >= r.x1 || r.y0 >= r.y1) continue;
      const std::int32_t x = (r.x0 + r.x1) / 2, y = (r.y0 + r.y1) / 2;
      const psffit::Covariance want = engine.covariances(fields, {double(x)}, {double(y)})[0];
      const double d = directionalDifference(plan.applied[ty][tx], want);
      worst = std::max(worst, d);
      EXPECT_LT(d, 0.02) << "tile " << tx << ", " << ty;
      // Tiles wide enough for the whole PSF around their centre.
      const restore::Taps& along = plan.pass[0][ty][tx];
      const restore::Taps& line = plan.pass[1][ty][tx];
      const std::int32_t reachX = std::max(along.dxMax, -along.dxMin) + std::max(line.dxMax, -line.dxMin);
      const std::int32_t reachY = std::max(line.dyMax, -line.dyMin);
      if (std::min(x - r.x0, r.x1 - 1 - x) > reachX && std::min(y - r.y0, r.y1 - 1 - y) > reachY) {
        delta[static_cast<std::size_t>(y) * f.width + x] = 1.0f;
        probes.push_back({tx, ty, x, y});
      }
    }
  }
  ASSERT_GE(probes.size(), 64u);
  ASSERT_TRUE(blur->forward(delta.data(), out.data()));
  for (const Probe& p : probes) {
    const TileRect& r = plan.tiles[p.ty][p.tx];
    double s = 0, mx = 0, my = 0, xx = 0, xy = 0, yy = 0;
    for (std::int32_t y = r.y0; y < r.y1; ++y)
      for (std::int32_t x = r.x0; x < r.x1; ++x) {
        const double v = out[static_cast<std::size_t>(y) * f.width + x];
        s += v;
        mx += v * (x - p.x);
        my += v * (y - p.y);
        xx += v * (x - p.x) * (x - p.x);
        xy += v * (x - p.x) * (y - p.y);
        yy += v * (y - p.y) * (y - p.y);
      }
    mx /= s;
    my /= s;
    const Moments& a = plan.applied[p.ty][p.tx];
    EXPECT_NEAR(s, 1.0, 1e-5);
    EXPECT_NEAR(mx, 0.0, 1e-5);
    EXPECT_NEAR(my, 0.0, 1e-5);
    const double scale = a.xx + a.yy;
    EXPECT_NEAR(xx / s - mx * mx, a.xx, 1e-4 * scale) << "tile " << p.tx << ", " << p.ty;
    EXPECT_NEAR(xy / s - mx * my, a.xy, 1e-4 * scale) << "tile " << p.tx << ", " << p.ty;
    EXPECT_NEAR(yy / s - my * my, a.yy, 1e-4 * scale) << "tile " << p.tx << ", " << p.ty;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.2e", worst);
  RecordProperty("worst_directional_difference", text);
}

INSTANTIATE_TEST_SUITE_P(Fields, BlurF32Moments, ::testing::ValuesIn(MOMENT_FIELDS),
                         [](const ::testing::TestParamInfo<Field>& info) { return std::string(info.param.name); });

// Any plan of tile kernels: the correction that leaves the stars like the optical
// centre's has kernels near the identity at the centre and Gaussians of the difference
// elsewhere, many of them thin. The float32 blur has each tile's covariance, but for what
// its split between two columns spreads a line by itself: along x, at most a quarter of a
// pixel squared (about a sixth on average), where the covariance across is thinner than
// that.
TEST(BlurF32Moments, FollowACorrectionPlan) {
  const Field f{"correction", 405, 303, ComaFieldCurvature, 1.2f, 1.5f, 3.5f, 200, 150};
  static BlurPlan engine, correction;
  planBlur(paramsOf(f), f.width, f.height, f.model, engine);
  restore::planCentreCorrection(engine, f.centerX, f.centerY, correction);
  const auto blur = BlurF32::create(correction);
  ASSERT_NE(blur, nullptr);
  double worst = 0;
  for (std::int32_t ty = 0; ty < TILE_COUNT; ++ty)
    for (std::int32_t tx = 0; tx < TILE_COUNT; ++tx) {
      const restore::Covariance2 want = restore::tileCovariance(correction, tx, ty);
      const Moments& got = blur->plan().applied[ty][tx];
      for (int a = 0; a < 180; ++a) {
        const double ux = std::cos(a * M_PI / 180), uy = std::sin(a * M_PI / 180);
        const double g = got.xx * ux * ux + 2 * got.xy * ux * uy + got.yy * uy * uy;
        const double w = want.xx * ux * ux + 2 * want.xy * ux * uy + want.yy * uy * uy;
        worst = std::max(worst, std::fabs(g - w));
        ASSERT_LE(std::fabs(g - w), 0.02 * w + 0.25 * ux * ux + 1e-6) << "tile " << tx << ", " << ty << ", " << a << " degrees";
      }
    }
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", worst);
  RecordProperty("worst_variance_difference", text);
}

// The plain loops stand in wherever the engine's are asked for.
TEST(BlurF32Switches, TheEnginesReferenceSwitchForcesThePlainLoops) {
  setComputePath(ComputePath::Reference);
  EXPECT_EQ(restore::blurF32Isa(), BlurF32Isa::Reference);
  EXPECT_EQ(restore::describeBlurF32(), "reference, 1 thread");
  setComputePath(ComputePath::Fast);
  EXPECT_NE(restore::blurF32Isa(), BlurF32Isa::Reference);
}

}  // namespace
