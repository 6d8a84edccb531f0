// Hostile input through the plug-in as a host and a user reach it: odd image sizes,
// pixels that are not ordinary numbers, a star table left by a larger image, and field
// texts that are not numbers or are out of any sensible range. Every row must end
// without a crash or an access out of bounds (the sanitizer build runs these too), with
// the host's image unchanged, and either run to the end or be refused with a message
// that leaves the dialog open.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "plugin/shell.h"
#include "tests/plugin/plugin_fixture.h"
#include "starfield/starfield.h"

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

class FaultTest : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    // As freshly loaded: no stars from another test's image.
    plugin.starTable = {};
    startHost();
  }

  HostImage addImage(std::int32_t width, std::int32_t height, std::vector<float> pixels) {
    source = pixels;
    return hostApp->addImage(width, height, std::move(pixels), "Hostile");
  }

  // The host's image is only ever read.
  void expectSourceUnchanged(HostImage image) {
    const std::vector<float>& now = hostApp->window(image).pixels;
    ASSERT_EQ(now.size(), source.size());
    EXPECT_EQ(std::memcmp(now.data(), source.data(), source.size() * sizeof(float)), 0);
  }

  host::Window& resultWindow() { return hostApp->window(hostApp->createdWindows().at(0)); }

  std::vector<float> source;
};

std::vector<float> filled(std::int32_t width, std::int32_t height, float value) {
  return std::vector<float>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), value);
}

std::vector<float> starField(std::int32_t width, std::int32_t height) {
  StarFieldOptions options;
  options.width = width;
  options.height = height;
  return makeStarField(options);
}

// --- Images -------------------------------------------------------------------------

struct ImageCase {
  const char* name;
  std::int32_t width, height;
  std::vector<float> (*pixels)(std::int32_t width, std::int32_t height);
  bool finiteResult;    // every result pixel is a number (otherwise not looked at)
  bool nanMajorFields;  // the fit has no solution: the major fields show NaN text
};

using ImageFaultTest = FaultTest;

// Sizes where the grid of cells, tiles or noise samples degenerates (1 x 1; below the
// 16 pixels of a noise sample; a 169-pixel side that picks no star; tile widths 9 and
// 10 whose last tile centre lands on and beyond the edge), and values the arithmetic
// does not expect. The user presses Show PSF and runs one iteration with the estimate.
TEST_F(ImageFaultTest, EveryImageRunsToTheEndAndStaysUnchanged) {
  const ImageCase cases[] = {
      // One pixel, at the one distance from the centre: the fit has no solution.
      {"1x1", 1, 1, [](std::int32_t w, std::int32_t h) { return filled(w, h, 7.0f); }, true, true},
      {"15x15", 15, 15, starField, true, false},
      // No cell is searched, so the 100 entries stay at (0, 0) and the fit is solved
      // only up to rounding: its radius at the centre (50.9) is five times the one at
      // the corner, the tiles near the centre get kernels far beyond their anchors, and
      // their extrapolation grows without bound. The values are lost; the run still
      // ends normally.
      {"169x400", 169, 400, starField, false, false},
      {"95x95", 95, 95, starField, true, false},
      {"105x105", 105, 105, starField, true, false},
      // Every weight is 0.
      {"all zero", 180, 180, [](std::int32_t w, std::int32_t h) { return filled(w, h, 0.0f); }, true, true},
      {"all negative", 180, 180,
       [](std::int32_t w, std::int32_t h) {
         std::vector<float> p = starField(w, h);
         for (float& v : p) v = -v;
         return p;
       },
       true, false},
      {"constant", 180, 180, [](std::int32_t w, std::int32_t h) { return filled(w, h, 1234.5f); }, true, false},
      // Blank pixels spread through every blur; only the end of the run is promised.
      {"NaN pixels", 180, 180,
       [](std::int32_t w, std::int32_t h) {
         std::vector<float> p = starField(w, h);
         for (std::size_t i = 0; i < p.size(); i += 97) p[i] = NaN;
         return p;
       },
       false, false},
      {"all NaN", 180, 180, [](std::int32_t w, std::int32_t h) { return filled(w, h, NaN); }, false, true},
      {"infinite pixels", 180, 180,
       [](std::int32_t w, std::int32_t h) {
         std::vector<float> p = starField(w, h);
         for (std::size_t i = 0; i < p.size(); i += 89) p[i] = (i % 2) ? Inf : -Inf;
         return p;
       },
       false, false},
  };
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const HostImage image = addImage(c.width, c.height, c.pixels(c.width, c.height));
    std::string majorCenter;
    const std::int32_t status = activate(image, [&](HWND dialog) {
      majorCenter = headless::controlText(dialog, IDC_MAJOR_CENTER);
      headless::typeText(dialog, IDC_ITERATIONS, "1");
      EXPECT_TRUE(headless::click(dialog, IDC_SHOW_PSF));
      EXPECT_TRUE(headless::pressEnter(dialog));
    });
    EXPECT_EQ(status, IDOK);
    EXPECT_TRUE(boxes.empty()) << boxes[0].text;
    expectSourceUnchanged(image);
    EXPECT_EQ(majorCenter.find("NAN") != std::string::npos, c.nanMajorFields) << majorCenter;

    host::Window& result = resultWindow();
    EXPECT_EQ(result.title, "Hostile Deconvolved (  1 Iters)");
    ASSERT_EQ(result.pixels.size(), source.size());
    if (c.finiteResult) {
      bool allFinite = true;
      for (float v : result.pixels) allFinite = allFinite && std::isfinite(v);
      EXPECT_TRUE(allFinite);
    }
    const HostImage psf = hostApp->findWindowTitled("PSFs");
    ASSERT_NE(psf, 0);
    EXPECT_EQ(hostApp->window(psf).pixels.size(), source.size());
    TearDown();
  }
}

