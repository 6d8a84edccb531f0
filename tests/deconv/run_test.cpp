// The Ok command: preparation, iterations and what the result window shows.
#include <cmath>
#include <cstring>

#include "deconv/deconv.h"
#include "deconv/noise.h"
#include "deconv_fixture.h"
#include "failing_malloc.h"
#include "image/fast_path.h"
#include "image/thread_pool.h"
#include "psf/blur.h"
#include "psf/blur_fast.h"
#include "psf/params.h"
#include "starfield/starfield.h"

namespace {

// --- Whole runs through the dialog -----------------------------------------------

constexpr PsfFields RUN_FIELDS{"1.0", "1.5", "2.0", "12", "12"};

class RunTest : public PluginTest {
 protected:
  // Runs Ok with the given iteration text on a noisy 24 x 24 sky.
  host::Window& runOn(const std::string& title, const std::string& iterations, std::int32_t size = 24) {
    source = noisySky(size, size);
    image = hostApp->addImage(size, size, source, title);
    EXPECT_EQ(activate(image,
                       [&](HWND dialog) {
                         typePsfFields(dialog, RUN_FIELDS);
                         EXPECT_TRUE(headless::typeText(dialog, IDC_ITERATIONS, iterations));
                         EXPECT_TRUE(headless::click(dialog, IDOK));
                       }),
              IDOK);
    return hostApp->window(hostApp->createdWindows().back());
  }
  std::vector<float> source;
  HostImage image = 0;
};

void expectCloseToImage(const std::vector<float>& actual, const std::vector<float>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    ASSERT_NEAR(actual[i], expected[i], 1e-4f * std::fabs(expected[i])) << "pixel " << i;
  }
}

TEST_F(RunTest, TitlesAndRefreshesFollowTheIterationCount) {
  struct Case {
    const char* typed;
    int iterations;  // the count that runs and shows in the final title
  } cases[] = {
      {"0", 0}, {"", 0}, {"3", 3},
      // Read unsigned, compared signed: from 2^31 the count is negative; past 2^32 - 1
      // the field does not read as a number at all.
      {"2147483648", 0}, {"4294967295", 0}, {"4294967296", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("iterations field \"") + c.typed + "\"");
    host::NativeHost& app = startHost();
    std::vector<std::vector<float>> shown;
    app.onSetTitle = [&](HostImage window, const std::string&) { shown.push_back(app.window(window).pixels); };
    host::Window& result = runOn("M 42", c.typed);

    std::vector<std::string> titles{"Orig Image"};
    for (int i = 0; i < c.iterations; ++i) titles.push_back("Iteration " + std::to_string(i) + "/" + std::to_string(c.iterations));
    char final[64];
    std::snprintf(final, sizeof final, "M 42 Deconvolved (%3d Iters)", c.iterations);
    titles.push_back(final);
    EXPECT_EQ(result.titleHistory, titles);
    EXPECT_EQ(result.refreshCount, static_cast<int>(titles.size()));
    EXPECT_EQ(app.window(image).pixels, source) << "the host image is only read";
    // What shows under "Iteration 0/N", or as the result of no iteration, is the image.
    ASSERT_GE(shown.size(), 2u);
    expectCloseToImage(shown[1], source);
    if (c.iterations == 3) {
      EXPECT_NE(shown.back(), shown[1]) << "three iterations change the image";
    }
  }
}

TEST_F(RunTest, LongTitlesAreCutSoTheCountShowsWhole) {
  struct Case {
    std::size_t titleLength;
    const char* typed;
    std::size_t keptLength;
  } cases[] = {
      {75, "3", 75},      // just fits: 75 + 24 = 99
      {120, "3", 75},
      {120, "1000", 74},  // all four digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.titleLength);
    startHost();
    std::string title;
    for (std::size_t i = 0; i < c.titleLength; ++i) title += static_cast<char>('a' + i % 26);
    host::Window& result = runOn(title, c.typed, 20);
    EXPECT_EQ(result.title, title.substr(0, c.keptLength) + " Deconvolved (" +
                                (std::strlen(c.typed) < 3 ? "  " : "") + c.typed + " Iters)");
    EXPECT_LE(result.title.size(), 99u);
  }
}

