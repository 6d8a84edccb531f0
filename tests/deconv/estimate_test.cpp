// The PSF estimate as the dialog shows it when it opens.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "deconv_fixture.h"

namespace {

using EstimateTest = PluginTest;

struct Fields {
  std::string minor, majorCenter, majorCorner, centerX, centerY;
  bool comaChecked;
};

bool isNanText(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("nan") != std::string::npos;
}

class EstimateFixture : public EstimateTest {
 protected:
  // The fields as the dialog opens on the image; the dialog is then cancelled.
  Fields openOn(std::int32_t width, std::int32_t height, std::vector<float> pixels) {
    HostImage image = hostApp->addImage(width, height, std::move(pixels), "Stars");
    Fields fields{};
    activate(image, [&](HWND dialog) {
      fields = {headless::controlText(dialog, IDC_MINOR_RADIUS), headless::controlText(dialog, IDC_MAJOR_CENTER),
                headless::controlText(dialog, IDC_MAJOR_CORNER), headless::controlText(dialog, IDC_CENTRAL_X),
                headless::controlText(dialog, IDC_CENTRAL_Y),    headless::isChecked(dialog, IDC_COMA)};
    });
    return fields;
  }
};

TEST_F(EstimateFixture, SinglePixelStarsGiveTheNarrowestPsf) {
  startHost();
  // Half maximum lies halfway to the first zero sample on all eight walks.
  const Fields fields = openOn(200, 200, singlePixelStars(200, 200, 10.0f, 100.0f));
  EXPECT_EQ(fields.minor, "0.4");
  EXPECT_EQ(fields.majorCenter, "0.6");
  EXPECT_EQ(fields.majorCorner, "0.6");
  EXPECT_EQ(fields.centerX, " 100");
  EXPECT_EQ(fields.centerY, " 100");
  EXPECT_TRUE(fields.comaChecked);
  for (int k = 0; k < STAR_COUNT; ++k) {
    EXPECT_EQ(plugin.starTable.starX[k], (k % 10) * 20 + 10) << k;
    EXPECT_EQ(plugin.starTable.starY[k], (k / 10) * 20 + 10) << k;
  }
  EXPECT_NEAR(plugin.minorVariance, 0.5f * 0.5f / (2.0 * 0.6931471805599453), 1e-6);
  EXPECT_NEAR(plugin.majorRootAtCenter, 0.7750, 1e-4);
  EXPECT_NEAR(plugin.majorRootSlope, 0.0, 1e-6);
}

TEST_F(EstimateFixture, ZeroWeightsLeaveTheMajorRadiiUndefinedButNotTheMinor) {
  startHost();
  // The host image is 0 at every star, so no star has any weight in the fit.
  const Fields fields = openOn(200, 200, singlePixelStars(200, 200, -50.0f, 50.0f));
  EXPECT_EQ(fields.minor, "0.4");
  EXPECT_TRUE(isNanText(fields.majorCenter)) << fields.majorCenter;
  EXPECT_TRUE(isNanText(fields.majorCorner)) << fields.majorCorner;
}

TEST_F(EstimateFixture, CentreFieldsAreRightAlignedInFourCharacters) {
  startHost();
  const Fields fields = openOn(1001, 99, std::vector<float>(1001 * 99, 1.0f));
  EXPECT_EQ(fields.centerX, " 500");
  EXPECT_EQ(fields.centerY, "  49");
}

// A walk that stays at or above half maximum to the edge of the box crosses it at 8,
// the last sample; a half width that is not a number is passed over when the largest
// and smallest are chosen. Images this small pick no stars, so the entries stay where
// the test put them. Minor half width 8 reads as a radius of 8 / sqrt(2 ln 2) = 6.8.
TEST_F(EstimateFixture, UncrossedWalksAndUndefinedHalfWidths) {
  struct Case {
    const char* name;
    void (*paint)(std::vector<float>& pixels);
  } cases[] = {
      // Top-hat 0 everywhere: half maximum 0, no sample falls below it.
      {"flat image", [](std::vector<float>&) {}},
      // Infinite peak: every walk that meets a finite sample gives inf / inf; along the
      // line the walks never cross. With the x half width undefined and tried first,
      // a choice that keeps the first value would report no radius at all.
      {"vertical line of infinities", [](std::vector<float>& p) { for (int y = 0; y < 40; ++y) p[20 + y * 40] = INFINITY; }},
      {"horizontal line of infinities", [](std::vector<float>& p) { for (int x = 0; x < 40; ++x) p[x + 20 * 40] = INFINITY; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startHost();
    placeAllStarsAt(20, 20);
    std::vector<float> pixels(40 * 40, 5.0f);
    c.paint(pixels);
    EXPECT_EQ(openOn(40, 40, std::move(pixels)).minor, "6.8");
  }
}

// Entries picked on a larger image and not overwritten lie outside a smaller one: they
// are measured on clamped boxes (flat here, so their walks reach the box's edge) but
// have no brightness in this image and so no weight in the fit.
TEST_F(EstimateFixture, EntriesOutsideTheImageStayOutOfTheFit) {
  startHost();
  openOn(200, 200, singlePixelStars(200, 200, 10.0f, 100.0f));

  // The same stars where they fall inside a 100 x 100 image, which picks none itself.
  std::vector<float> small(100 * 100, 10.0f);
  int inside = 0;
  for (int k = 0; k < STAR_COUNT; ++k) {
    const std::int32_t x = plugin.starTable.starX[k];
    const std::int32_t y = plugin.starTable.starY[k];
    if (x < 100 && y < 100) {
      small[static_cast<std::size_t>(x + y * 100)] = 110.0f;
      ++inside;
    }
  }
  ASSERT_EQ(inside, 25);
  const Fields fields = openOn(100, 100, std::move(small));
  // Only the 25 single-pixel stars weigh in: intercept 0.775, slope 0.
  EXPECT_EQ(fields.majorCenter, "0.6");
  EXPECT_EQ(fields.majorCorner, "0.6");
  // The minor mean still takes all 100: (25 x 0.18 + 75 x 46.2) / 100.
  EXPECT_EQ(fields.minor, "5.9");
}

}  // namespace
