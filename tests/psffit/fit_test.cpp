#include <gtest/gtest.h>

#include <cmath>

#include "psffit/estimate.h"
#include "tests/psffit/synthetic.h"

namespace {

using psffit::Covariance;
using psffit::principalWidths;

struct FieldCase {
  const char* name;
  synthetic::Field field;
  std::optional<double> saturation;  // as the header or --saturation would give it
};

synthetic::Field offCentre() {
  synthetic::Field f;
  f.centerX = 40;  // a crop from the upper left of a larger frame
  f.centerY = 60;
  return f;
}

synthetic::Field clipped(double level) {
  synthetic::Field f;
  f.clip = level;
  return f;
}

class FitRecovers : public testing::TestWithParam<FieldCase> {};

// A frame whose response rolls off softly below saturation (sky + S tanh(signal / S)):
// the brighter stars come out wider, and a PSF fitted to them all is too wide for the
// faint ones. The same field linear, or rolled off
// mildly (S twice the brightest peak), passes.
TEST(FitRefuses, WidthsThatGrowWithBrightness) {
  struct Case {
    double rollOff;  // S, 0 for a linear frame
    bool trusted;
  };
  for (const Case& c : {Case{0, true}, Case{16000, true}, Case{2000, false}, Case{1500, false}}) {
    SCOPED_TRACE("S = " + std::to_string(c.rollOff));
    synthetic::Field f;
    f.width = f.height = 1024;
    f.centerX = f.centerY = 512;
    f.halfDiagonal = 724;
    f.spacing = 36;
    std::vector<float> pixels = synthetic::makeField(f);
    if (c.rollOff > 0)
      for (float& v : pixels) v = static_cast<float>(f.sky + c.rollOff * std::tanh((v - f.sky) / c.rollOff));
    const psffit::PsfEstimate e = psffit::measurePsf({pixels.data(), f.width, f.height}, psffit::Model::Coma);
    ASSERT_TRUE(e.fit.ok) << e.fit.failure;
    std::string all;
    for (const std::string& why : e.failed) all += why + "; ";
    EXPECT_EQ(e.trusted(), c.trusted) << all;
    if (!c.trusted) {
      EXPECT_NE(all.find("grow with their brightness"), std::string::npos) << all;
    }
  }
}

// At the true stars the PSF the engine applies for the fitted fields has the true widths
// along and across within 10 %, and its long axis within 10 degrees. The engine widens
// its kernels less near the axes than elsewhere, so no fields match every star; a few
// may miss.
TEST_P(FitRecovers, EnginePsfMatchesTheTruePsfAtTheStars) {
  const FieldCase& c = GetParam();
  std::vector<synthetic::Truth> truth;
  const std::vector<float> pixels = synthetic::makeField(c.field, &truth);
  psffit::StarOptions options;
  options.saturation = c.saturation;
  const psffit::PsfEstimate e =
      psffit::measurePsf({pixels.data(), c.field.width, c.field.height}, psffit::Model::Coma, options);
  ASSERT_TRUE(e.fit.ok) << e.fit.failure;
  EXPECT_TRUE(e.trusted()) << (e.failed.empty() ? "" : e.failed[0]);
  for (const psffit::Star& s : e.search.stars) {
    if (s.used()) {
      ASSERT_LT(s.peak + s.sky, c.field.clip > 0 ? c.field.clip : 1e30) << "a clipped star was used";
    }
  }

  psffit::EnginePsf engine(c.field.width, c.field.height, psffit::Model::Coma);
  std::vector<double> xs, ys;
  for (const auto& t : truth) {
    xs.push_back(t.x);
    ys.push_back(t.y);
  }
  const std::vector<Covariance> applied = engine.covariances(e.fit.fields, xs, ys);
  int within = 0, elongated = 0;
  for (std::size_t n = 0; n < truth.size(); ++n) {
    const auto want = principalWidths(truth[n].c), got = principalWidths(applied[n]);
    if (std::fabs(got.major / want.major - 1) <= 0.10 && std::fabs(got.minor / want.minor - 1) <= 0.10) ++within;
    EXPECT_NEAR(got.minor / want.minor, 1, 0.3) << c.name << " at " << xs[n] << ", " << ys[n];
    if (want.major > 1.3 * want.minor) {
      ++elongated;
      double turn = std::fabs(got.angle - want.angle);
      turn = std::min(turn, M_PI - turn);
      EXPECT_LT(turn * 180 / M_PI, 10) << c.name << " at " << xs[n] << ", " << ys[n];
    }
  }
  EXPECT_GE(within, 0.75 * truth.size()) << c.name;
  EXPECT_GT(elongated, 10);
}

INSTANTIATE_TEST_SUITE_P(Fields, FitRecovers,
                         testing::Values(FieldCase{"centred", synthetic::Field{}, std::nullopt},
                                         FieldCase{"off_centre", offCentre(), std::nullopt},
                                         FieldCase{"clipped_flat", clipped(4000), std::nullopt},
                                         FieldCase{"clipped_keyword", clipped(4000), 4000.0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
