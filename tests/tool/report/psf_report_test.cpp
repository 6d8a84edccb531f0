// What --estimate says of the PSF's width: the stars' FWHM and the engine's PSF's, in
// pixels and, with a plate scale in the header, arcseconds.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "psffit/estimate.h"
#include "starfield/starfield.h"
#include "tool/job/psf_choice.h"
#include "tool/report/psf_report.h"

namespace {

// Round stars of sigma 1.2 everywhere: their FWHM is 2.83 pixels, and the fit's PSF at
// them must be as wide, though its minor radius (the engine's kernel sigma) is smaller.
TEST(PsfReportTest, TheFwhmIsTheStarsWidthNotTheKernelSigma) {
  StarFieldOptions o;
  o.width = 256;
  o.height = 256;
  o.starCount = 150;
  o.minorSigma = o.majorSigmaCenter = o.majorSigmaCorner = 1.2f;
  const std::vector<float> field = makeStarField(o);
  cli::PlaneOutcome plane;
  plane.fit = std::make_shared<const psffit::PsfEstimate>(
      psffit::measurePsf({field.data(), o.width, o.height}, psffit::Model::Coma));
  ASSERT_TRUE(plane.fit->trusted());
  const cli::FwhmSummary f = cli::fwhmOf(plane);
  const double truth = 2.3548200450309493 * 1.2;
  EXPECT_NEAR(f.stars, truth, 0.05 * truth);
  EXPECT_NEAR(f.fit, f.stars, 0.10 * f.stars);
  EXPECT_LT(plane.fit->fit.fields.minorRadius, 1.2) << "the kernel sigma is below the star's own";
  EXPECT_TRUE(std::isnan(f.given));
  const std::string text = cli::psfFitText(plane, 2.0);
  EXPECT_NE(text.find("stars' FWHM (median)"), std::string::npos) << text;
  EXPECT_NE(text.find("\""), std::string::npos) << "arcseconds shown with a plate scale: " << text;
}

TEST(PsfReportTest, ThePlateScaleComesFromTheCdMatrixOrCdelt) {
  struct Case {
    std::vector<std::string> cards;
    double arcsec;  // 0: none
  };
  const Case cases[] = {
      {{"CD1_1   = -2.777777777777778E-04", "CD1_2   = 0.0", "CD2_1   = 0.0", "CD2_2   = 2.777777777777778E-04"}, 1.0},
      {{"CDELT1  = -0.0005", "CDELT2  = 0.0005"}, 1.8},
      // The CD matrix rules where both are given; a rotated one keeps its scale.
      {{"CDELT1  = 1.0", "CDELT2  = 1.0", "CD1_1   = 0.0", "CD1_2   = -0.0005", "CD2_1   = 0.0005", "CD2_2   = 0.0"},
       1.8},
      {{"CDELT1  = 0.0005"}, 0},
      {{"OBJECT  = 'CDELT1'"}, 0},
      {{}, 0},
  };
  for (const Case& c : cases) {
    const std::optional<double> scale = cli::plateScaleFromHeader(c.cards);
    if (c.arcsec == 0) {
      EXPECT_FALSE(scale) << c.cards.size();
    } else {
      ASSERT_TRUE(scale) << c.cards[0];
      EXPECT_NEAR(*scale, c.arcsec, 1e-9) << c.cards[0];
    }
  }
}

}  // namespace