// After the preparation: observed = max(I - B', 0) + 1, negative = max(B' - I, 0) + 1,
// with B' the eroded background raised by five times the noise level.
TEST_F(RunTest, PreparationSplitsTheImageAroundTheRaisedBackground) {
  startHost();
  const std::int32_t size = 64;
  // The noise level and the erosion of the image, before the run changes anything.
  std::vector<float> eroded;
  float sigma = 0.0f;
  const std::vector<float> sky = noisySky(size, size);
  image = hostApp->addImage(size, size, sky, "Sky");
  activate(image, [&](HWND dialog) {
    eroded.assign(plugin.background, plugin.background + size * size);
    sigma = estimateNoise(plugin.observed);
    typePsfFields(dialog, RUN_FIELDS);
    headless::typeText(dialog, IDC_ITERATIONS, "0");
    headless::click(dialog, IDOK);
  });
  ASSERT_GT(sigma, 1.0f);
  // The run leaves these three; the next dialog start releases them.
  ASSERT_TRUE(plugin.observed && plugin.negative && plugin.background);
  int above = 0, below = 0;
  for (std::size_t i = 0; i < sky.size(); ++i) {
    const float raised = plugin.background[i];
    const float observed = plugin.observed[i];
    const float negative = plugin.negative[i];
    ASSERT_FLOAT_EQ(raised, eroded[i] + 5.0f * sigma) << i;
    ASSERT_GE(observed, 1.0f) << i;
    ASSERT_GE(negative, 1.0f) << i;
    ASSERT_NEAR(observed - negative, sky[i] - raised, 1e-4f) << i;
    if (sky[i] < raised) {
      ASSERT_EQ(observed, 1.0f) << i;
      ++below;
    } else {
      ASSERT_EQ(negative, 1.0f) << i;
      ++above;
    }
  }
  EXPECT_GT(above, 0);
  EXPECT_GT(below, 0);
}

// Stars blurred with the model PSF come back sharper: every peak rises towards the
// point it was, and the sky far from the stars stays about where it was.
TEST_F(RunTest, IterationsSharpenStarsBlurredWithTheModel) {
  startHost();
  const std::int32_t size = 200;
  const std::vector<float> points = singlePixelStars(size, size, 10.0f, 1000.0f);
  std::vector<float> blurred(points.size());
  plugin.width = size;
  plugin.height = size;
  plugin.psfModel = ComaFieldCurvature;
  const PsfParams model{static_cast<float>(std::sqrt(1.2)), 0.0f, 1.0f, 100, 100};
  ASSERT_TRUE(blurWithPsf(points.data(), blurred.data(), model));

  image = hostApp->addImage(size, size, blurred, "Blurred");
  activate(image, [&](HWND dialog) {
    typePsfFields(dialog, {"1.0", "1.2", "1.2", "100", "100"});
    headless::typeText(dialog, IDC_ITERATIONS, "10");
    headless::click(dialog, IDOK);
  });
  const std::vector<float>& result = hostApp->window(hostApp->createdWindows().back()).pixels;
  for (int row = 0; row < 10; ++row) {
    for (int column = 0; column < 10; ++column) {
      const std::size_t star = static_cast<std::size_t>(column * 20 + 10 + (row * 20 + 10) * size);
      EXPECT_GT(result[star], 1.5f * blurred[star]) << column << ", " << row;
      EXPECT_LT(result[star], points[star]) << column << ", " << row;
    }
  }
  // Off the axes the kernel taps do not sum to exactly 1, so the sky moves a little.
  EXPECT_NEAR(result[0], blurred[0], 0.01f * blurred[0]);
  EXPECT_NEAR(result[size * size - 1], blurred[size * size - 1], 0.01f * blurred[0]);
}

