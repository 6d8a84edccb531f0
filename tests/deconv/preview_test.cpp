// Show PSF: the model PSF at every star in the "PSFs" window.
#include <cmath>
#include <cstring>

#include "deconv/deconv.h"
#include "deconv_fixture.h"
#include "failing_malloc.h"

namespace {

using PreviewTest = PluginTest;

// One pass (variances below 2 everywhere), so the PSF reaches 4 pixels from its star.
constexpr PsfFields ONE_PASS{"0.5", "1.0", "1.0", "100", "100"};
// All radii 0 under the tracking model: the blur copies its input.
constexpr PsfFields NO_BLUR{"0", "0", "0", "0", "0"};

std::vector<float> previewPixels() {
  return std::vector<float>(plugin.psfPixels, plugin.psfPixels + plugin.width * plugin.height);
}

TEST_F(PreviewTest, DrawsEachStarOnceInOneWindowForBothModels) {
  host::NativeHost& app = startHost();
  HostImage image = app.addImage(200, 200, singlePixelStars(200, 200, 10.0f, 100.0f), "Stars");
  const std::vector<float> source = app.window(image).pixels;
  std::vector<float> coma, tracking;
  activate(image, [&](HWND dialog) {
    typePsfFields(dialog, ONE_PASS);
    const std::vector<float> observed(plugin.observed, plugin.observed + 200 * 200);
    const std::vector<float> background(plugin.background, plugin.background + 200 * 200);
    const std::size_t windowsBefore = app.createdWindows().size();

    EXPECT_TRUE(headless::click(dialog, IDC_SHOW_PSF));
    ASSERT_EQ(app.createdWindows().size(), windowsBefore + 1);
    const HostImage preview = app.createdWindows().back();
    EXPECT_EQ(plugin.psfWindow, preview);
    EXPECT_EQ(app.window(preview).width, 200);
    EXPECT_EQ(app.window(preview).height, 200);
    coma = app.window(preview).pixels;

    EXPECT_TRUE(headless::click(dialog, IDC_TRACKING));
    EXPECT_TRUE(headless::click(dialog, IDC_SHOW_PSF));
    EXPECT_EQ(app.createdWindows().size(), windowsBefore + 1) << "the second press creates nothing";
    tracking = app.window(preview).pixels;
    EXPECT_EQ(app.window(preview).titleHistory, (std::vector<std::string>{"PSFs", "PSFs"}));
    EXPECT_EQ(app.window(preview).refreshCount, 2);

    // Nothing but the preview changes.
    EXPECT_EQ(std::memcmp(observed.data(), plugin.observed, observed.size() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(background.data(), plugin.background, background.size() * sizeof(float)), 0);
    EXPECT_EQ(headless::controlText(dialog, IDC_MINOR_RADIUS), "0.5");
    EXPECT_EQ(headless::controlText(dialog, IDC_CENTRAL_X), "100");
    headless::click(dialog, IDCANCEL);
  });
  EXPECT_EQ(app.window(image).pixels, source);

  // Stars at offsets 10 of 20-pixel cells: offsets 0 to 5 and 15 to 19 are more than
  // 4 pixels from every star, and the preview is exactly 0 there.
  for (std::int32_t y = 0; y < 200; ++y) {
    for (std::int32_t x = 0; x < 200; ++x) {
      const bool far = std::abs(x % 20 - 10) > 4 || std::abs(y % 20 - 10) > 4;
      const std::size_t i = static_cast<std::size_t>(x + y * 200);
      if (far) {
        ASSERT_EQ(coma[i], 0.0f) << x << ", " << y;
        ASSERT_EQ(tracking[i], 0.0f) << x << ", " << y;
      }
    }
  }
  // Off the axes the models stretch the PSF differently; on the star itself the peak
  // scales it.
  EXPECT_NE(coma, tracking);
  EXPECT_GT(coma[10 + 10 * 200], 0.0f);
}

TEST_F(PreviewTest, DeltaImageHoldsEachPositionsPixelOnce) {
  startHost();
  std::vector<float> pixels(40 * 40);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = 1.0f + static_cast<float>(i % 17);
  pixels[20 + 20 * 40] = 3.0f;
  pixels[30 + 7 * 40] = -5.0f;  // the pixel as stored, sign included
  HostImage image = hostApp->addImage(40, 40, pixels, "Small");
  // Too small to pick stars: the entries stay as placed. Two share a position, one lies
  // outside this image (left from a larger one) and is not drawn.
  placeAllStarsAt(30, 7);
  plugin.starTable.starX[0] = plugin.starTable.starX[1] = 20;
  plugin.starTable.starY[0] = plugin.starTable.starY[1] = 20;
  plugin.starTable.starX[2] = 500;
  plugin.starTable.starY[2] = 3;
  activate(image, [&](HWND dialog) {
    typePsfFields(dialog, NO_BLUR);
    headless::click(dialog, IDC_TRACKING);
    headless::click(dialog, IDC_SHOW_PSF);
    headless::click(dialog, IDCANCEL);
  });
  std::vector<float> expected(40 * 40, 0.0f);
  expected[20 + 20 * 40] = 3.0f;
  expected[30 + 7 * 40] = -5.0f;
  EXPECT_EQ(previewPixels(), expected);
}

TEST_F(PreviewTest, KeepsItsWindowForTheSameGeometryAndRenewsItForAnother) {
  host::NativeHost& app = startHost();
  auto pressOnce = [&](std::int32_t width, std::int32_t height, float peak) {
    HostImage image = app.addImage(width, height, singlePixelStars(width, height, 0.0f, peak), "Stars");
    activate(image, [&](HWND dialog) {
      typePsfFields(dialog, ONE_PASS);
      headless::click(dialog, IDC_SHOW_PSF);
      headless::click(dialog, IDCANCEL);
    });
  };
  pressOnce(200, 200, 100.0f);
  const HostImage first = plugin.psfWindow;
  const Plane firstCanvas = plugin.psfCanvas;
  const float firstPeak = app.window(first).pixels[10 + 10 * 200];

  // A later activation on an image of the same size draws its own stars in the old window.
  pressOnce(200, 200, 300.0f);
  EXPECT_EQ(plugin.psfWindow, first);
  EXPECT_EQ(plugin.psfCanvas, firstCanvas);
  EXPECT_FLOAT_EQ(app.window(first).pixels[10 + 10 * 200], 3.0f * firstPeak);
  EXPECT_EQ(app.window(first).titleHistory.size(), 2u);

  // Another size needs a window, pixels and a canvas of that size.
  pressOnce(180, 190, 100.0f);
  ASSERT_NE(plugin.psfWindow, first);
  const host::Window& second = app.window(plugin.psfWindow);
  EXPECT_EQ(second.width, 180);
  EXPECT_EQ(second.height, 190);
  EXPECT_EQ(second.title, "PSFs");
  EXPECT_GT(second.pixels[10 + 10 * 180], 0.0f);
  EXPECT_EQ(app.window(first).titleHistory.size(), 2u) << "the old window is left alone";
}

// When the host cannot give the window or its pixels, or the heap the canvas or the
// blur's plane, the press says so and draws nothing; the next press tries again.
TEST_F(PreviewTest, FailedPressesReportAndTheNextOneTriesAgain) {
  const std::size_t planeBytes = 40 * 40 * sizeof(float);
  struct Case {
    const char* name;
    std::function<HostWord(std::int32_t, HostWord, HostWord, HostWord, HostWord)> host;
    int failPlane;  // the nth plane allocation of the press fails; 0: none
    const char* message;
  } cases[] = {
      {"no window",
       [](std::int32_t command, HostWord, HostWord, HostWord, HostWord answer) {
         return command == HOST_NEW_IMAGE ? 0 : answer;
       },
       0, "The host could not open the PSFs window."},
      {"no pixels",
       [](std::int32_t command, HostWord, HostWord pointer, HostWord, HostWord answer) {
         if (command == HOST_GET_PIXELS) *reinterpret_cast<float**>(pointer) = nullptr;
         return answer;
       },
       0, "The host could not open the PSFs window."},
      {"no canvas", nullptr, 1, "Not enough memory to show the PSFs."},
      {"no plane for the blur", nullptr, 2, "Not enough memory to show the PSFs."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::NativeHost& app = startHost();
    HostImage image = app.addImage(40, 40, std::vector<float>(40 * 40, 2.0f), "Small");
    placeAllStarsAt(20, 20);
    activate(image, [&](HWND dialog) {
      typePsfFields(dialog, ONE_PASS);
      const std::size_t windowsBefore = app.createdWindows().size();
      interceptor = c.host;
      if (c.failPlane) failing_malloc::failNth(planeBytes, c.failPlane);
      headless::click(dialog, IDC_SHOW_PSF);
      interceptor = nullptr;
      failing_malloc::disarm();
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].text, c.message);
      EXPECT_EQ(boxes[0].caption, "Deconvolution");
      EXPECT_EQ(boxes[0].type, MB_OK | MB_ICONERROR);
      for (std::size_t w = windowsBefore; w < app.createdWindows().size(); ++w) {
        EXPECT_TRUE(app.window(app.createdWindows()[w]).titleHistory.empty()) << "nothing drawn";
      }

      headless::click(dialog, IDC_SHOW_PSF);
      EXPECT_EQ(boxes.size(), 1u);
      ASSERT_NE(plugin.psfWindow, 0);
      EXPECT_EQ(app.window(plugin.psfWindow).title, "PSFs");
      EXPECT_GT(app.window(plugin.psfWindow).pixels[20 + 20 * 40], 0.0f);
      headless::click(dialog, IDCANCEL);
    });
    boxes.clear();
  }
}

}  // namespace
