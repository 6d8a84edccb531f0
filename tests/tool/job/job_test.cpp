// The job called in memory, as the batch runs and the Python module call it: one loaded
// plug-in serves job after job, each giving the bits of a fresh plug-in, and a failure
// comes back as a kind and a message rather than an exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include "tool/job/blanks.h"
#include "tool/job/job.h"
#include "image/fast_path.h"
#include "starfield/starfield.h"
#include "tests/cli/cli_support.h"

namespace clitest {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

cli::PluginRunner& loadedRunner() {
  static cli::PluginRunner runner;
  static const bool loaded = [] {
    std::string error;
    const bool ok = runner.load(DECONV_PLUGIN_LIBRARY, error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }();
  EXPECT_TRUE(loaded);
  return runner;
}

// The scans look at the bits a block at a time, a large plane a chunk a thread: every
// kind of non-finite value counts, the largest finite ones and subnormals do not,
// wherever they fall against a block or a chunk, on either path.
TEST(BlanksTest, EveryNonFiniteValueIsFoundWhereverItLies) {
  float signallingNaN;
  const std::uint32_t bits = 0x7fa00001u;
  std::memcpy(&signallingNaN, &bits, sizeof bits);
  const float inf = std::numeric_limits<float>::infinity();
  const float finite[] = {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::denorm_min(), -0.0f};
  const float blank[] = {NaN, -NaN, signallingNaN, inf, -inf};
  constexpr std::size_t BLOCK = std::size_t{1} << 14, CHUNK = std::size_t{1} << 16;
  struct Case {
    std::size_t size;
    std::vector<std::size_t> at;
  };
  const Case cases[] = {
      {BLOCK * 2 + 37, {0, BLOCK - 1, BLOCK, BLOCK * 2 + 36}},           // two blocks and a short one
      {CHUNK * 16 + 37, {0, CHUNK - 1, CHUNK, CHUNK * 11 + 5, CHUNK * 16 + 36}},  // sixteen chunks and a short one
  };
  for (ComputePath path : {ComputePath::Fast, ComputePath::Reference}) {
    setComputePath(path);
    setComputeThreads(4);
    for (const Case& c : cases) {
      for (std::size_t at : c.at) {
        std::vector<float> plane(c.size, 1.0f);
        for (std::size_t i = 0; i < 4; ++i) plane[(at + 1000 * (i + 1)) % c.size] = finite[i];
        for (float v : finite) {
          plane[at] = v;
          EXPECT_FALSE(cli::anyBlank(plane.data(), plane.size())) << at;
          EXPECT_EQ(cli::countBlanks(plane.data(), plane.size()), 0u) << at;
        }
        for (float v : blank) {
          plane[at] = v;
          EXPECT_TRUE(cli::anyBlank(plane.data(), plane.size())) << at << " " << v;
          EXPECT_EQ(cli::countBlanks(plane.data(), plane.size()), 1u) << at << " " << v;
          EXPECT_FALSE(cli::anyBlank(plane.data(), at)) << "looked beyond the size";
        }
      }
      std::vector<float> all(c.size, -inf);
      EXPECT_EQ(cli::countBlanks(all.data(), all.size()), c.size);
      EXPECT_FALSE(cli::anyBlank(all.data(), 0));
    }
  }
  setComputePath(ComputePath::Fast);
  setComputeThreads(0);
}

TEST(JobTest, OneRunnerServesJobAfterJobWithAFreshPluginsBits) {
  constexpr int W = 64, H = 48;
  std::vector<float> pixels = starField(W, H, 5);
  std::vector<std::size_t> holes = {W * 10 + 7, W * 10 + 8, W * 30 + 50};
  for (std::size_t i : holes) pixels[i] = NaN;
  cli::Image input = greyImage(W, H, pixels);
  input.warnings = {"what the reader noticed"};

  // What a user of a freshly loaded plug-in gets for the image with its blanks filled.
  std::vector<float> finite;
  for (float v : pixels)
    if (std::isfinite(v)) finite.push_back(v);
  std::nth_element(finite.begin(), finite.begin() + static_cast<long>(finite.size() / 2), finite.end());
  std::vector<float> filled = pixels;
  for (std::size_t i : holes) filled[i] = finite[finite.size() / 2];
  PluginOutput want = runPluginInProcess(filled, W, H, {"3"}, true);
  for (std::size_t i : holes) want.result[i] = NaN;

  cli::JobSettings settings;
  settings.psfFrom = cli::PsfSource::Plugin;
  settings.scaleExponent = 0;
  settings.fields.iterations = "3";
  settings.wantPsf = true;
  settings.inputName = "field.fits";
  int planesStarted = 0, iterationTitles = 0;
  settings.onPlaneStart = [&](int) { ++planesStarted; };
  settings.onTitle = [&](const std::string& t) { iterationTitles += t.rfind("Iteration ", 0) == 0; };

  cli::PluginRunner& runner = loadedRunner();
  const cli::JobResult first = cli::runJob(input, settings, runner);
  ASSERT_TRUE(first.ok()) << first.error;
  EXPECT_TRUE(sameBits(first.result.pixels, want.result));
  EXPECT_TRUE(sameBits(first.psf.pixels, want.psf));
  EXPECT_TRUE(sameBits(input.pixels, pixels)) << "the input image changed";
  ASSERT_EQ(first.planes.size(), 1u);
  EXPECT_EQ(first.planes[0].blanks, holes.size());
  EXPECT_EQ(cli::trimmed(first.planes[0].used.iterations), "3");
  EXPECT_EQ(planesStarted, 1);
  EXPECT_EQ(iterationTitles, 3);
  // The reader's warnings first, then only what the PSF's checks found.
  ASSERT_GE(first.warnings.size(), input.warnings.size());
  for (std::size_t i = 0; i < first.warnings.size(); ++i) {
    const cli::Warning& w = first.warnings[i];
    if (i < input.warnings.size()) {
      EXPECT_EQ(w.reason, cli::Reason::InputNote);
      EXPECT_EQ(w.message, input.warnings[i]);
    } else {
      EXPECT_EQ(w.reason, cli::Reason::PluginPsfCheck);
      EXPECT_EQ(w.message.rfind("the plug-in's own PSF estimate: ", 0), 0u) << w.message;
    }
  }
  ASSERT_GE(first.history.size(), 2u);
  EXPECT_EQ(first.history[1], "deconvolve input: field.fits HDU 0");

  // A smaller image in between leaves nothing behind for the next job.
  cli::JobSettings estimate;
  estimate.psfFrom = cli::PsfSource::Plugin;
  estimate.scaleExponent = 0;
  estimate.estimateOnly = true;
  const cli::JobResult small = cli::runJob(greyImage(30, 20, starField(30, 20, 6)), estimate, runner);
  ASSERT_TRUE(small.ok()) << small.error;
  EXPECT_TRUE(small.result.pixels.empty());
  ASSERT_EQ(small.planes.size(), 1u);
  EXPECT_FALSE(cli::trimmed(small.planes[0].estimate.minorRadius).empty());

  const cli::JobResult again = cli::runJob(input, settings, runner);
  ASSERT_TRUE(again.ok()) << again.error;
  EXPECT_TRUE(sameBits(again.result.pixels, want.result));
  EXPECT_EQ(again.history, first.history);
}

// Each job finds the plug-in as freshly loaded, whatever ran before it in the process:
// its own estimate on an image with cells that hold no positive pixel (which keep the
// star table's entries) is the fresh plug-in's, after a larger field of stars everywhere
// as before it.
TEST(JobTest, ThePluginsOwnEstimateDoesNotDependOnTheJobBefore) {
  constexpr int S = 200;  // cells of 20 pixels: each searched but for 8 at each edge
  std::vector<float> sparse(S * S, -1.0f);  // no positive pixel but in a few cells
  const std::vector<float> stars = starField(S, S, 12);
  for (int y = 0; y < S / 3; ++y)
    for (int x = 0; x < S / 3; ++x) sparse[static_cast<std::size_t>(y * S + x)] = stars[static_cast<std::size_t>(y * S + x)];
  const PluginOutput fresh = runPluginInProcess(sparse, S, S, {"1"}, false);

  cli::JobSettings settings;
  settings.psfFrom = cli::PsfSource::Plugin;
  settings.scaleExponent = 0;
  settings.fields.iterations = "1";
  cli::PluginRunner& runner = loadedRunner();
  cli::JobSettings look = settings;
  look.estimateOnly = true;
  const cli::JobResult before = cli::runJob(greyImage(400, 400, starField(400, 400, 13)), look, runner);
  ASSERT_TRUE(before.ok()) << before.error;
  const cli::JobResult r = cli::runJob(greyImage(S, S, sparse), settings, runner);
  ASSERT_TRUE(r.ok()) << r.error;
  const cli::FieldTexts& e = r.planes[0].estimate;
  EXPECT_EQ(cli::trimmed(e.minorRadius), fresh.estimate.minorRadius);
  EXPECT_EQ(cli::trimmed(e.majorCenter), fresh.estimate.majorCenter);
  EXPECT_EQ(cli::trimmed(e.majorCorner), fresh.estimate.majorCorner);
  EXPECT_TRUE(sameBits(r.result.pixels, fresh.result));
}

// Blanks filled and the pixels scaled: the plug-in sees the filled plane times the scale,
// and the result comes back in the file's units with the blanks in place.
TEST(JobTest, AScaledPlaneWithBlanksIsFilledThenScaled) {
  constexpr int W = 64, H = 48;
  std::vector<float> pixels = starField(W, H, 7);
  const std::vector<std::size_t> holes = {W * 5 + 9, W * 40 + 33};
  for (std::size_t i : holes) pixels[i] = NaN;

  std::vector<float> finite;
  for (float v : pixels)
    if (std::isfinite(v)) finite.push_back(v);
  std::nth_element(finite.begin(), finite.begin() + static_cast<long>(finite.size() / 2), finite.end());
  std::vector<float> handed = pixels;
  for (std::size_t i : holes) handed[i] = finite[finite.size() / 2];
  for (float& v : handed) v = std::ldexp(v, -3);

  // The plug-in's result on what it should be handed, through the same runner unscaled
  // (the first test holds that to a fresh plug-in's): no fork after the jobs before.
  cli::JobSettings settings;
  settings.psfFrom = cli::PsfSource::Plugin;
  settings.scaleExponent = 0;
  settings.fields.iterations = "2";
  const cli::JobResult plain = cli::runJob(greyImage(W, H, handed), settings, loadedRunner());
  ASSERT_TRUE(plain.ok()) << plain.error;
  std::vector<float> want = plain.result.pixels;
  for (float& v : want) v = std::ldexp(v, 3);
  for (std::size_t i : holes) want[i] = NaN;

  settings.scaleExponent = -3;
  const cli::Image input = greyImage(W, H, pixels);
  const cli::JobResult r = cli::runJob(input, settings, loadedRunner());
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(sameBits(r.result.pixels, want));
  EXPECT_TRUE(sameBits(input.pixels, pixels)) << "the input image changed";
  EXPECT_EQ(r.history.back(), "deconvolve pixels: times 2^-3 for the plug-in, its result scaled back");
}

// A hook that throws inside the plug-in's run (a Python progress callable raising, memory
// running short for a title) must not unwind through the plug-in's code: the run ends,
// the hook's exception reaches the caller as it was thrown, and the next job finds the plug-in as a fresh one.
TEST(JobTest, AHookThatFailsMidRunReachesTheCallerAndLeavesThePluginWhole) {
  constexpr int W = 48, H = 40;
  const cli::Image input = greyImage(W, H, starField(W, H, 8));
  const PluginOutput want = runPluginInProcess(input.pixels, W, H, {"2"}, false);

  cli::JobSettings failing;
  failing.psfFrom = cli::PsfSource::Plugin;
  failing.scaleExponent = 0;
  failing.fields.iterations = "2";
  failing.onTitle = [](const std::string& t) {
    if (t.rfind("Iteration 1/", 0) == 0) throw std::runtime_error("stopped by the caller");
  };
  cli::PluginRunner& runner = loadedRunner();
  EXPECT_THROW(cli::runJob(input, failing, runner), std::runtime_error);

  cli::JobSettings plain = failing;
  plain.onTitle = nullptr;
  const cli::JobResult after = cli::runJob(input, plain, runner);
  ASSERT_TRUE(after.ok()) << after.error;
  EXPECT_TRUE(sameBits(after.result.pixels, want.result));
}

// A caller who stops a run (Python's Ctrl-C) throws host::StopRun from the title of an
// iteration: the run ends there, before the next iteration's passes, StopRun reaches
// the caller, and the next job finds the plug-in as a fresh one.
TEST(JobTest, AHookThatStopsTheRunEndsItBetweenIterationsAndLeavesThePluginWhole) {
  constexpr int W = 48, H = 40;
  const cli::Image input = greyImage(W, H, starField(W, H, 8));
  const PluginOutput want = runPluginInProcess(input.pixels, W, H, {"2"}, false);

  cli::JobSettings stopped;
  stopped.psfFrom = cli::PsfSource::Plugin;
  stopped.scaleExponent = 0;
  stopped.fields.iterations = "1000";
  std::vector<std::string> titles;
  stopped.onTitle = [&titles](const std::string& t) {
    titles.push_back(t);
    if (t.rfind("Iteration 2/", 0) == 0) throw host::StopRun{};
  };
  cli::PluginRunner& runner = loadedRunner();
  EXPECT_THROW(cli::runJob(input, stopped, runner), host::StopRun);
  ASSERT_FALSE(titles.empty());
  EXPECT_EQ(titles.back(), "Iteration 2/1000");

  cli::JobSettings plain = stopped;
  plain.fields.iterations = "2";
  plain.onTitle = nullptr;
  const cli::JobResult after = cli::runJob(input, plain, runner);
  ASSERT_TRUE(after.ok()) << after.error;
  EXPECT_TRUE(sameBits(after.result.pixels, want.result));
}

// A result that is not finite is refused wherever it comes from: a plane whose blanks
// were filled is checked as any other, and the check is made in the image's units, where
// a result the plug-in carried may overflow once scaled back up.
TEST(JobTest, EveryPlanesResultIsCheckedInTheImagesUnits) {
  constexpr int W = 96, H = 96;
  const std::vector<float> stars = starField(W, H, 4);
  const float peak = *std::max_element(stars.begin(), stars.end());
  struct Case {
    const char* name;
    float peakTo;       // the field's peak scaled to this
    bool blank;         // a blank pixel, filled for the run
    bool typed;         // every PSF field typed
    std::optional<int> scale;
    const char* says;
  };
  // Sharpened, the field's peak grows 1.3 to 1.8 times in three iterations.
  const Case cases[] = {
      {"beyond the plug-in's floats, blanks filled", 1e12f, true, true, 0, "NaN or infinite pixels"},
      {"overflowing when scaled back", 3e38f, false, true, std::nullopt, "beyond the largest float"},
      {"overflowing when scaled back, blanks filled", 3e38f, true, true, std::nullopt, "beyond the largest float"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> pixels = stars;
    for (float& v : pixels) v = v / peak * c.peakTo;
    if (c.blank) pixels[W * 50 + 50] = NaN;
    cli::JobSettings settings;
    settings.psfFrom = cli::PsfSource::Plugin;
    settings.scaleExponent = c.scale;
    settings.fields.iterations = "3";
    if (c.typed) {
      settings.fields.minorRadius = "1.2";
      settings.fields.majorCenter = "1.5";
      settings.fields.majorCorner = "2.0";
      settings.fields.centerX = "48";
      settings.fields.centerY = "48";
    }
    const cli::JobResult r = cli::runJob(greyImage(W, H, pixels), settings, loadedRunner());
    EXPECT_EQ(r.reason, cli::Reason::NotFinite);
    EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
    EXPECT_TRUE(r.result.pixels.empty());
  }
}

// A grey image's pixels are lent to the plug-in's host, scaled in place where that is
// exact both ways, instead of copied: the job gives what a job on a copy gives, the fit
// and the result bit for bit, and the image holds its own bits again afterwards (a
// signalling NaN's payload included) however the job ends, stopped mid-run too.
TEST(JobTest, AnImageLentToTheHostComesBackBitForBitAndRunsAsACopyWould) {
  constexpr int W = 96, H = 80;
  const std::vector<float> stars = starField(W, H, 9);
  struct Case {
    const char* name;
    float times;               // the field's values times this
    std::optional<int> scale;  // unset: the tool chooses
    float odd = 0;             // a value put at one pixel, when not 0
    bool keepBlanks = false;
    bool rl = false;
  };
  const float signalling = std::bit_cast<float>(0x7fa00123u);
  const Case cases[] = {
      {"as read", 1, 0},
      {"scaled up as the tool chooses", 1.0f / 1024, std::nullopt},
      {"scaled down, exactly", 1, -3},
      {"scaled down, a value that would lose bits", 1, -3, 1e-40f},
      {"blanks kept, a signalling NaN, scaled", 1, 3, signalling, true},
      {"restored by the tool's own restoration", 1.0f / 1024, std::nullopt, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> pixels = stars;
    for (float& v : pixels) v *= c.times;
    if (c.odd != 0) pixels[W * 30 + 40] = c.odd;
    cli::JobSettings settings;
    settings.scaleExponent = c.scale;
    settings.keepBlanks = c.keepBlanks;
    settings.fields.iterations = "2";
    settings.fields.minorRadius = "1.1";
    settings.fields.majorCenter = "1.3";
    settings.fields.majorCorner = "2.0";
    settings.fields.centerX = "48";
    settings.fields.centerY = "40";
    if (c.rl) {
      settings.restoration.method = cli::Method::Rl;
      settings.restoration.iterations = 2;
    }
    const cli::Image copied = greyImage(W, H, pixels);
    cli::Image lent = greyImage(W, H, pixels);
    const cli::JobResult want = cli::runJob(copied, settings, loadedRunner());
    const cli::JobResult got = cli::runJob(lent, settings, loadedRunner());
    ASSERT_EQ(got.reason, want.reason) << got.error;
    ASSERT_TRUE(got.ok()) << got.error;
    EXPECT_TRUE(sameBits(lent.pixels, pixels)) << "the lent image came back changed";
    EXPECT_TRUE(sameBits(got.result.pixels, want.result.pixels));
    EXPECT_EQ(got.scaleExponent, want.scaleExponent);
    EXPECT_EQ(got.history, want.history);
    ASSERT_EQ(got.planes.size(), 1u);
    EXPECT_EQ(psffit::estimateJson(*got.planes[0].fit).dump(), psffit::estimateJson(*want.planes[0].fit).dump());
    EXPECT_EQ(got.planes[0].estimate.minorRadius, want.planes[0].estimate.minorRadius);

    cli::JobSettings stopped = settings;
    stopped.onTitle = [](const std::string& t) {
      if (t.rfind("Iteration 1/", 0) == 0) throw host::StopRun{};
    };
    EXPECT_THROW(cli::runJob(lent, stopped, loadedRunner()), host::StopRun);
    EXPECT_TRUE(sameBits(lent.pixels, pixels)) << "the lent image came back changed from a stopped run";
  }
}

// --method rl needs nothing of the plug-in's dialog where every PSF field is known before
// it would open: it stays closed, and the run is the one the dialog (opened here by
// asking for the plug-in's own estimate) gives, bit for bit: the result, the fields as
// the dialog reads them (letters raised, as it raises them), HISTORY, the warnings, the
// fit's verdicts and the restoration. Where a field comes from the plug-in, a preview or
// its estimate is asked for, the dialog opens as before.
TEST(JobTest, RlLeavesTheDialogClosedWhereNothingNeedsItAndRunsAsWithIt) {
  StarFieldOptions options;
  options.width = 160;
  options.height = 128;
  const std::vector<float> field = makeStarField(options);
  std::vector<float> colour;
  for (float times : {1.0f, 0.5f, 2.0f})
    for (float v : field) colour.push_back(v * times);
  std::vector<float> flat(field.size());
  for (std::size_t i = 0; i < flat.size(); ++i) flat[i] = 100.0f + static_cast<float>(i * 7919 % 13);
  std::vector<float> blanked = field;
  for (std::size_t i : {3, 4, 163}) blanked[i] = NaN;

  using Settings = std::function<void(cli::JobSettings&)>;
  const auto radii = [](cli::JobSettings& s) {
    s.fields.minorRadius = "0.9";
    s.fields.majorCenter = "1.1e0";
    s.fields.majorCorner = "2.5";
  };
  struct Case {
    const char* name;
    const std::vector<float>* pixels;
    int planes;
    Settings settings;
    bool closed;  // the dialog is expected to stay closed without wantPluginEstimate
  };
  const Case cases[] = {
      {"the fit", &field, 1, [](cli::JobSettings&) {}, true},
      {"the fit, scaled up for the plug-in", &field, 1, [](cli::JobSettings& s) { s.scaleExponent = 4; }, true},
      {"a radius typed over the fit", &field, 1, [](cli::JobSettings& s) { s.fields.majorCorner = "2.5e0"; }, true},
      {"every field typed, tracking", &field, 1,
       [&](cli::JobSettings& s) {
         radii(s);
         s.fields.centerX = "70";
         s.fields.centerY = "60";
         s.fields.model = cli::Model::Tracking;
       },
       true},
      {"blanks", &blanked, 1, [](cli::JobSettings&) {}, true},
      {"colour, the first plane's fit", &colour, 3, [](cli::JobSettings&) {}, true},
      {"colour, each plane's fit", &colour, 3, [](cli::JobSettings& s) { s.eachPlane = true; }, true},
      {"the plug-in's own estimate", &field, 1, [](cli::JobSettings& s) { s.psfFrom = cli::PsfSource::Plugin; },
       false},
      {"a refused fit: radii about the plug-in's centre", &flat, 1, radii, false},
      {"a PSF preview", &field, 1, [](cli::JobSettings& s) { s.wantPsf = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cli::Image image = greyImage(options.width, options.height, *c.pixels);
    image.planes = c.planes;
    cli::JobSettings settings;
    settings.restoration.method = cli::Method::Rl;
    settings.restoration.iterations = 3;
    c.settings(settings);
    cli::JobSettings opened = settings;
    opened.wantPluginEstimate = true;
    const cli::JobResult want = cli::runJob(image, opened, loadedRunner());
    const cli::JobResult got = cli::runJob(image, settings, loadedRunner());
    ASSERT_TRUE(want.ok()) << want.error;
    ASSERT_TRUE(got.ok()) << got.error;
    EXPECT_TRUE(sameBits(got.result.pixels, want.result.pixels));
    EXPECT_EQ(got.history, want.history);
    ASSERT_EQ(got.warnings.size(), want.warnings.size());
    for (std::size_t w = 0; w < got.warnings.size(); ++w) EXPECT_EQ(got.warnings[w].message, want.warnings[w].message);
    EXPECT_EQ(got.scaleExponent, want.scaleExponent);
    ASSERT_EQ(got.planes.size(), want.planes.size());
    for (std::size_t p = 0; p < got.planes.size(); ++p) {
      const cli::PlaneOutcome &g = got.planes[p], &w = want.planes[p];
      EXPECT_EQ(g.pluginEstimated, !c.closed);
      EXPECT_TRUE(w.pluginEstimated);
      const auto texts = [](const cli::FieldTexts& f) {
        return std::vector<std::string>{f.iterations, f.minorRadius, f.majorCenter, f.majorCorner,
                                        f.centerX,    f.centerY,     cli::modelName(f.model)};
      };
      EXPECT_EQ(texts(g.used), texts(w.used));
      EXPECT_EQ(g.blanks, w.blanks);
      EXPECT_EQ(g.restoration.iterations, w.restoration.iterations);
      EXPECT_EQ(g.restoration.noise, w.restoration.noise);
      EXPECT_EQ(g.given.has_value(), w.given.has_value());
      EXPECT_EQ(g.givenCheck.failed, w.givenCheck.failed);
      if (c.closed) {
        EXPECT_EQ(texts(g.estimate), texts(cli::FieldTexts{}));
      }
      // The dialog raises letters: typed "1.1e0" is read, and recorded, as "1.1E0".
      if (settings.fields.majorCenter == "1.1e0") {
        EXPECT_EQ(g.used.majorCenter, "1.1E0");
      }
    }
  }
}

// What the dialog would refuse, or a fit refused with nothing to fall back on, ends the
// job alike whether or not the dialog opens.
TEST(JobTest, RlRefusesAlikeWithOrWithoutTheDialog) {
  StarFieldOptions options;
  const std::vector<float> field = makeStarField(options);
  const std::vector<float> flat(field.size(), 100.0f);
  struct Case {
    const char* name;
    const std::vector<float>* pixels;
    const char* centerX;
    cli::Reason reason;
  };
  const Case cases[] = {
      {"a centre the dialog would not take", &field, "-5", cli::Reason::PluginFailed},
      {"a fit refused, no radii given", &flat, nullptr, cli::Reason::NoStars},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cli::Image image = greyImage(options.width, options.height, *c.pixels);
    cli::JobSettings settings;
    settings.restoration.method = cli::Method::Rl;
    settings.restoration.iterations = 1;
    if (c.centerX) settings.fields.centerX = c.centerX;
    cli::JobSettings opened = settings;
    opened.wantPluginEstimate = true;
    const cli::JobResult want = cli::runJob(image, opened, loadedRunner());
    const cli::JobResult got = cli::runJob(image, settings, loadedRunner());
    EXPECT_EQ(want.reason, c.reason) << want.error;
    EXPECT_EQ(got.reason, want.reason);
    EXPECT_EQ(got.error, want.error);
    ASSERT_EQ(got.planes.size(), want.planes.size());
  }
}

TEST(JobTest, FailuresComeBackAsAKindAndAMessage) {
  struct Case {
    const char* name;
    cli::Image image;
    const char* minorRadius;
    cli::Reason reason;
    const char* says;
  };
  const Case cases[] = {
      {"every pixel blank", greyImage(8, 8, std::vector<float>(64, NaN)), nullptr, cli::Reason::AllBlank,
       "every pixel is blank"},
      {"fewer pixels than its size", greyImage(8, 8, std::vector<float>(63, 1.0f)), nullptr, cli::Reason::Usage,
       "pixels"},
      {"radius the dialog refuses", greyImage(32, 32, starField(32, 32, 2)), "1e6", cli::Reason::PluginFailed,
       "at most 100 pixels"},
  };
  for (const Case& c : cases) {
    cli::JobSettings settings;
    settings.psfFrom = cli::PsfSource::Plugin;
    settings.scaleExponent = 0;
  settings.psfFrom = cli::PsfSource::Plugin;
  settings.scaleExponent = 0;
    settings.fields.iterations = "1";
    if (c.minorRadius) settings.fields.minorRadius = c.minorRadius;
    const cli::JobResult r = cli::runJob(c.image, settings, loadedRunner());
    EXPECT_EQ(r.reason, c.reason) << c.name;
    EXPECT_NE(r.error.find(c.says), std::string::npos) << c.name << ": " << r.error;
    EXPECT_TRUE(r.result.pixels.empty()) << c.name;
  }
}

}  // namespace
}  // namespace clitest