// The fast path fuses the estimate's erosions and copies and the run's element-wise
// passes, and spreads them over threads; the plain path makes one whole-plane pass per
// operation. Everything the user sees must be the same bits: the estimated fields, every
// image the result window shows, and the planes a completed run leaves. The image is
// large enough to be cut into chunks with a short last one; 0 iterations show only the
// prepared image, 2 carry an iteration's last product into the next display.
TEST_F(RunTest, FusedPassesShowTheSameBitsAsThePlainOnes) {
  StarFieldOptions field;
  field.width = 701;
  field.height = 389;
  field.starCount = 300;
  const std::vector<float> sky = makeStarField(field);
  const std::size_t n = sky.size();
  struct Seen {
    std::string fields;
    std::vector<std::vector<float>> shown;
    std::vector<float> observed, negative, background;
  };
  auto run = [&](bool fused, std::int32_t threads, const char* iterations) {
    setComputePath(fused ? ComputePath::Fast : ComputePath::Reference);
    setComputeThreads(threads);
    host::NativeHost& app = startHost();
    Seen seen;
    app.onSetTitle = [&](HostImage window, const std::string&) { seen.shown.push_back(app.window(window).pixels); };
    image = app.addImage(field.width, field.height, sky, "Field");
    activate(image, [&](HWND dialog) {
      for (int id : {IDC_MINOR_RADIUS, IDC_MAJOR_CENTER, IDC_MAJOR_CORNER, IDC_CENTRAL_X, IDC_CENTRAL_Y})
        seen.fields += headless::controlText(dialog, id) + "|";
      typePsfFields(dialog, {"1.0", "1.5", "2.5", "300", "200"});
      headless::typeText(dialog, IDC_ITERATIONS, iterations);
      headless::click(dialog, IDOK);
    });
    seen.observed.assign(plugin.observed, plugin.observed + n);
    seen.negative.assign(plugin.negative, plugin.negative + n);
    seen.background.assign(plugin.background, plugin.background + n);
    setComputePath(ComputePath::Fast);
    setComputeThreads(0);
    return seen;
  };
  auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
  };
  for (const char* iterations : {"0", "2"}) {
    const Seen plain = run(false, 1, iterations);
    ASSERT_EQ(plain.shown.size(), std::string(iterations) == "0" ? 2u : 4u);
    for (std::int32_t threads : {1, 2, 7}) {
      SCOPED_TRACE(std::string(iterations) + " iterations, " + std::to_string(threads) + " threads");
      const Seen fast = run(true, threads, iterations);
      EXPECT_EQ(plain.fields, fast.fields);
      ASSERT_EQ(plain.shown.size(), fast.shown.size());
      for (std::size_t k = 0; k < plain.shown.size(); ++k) EXPECT_TRUE(same(plain.shown[k], fast.shown[k])) << "image " << k;
      EXPECT_TRUE(same(plain.observed, fast.observed));
      EXPECT_TRUE(same(plain.negative, fast.negative));
      EXPECT_TRUE(same(plain.background, fast.background));
    }
  }
}

// A run that cannot get its memory stops with a message; the result window keeps what
// it showed last and the run's planes are released as after a completed run.
TEST_F(RunTest, FailedAllocationsStopTheRunWithAMessage) {
  const std::size_t planeBytes = 24 * 24 * sizeof(float);
  const std::size_t noiseBytes = 1 * sizeof(float);  // one sample point in 24 x 24
  struct Case {
    const char* name;
    std::size_t bytes;
    int nth;
    std::vector<std::string> titles;
  } cases[] = {
      {"noise samples", noiseBytes, 1, {"Orig Image"}},
      {"first blur of iteration 0", planeBytes, 1, {"Orig Image", "Iteration 0/3"}},
      {"second blur of iteration 1", planeBytes, 4, {"Orig Image", "Iteration 0/3", "Iteration 1/3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::NativeHost& app = startHost();
    std::vector<float> lastShown;
    app.onSetTitle = [&](HostImage window, const std::string&) { lastShown = app.window(window).pixels; };
    source = noisySky(24, 24);
    image = app.addImage(24, 24, source, "Sky");
    bool failed = false;
    EXPECT_EQ(activate(image,
                       [&](HWND dialog) {
                         typePsfFields(dialog, RUN_FIELDS);
                         headless::typeText(dialog, IDC_ITERATIONS, "3");
                         failing_malloc::failNth(c.bytes, c.nth);
                         headless::click(dialog, IDOK);
                         failed = failing_malloc::disarm();
                       }),
              IDOK);
    ASSERT_TRUE(failed);
    const host::Window& result = app.window(app.createdWindows().back());
    EXPECT_EQ(result.titleHistory, c.titles);
    EXPECT_EQ(result.pixels, lastShown);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Not enough memory to run the deconvolution.");
    EXPECT_EQ(boxes[0].caption, "Deconvolution");
    EXPECT_EQ(boxes[0].type, MB_OK | MB_ICONERROR);
    EXPECT_EQ(plugin.estimate, nullptr);
    EXPECT_EQ(plugin.work, nullptr);
    boxes.clear();
  }
}

}  // namespace