// Entries the picker did not overwrite keep positions from a larger image, outside
// this one: the estimate gives them no weight and the preview draws nothing for them,
// and neither reads or writes past the smaller image.
TEST_F(FaultTest, StarTableLeftByALargerImageIsNotUsedOutsideTheImage) {
  const HostImage large = addImage(400, 400, starField(400, 400));
  ASSERT_EQ(activate(large, [](HWND dialog) { headless::pressEscape(dialog); }), IDCANCEL);
  int outside = 0;
  for (int k = 0; k < STAR_COUNT; ++k) outside += plugin.starTable.starX[k] >= 100 || plugin.starTable.starY[k] >= 100;
  ASSERT_GT(outside, 90);

  startHost();
  const HostImage small = addImage(100, 100, starField(100, 100));
  std::string minor;
  EXPECT_EQ(activate(small,
                     [&](HWND dialog) {
                       minor = headless::controlText(dialog, IDC_MINOR_RADIUS);
                       headless::typeText(dialog, IDC_ITERATIONS, "1");
                       EXPECT_TRUE(headless::click(dialog, IDC_SHOW_PSF));
                       EXPECT_TRUE(headless::pressEnter(dialog));
                     }),
            IDOK);
  EXPECT_TRUE(boxes.empty());
  expectSourceUnchanged(small);
  EXPECT_EQ(resultWindow().title, "Hostile Deconvolved (  1 Iters)");
  // Only positions inside the image carry a star into the preview.
  const host::Window& psf = hostApp->window(hostApp->findWindowTitled("PSFs"));
  ASSERT_EQ(psf.pixels.size(), source.size());
  double total = 0;
  for (float v : psf.pixels) total += v;
  EXPECT_GT(total, 0.0);
  EXPECT_FALSE(minor.empty());
}

// --- Field texts --------------------------------------------------------------------

enum class Outcome { Runs, Refused };

struct FieldCase {
  const char* name;
  int field;
  const char* typed;
  Outcome outcome;
  float value;  // Runs: the number the field is read as (radius fields)
  const char* message = "";  // Refused: part of the message box text
};

using FieldFaultTest = FaultTest;

