#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "base/plugin_state.h"
#include "psf/blur.h"
#include "psf/params.h"
#include "psffit/engine_psf.h"

namespace {

using psffit::Covariance;
using psffit::EnginePsf;
using psffit::FieldValues;
using psffit::Model;

// Central second moments of a plane, around its centroid.
Covariance planeMoments(const std::vector<float>& v, int width) {
  double s = 0, mx = 0, my = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double x = static_cast<double>(i % width), y = static_cast<double>(i / width);
    s += v[i];
    mx += v[i] * x;
    my += v[i] * y;
  }
  mx /= s;
  my /= s;
  Covariance c;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double dx = static_cast<double>(i % width) - mx, dy = static_cast<double>(i / width) - my;
    c.xx += v[i] * dx * dx;
    c.xy += v[i] * dx * dy;
    c.yy += v[i] * dy * dy;
  }
  return {c.xx / s, c.xy / s, c.yy / s};
}

struct Case {
  const char* name;
  Model model;
  FieldValues fields;
  int x, y;  // inside a tile, far enough from its borders that one kernel covers the PSF
};

class EngineMoments : public testing::TestWithParam<Case> {};

// The covariance read off the tile kernel, times the passes, is the covariance of the
// engine's own blur of a delta: the shortcut the fit relies on.
TEST_P(EngineMoments, KernelMomentsAreThoseOfTheBlurredDelta) {
  const Case& c = GetParam();
  const int width = 400, height = 400;
  EnginePsf engine(width, height, c.model);
  const Covariance fromKernel = engine.covariances(c.fields, {double(c.x)}, {double(c.y)})[0];
  const std::vector<float> blurred = engine.blurDelta(c.fields, c.x, c.y);
  ASSERT_EQ(blurred.size(), std::size_t(width) * height);
  const Covariance applied = planeMoments(blurred, width);
  const double scale = (applied.xx + applied.yy) / 2;
  EXPECT_NEAR(fromKernel.xx, applied.xx, 1e-3 * scale) << c.name;
  EXPECT_NEAR(fromKernel.xy, applied.xy, 1e-3 * scale) << c.name;
  EXPECT_NEAR(fromKernel.yy, applied.yy, 1e-3 * scale) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Fields, EngineMoments,
    testing::Values(Case{"coma_one_pass_diagonal", Model::Coma, {0.8, 1.0, 1.3, 200, 200}, 300, 300},
                    Case{"coma_passes_off_axis", Model::Coma, {1.2, 1.5, 3.5, 200, 200}, 340, 260},
                    Case{"coma_centre_elsewhere", Model::Coma, {0.7, 1.1, 2.6, 40, 60}, 180, 100},
                    Case{"tracking_passes", Model::Tracking, {1.0, 2.5, 2.5, 200, 200}, 100, 300}),
    [](const auto& info) { return std::string(info.param.name); });

// The engine widens its rotated kernels: the minor radius typed is not the width it
// draws across, and the difference grows with the passes.
TEST(EngineMoments, RotatedKernelsComeOutWiderAcrossThanTyped) {
  EnginePsf engine(400, 400, Model::Coma);
  const FieldValues f{1.0, 2.6, 2.6, 200, 200};
  const Covariance c = engine.covariances(f, {330}, {330})[0];  // 45 degrees
  EXPECT_GT(psffit::principalWidths(c).minor, 1.15);
  EXPECT_GT(engine.passes(f), 1);
}

struct GainCase {
  const char* name;
  int width, height;
  Model model;
  FieldValues fields;
  bool measured;  // beyond what the tile kernels alone bound
};

class EngineGain : public testing::TestWithParam<GainCase> {};

// The gain is that of the plug-in's own blur of a plane of ones. Ones times 2^-100 keep
// the plug-in's floats in range here, and a power of two scales them exactly, so a
// measured gain is that of the same floats (1e-9 is far below a float's last bit); bounds
// must hold the plane.
TEST_P(EngineGain, IsThatOfThePluginsBlurOfOnes) {
  const GainCase& c = GetParam();
  EnginePsf engine(c.width, c.height, c.model);
  const EnginePsf::Gain gain = engine.gain(c.fields);
  ASSERT_EQ(gain.measured, c.measured);

  plugin.width = c.width;
  plugin.height = c.height;
  plugin.psfModel = c.model == Model::Tracking ? TrackingError : ComaFieldCurvature;
  const int down = 100;
  std::vector<float> ones(std::size_t(c.width) * c.height, std::ldexp(1.0f, -down)), blurred(ones.size());
  const PsfParams params = psfParamsFromFields(
      float(c.fields.minorRadius), float(c.fields.majorCenter), float(c.fields.majorCorner),
      std::int32_t(c.fields.centerX), std::int32_t(c.fields.centerY), halfDiagonalOf(c.width, c.height));
  ASSERT_TRUE(blurWithPsf(ones.data(), blurred.data(), params));
  float top = 0, bottom = INFINITY;
  for (const float v : blurred) {
    top = std::max(top, std::fabs(v));
    bottom = std::min(bottom, std::fabs(v));
  }
  const double largest = std::log2(double(top)) + down, smallest = std::log2(double(bottom)) + down;
  if (c.measured) {
    EXPECT_NEAR(gain.largest, largest, 1e-9);
    EXPECT_NEAR(gain.smallest, smallest, 1e-9);
  } else {
    EXPECT_GE(gain.largest, largest);
    EXPECT_LE(gain.smallest, smallest);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fields, EngineGain,
    testing::Values(
        // An ordinary PSF: one pass of kernels summing to about 1.
        GainCase{"ordinary_bounded", 100, 96, Model::Coma, {0.9, 1.0, 1.4, 50, 48}, false},
        // Minor far above major: 801 passes of kernels gaining up to 9 % each, measured
        // in batches brought back to 1 (the plug-in's own stays below 2^128).
        GainCase{"minor_far_above_major", 100, 96, Model::Coma, {40, 1, 2, 50, 48}, true},
        // A centre far outside: kernels drawn beyond their anchors, with negative taps.
        GainCase{"centre_far_outside", 256, 256, Model::Coma, {1, 1, 4, 3000, 3000}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