// The three radius fields start at 1; then one field receives the row's text. Text
// that is not a number reads 0, as the dialog reads it; a negative major radius and a
// radius that is infinite or beyond the limit are refused for Ok and Show PSF alike.
TEST_F(FieldFaultTest, RadiusAndCentreTextsEitherRunOrAreRefused) {
  const FieldCase cases[] = {
      {"empty minor", IDC_MINOR_RADIUS, "", Outcome::Runs, 0.0f},
      {"letters", IDC_MINOR_RADIUS, "abc", Outcome::Runs, 0.0f},
      {"nan", IDC_MAJOR_CENTER, "nan", Outcome::Runs, 0.0f},
      {"number then letters", IDC_MAJOR_CENTER, "2.25px", Outcome::Runs, 2.25f},
      {"negative minor", IDC_MINOR_RADIUS, "-3", Outcome::Runs, -3.0f},
      {"largest accepted", IDC_MINOR_RADIUS, "100", Outcome::Runs, 100.0f},
      // Only the first 19 characters are read: this one reads as 0.
      {"19+ characters", IDC_MINOR_RADIUS, "0.0000000000000000012345", Outcome::Runs, 0.0f},
      {"1e40 is infinite", IDC_MINOR_RADIUS, "1e40", Outcome::Refused, 0, "at most 100"},
      {"beyond the limit", IDC_MAJOR_CORNER, "100.5", Outcome::Refused, 0, "at most 100"},
      {"a million", IDC_MAJOR_CENTER, "1e6", Outcome::Refused, 0, "at most 100"},
      {"19+ digits", IDC_MAJOR_CORNER, "12345678901234567890123", Outcome::Refused, 0, "at most 100"},
      {"negative major at centre", IDC_MAJOR_CENTER, "-3", Outcome::Refused, 0, "negative"},
      {"negative major at corner", IDC_MAJOR_CORNER, "-0.5", Outcome::Refused, 0, "negative"},
      {"centre letters", IDC_CENTRAL_X, "abc", Outcome::Runs, NaN},
      {"centre beyond 32 bits", IDC_CENTRAL_Y, "99999999999", Outcome::Runs, NaN},
  };
  for (const FieldCase& c : cases) {
    for (int command : {IDC_SHOW_PSF, IDOK}) {
      SCOPED_TRACE(std::string(c.name) + (command == IDOK ? " / Ok" : " / Show PSF"));
      SetUp();
      const HostImage image = addSmallImage("Hostile");
      source = hostApp->window(image).pixels;
      bool endedByCommand = false;
      const std::int32_t status = activate(image, [&](HWND dialog) {
        headless::typeText(dialog, IDC_ITERATIONS, "1");
        for (int id : {IDC_MINOR_RADIUS, IDC_MAJOR_CENTER, IDC_MAJOR_CORNER}) headless::typeText(dialog, id, "1");
        headless::typeText(dialog, c.field, c.typed);
        EXPECT_TRUE(headless::click(dialog, command));
        endedByCommand = headless::isEnding(dialog);
        if (!endedByCommand) headless::pressEscape(dialog);
      });
      expectSourceUnchanged(image);
      if (c.outcome == Outcome::Refused) {
        EXPECT_FALSE(endedByCommand);
        EXPECT_EQ(status, IDCANCEL);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_NE(boxes[0].text.find(c.message), std::string::npos) << boxes[0].text;
        EXPECT_EQ(boxes[0].caption, "Deconvolution");
        // Nothing was computed: only the result window exists, still the original.
        EXPECT_EQ(hostApp->createdWindows().size(), 1u);
        EXPECT_EQ(resultWindow().title, "Orig Image");
        continue;
      }
      EXPECT_TRUE(boxes.empty()) << boxes[0].text;
      EXPECT_EQ(endedByCommand, command == IDOK);
      EXPECT_EQ(status, command == IDOK ? IDOK : IDCANCEL);
      if (command == IDOK) {
        EXPECT_EQ(resultWindow().title, "Hostile Deconvolved (  1 Iters)");
      } else {
        EXPECT_NE(hostApp->findWindowTitled("PSFs"), 0);
      }
      if (c.field == IDC_MINOR_RADIUS) {
        EXPECT_EQ(plugin.minorVariance, static_cast<float>(static_cast<double>(c.value) * c.value));
      } else if (c.field == IDC_MAJOR_CENTER) {
        EXPECT_EQ(plugin.majorRootAtCenter, static_cast<float>(std::sqrt(static_cast<double>(c.value))));
      }
    }
  }
}

struct IterationCase {
  const char* name;
  const char* text;
  bool typed;  // false: set by a program, past the field's digit filter
  int iterations;
};

using IterationFaultTest = FaultTest;

// The count is read unsigned and used signed: anything that is not a whole unsigned
// number, and anything from 2^31 on, runs no iteration and titles the result with 0.
TEST_F(IterationFaultTest, CountsThatAreNotUsableRunNoIteration) {
  const IterationCase cases[] = {
      {"zero", "0", true, 0},
      {"largest unsigned", "4294967295", true, 0},
      {"two to the 31", "2147483648", true, 0},
      {"beyond 32 bits", "99999999999", true, 0},
      {"letters typed", "abc", true, 0},
      {"letters set", "abc", false, 0},
      {"three", "3", true, 3},
  };
  for (const IterationCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const HostImage image = addSmallImage("Hostile");
    source = hostApp->window(image).pixels;
    EXPECT_EQ(activate(image,
                       [&](HWND dialog) {
                         for (int id : {IDC_MINOR_RADIUS, IDC_MAJOR_CENTER, IDC_MAJOR_CORNER}) {
                           headless::typeText(dialog, id, "1");
                         }
                         if (c.typed) {
                           headless::typeText(dialog, IDC_ITERATIONS, c.text);
                         } else {
                           SetDlgItemTextA(dialog, IDC_ITERATIONS, c.text);
                         }
                         EXPECT_TRUE(headless::pressEnter(dialog));
                       }),
              IDOK);
    expectSourceUnchanged(image);
    host::Window& result = resultWindow();
    char title[64];
    std::snprintf(title, sizeof title, "Hostile Deconvolved (%3d Iters)", c.iterations);
    EXPECT_EQ(result.title, title);
    // "Orig Image", one per iteration, the final one.
    EXPECT_EQ(result.titleHistory.size(), static_cast<std::size_t>(c.iterations) + 2);
    EXPECT_EQ(result.refreshCount, c.iterations + 2);
    if (c.iterations == 0) {
      // No iteration: the host image comes back, up to float rounding.
      for (std::size_t i = 0; i < source.size(); ++i) ASSERT_NEAR(result.pixels[i], source[i], 1e-3f);
    }
  }
}

}  // namespace
