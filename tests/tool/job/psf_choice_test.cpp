// The tool's own PSF: the fit typed into the dialog, refusals, warnings, the pixel
// scale and the pictures, as a user meets them.
#include <fitsio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>

#include "starfield/starfield.h"
#include "starfield/xorshift.h"
#include "tests/cli/cli_support.h"

namespace {

using namespace clitest;

std::vector<double> asDoubles(const std::vector<float>& v) { return {v.begin(), v.end()}; }

std::string history(const FitsData& f) {
  std::string h;
  for (const std::string& card : f.cards)
    if (card.rfind("HISTORY", 0) == 0) h += card + "\n";
  return h;
}

// Frames without stars end with exit 1 and a message saying what failed and that the
// fields can be given by hand; nothing is written. Given by hand, they run with a word.
TEST(PsfChoiceTest, FramesWithoutStarsAreRefusedUnlessTheFieldsAreGiven) {
  const int W = 120, H = 100;
  std::vector<double> noise(std::size_t(W) * H), zeros(std::size_t(W) * H, 0.0);
  Xorshift32 random{5};
  for (double& v : noise) v = 100 + (random.next() >> 8) * (10.0 / 16777216.0);
  for (const auto* frame : {&zeros, &noise}) {
    TempDir dir;
    writeFitsFixture(dir / "in.fits", FLOAT_IMG, W, H, 1, *frame);
    const RunResult refused = runTool({"--psf-from", "fit", dir / "in.fits", dir / "out.fits"});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("too few usable stars"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("by hand"), std::string::npos) << refused.err;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"in.fits"});

    const RunResult given = runTool({"--psf-from", "fit", "--minor-radius", "1", "--major-center", "1.5",
                                     "--major-corner", "2", "--center-x", "60", "--center-y", "50", "-n", "1",
                                     dir / "in.fits", dir / "out.fits"});
    EXPECT_EQ(given.status, 0) << given.err;
    EXPECT_NE(given.err.find("the PSF fields given: only 0 usable stars"), std::string::npos) << given.err;
  }
}

// On a star field the fit is typed into the dialog, HISTORY says so, the pictures (the
// result beside the input among them) are written, and the same field in other units gives the same picture.
TEST(PsfChoiceTest, FitRunsRecordsItselfAndIgnoresUnits) {
  const StarFieldOptions options;  // 256 x 256, stars that stretch towards the corners
  const std::vector<float> field = makeStarField(options);
  TempDir dir;
  writeFitsFixture(dir / "in.fits", FLOAT_IMG, options.width, options.height, 1, asDoubles(field));
  std::vector<double> small = asDoubles(field);
  for (double& v : small) v = std::ldexp(v, -16);
  writeFitsFixture(dir / "small.fits", FLOAT_IMG, options.width, options.height, 1, small);

  const RunResult run = runTool({"--psf-from", "fit", "-n", "3", "--report", dir / "look", "--report",
                                 dir / "run.json", dir / "in.fits", dir / "out.fits"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Both kinds of --report: the run report says where the PSF came from and the scale.
  const nlohmann::json report = nlohmann::json::parse(readBytes(dir / "run.json"));
  const nlohmann::json& record = report["records"][0];
  EXPECT_EQ(record["psf_checks"]["source"], "fit") << record;
  EXPECT_EQ(record["psf_checks"]["fit"]["trusted"], true) << record;
  EXPECT_FALSE(record["psf_checks"]["plugin_estimate"]["failed_checks"].is_null()) << record;
  EXPECT_TRUE(record["pixel_scale"].is_number()) << record;
  const FitsData out = readFitsFile(dir / "out.fits");
  const std::string h = history(out);
  EXPECT_NE(h.find("PSF: fitted to"), std::string::npos) << h;
  EXPECT_NE(h.find("minor_radius=0."), std::string::npos) << h;
  EXPECT_NE(h.find("pixels: times 2^"), std::string::npos) << h;
  const double scale = record["pixel_scale"];
  EXPECT_NE(h.find("pixels: times 2^" + std::to_string(std::ilogb(scale)) + " "), std::string::npos) << h;
  // Whole pictures at their names, nothing left beside them; again with --force over them.
  for (const bool again : {false, true}) {
    if (again) {
      const RunResult rerun = runTool({"--psf-from", "fit", "-n", "3", "--force", "--report", dir / "look",
                                       dir / "in.fits", dir / "out.fits"});
      ASSERT_EQ(rerun.status, 0) << rerun.err;
    }
    for (const char* picture : {"look-stars.png", "look-widths.png", "look-compare.png"})
      EXPECT_EQ(readBytes(dir / picture).substr(0, 8), "\x89PNG\r\n\x1a\n") << picture << (again ? ", replaced" : "");
    for (const std::string& name : dir.names()) EXPECT_NE(name[0], '.') << name;
  }

  const RunResult scaled = runTool({"--psf-from", "fit", "-n", "3", dir / "small.fits", dir / "small-out.fits"});
  ASSERT_EQ(scaled.status, 0) << scaled.err;
  const FitsData back = readFitsFile(dir / "small-out.fits");
  ASSERT_EQ(back.pixels.size(), out.pixels.size());
  std::size_t differ = 0;
  for (std::size_t i = 0; i < out.pixels.size(); ++i)
    if (std::ldexp(back.pixels[i], 16) != out.pixels[i]) ++differ;
  EXPECT_EQ(differ, 0u) << "a power of two apart in, a power of two apart out";

  // In a batch each input gets pictures of its own, named after its stem; an estimate has
  // no result to set beside its input.
  const RunResult batch = runTool({"--psf-from", "fit", "--estimate", "--report", dir / "batch", dir / "in.fits",
                                   dir / "small.fits"});
  ASSERT_EQ(batch.status, 0) << batch.err;
  const std::vector<std::string> names = dir.names();
  for (const char* picture : {"batch-in-stars.png", "batch-in-widths.png", "batch-small-stars.png",
                              "batch-small-widths.png"})
    EXPECT_NE(std::find(names.begin(), names.end(), picture), names.end()) << picture;
  EXPECT_EQ(std::find(names.begin(), names.end(), "batch-in-compare.png"), names.end());

  const RunResult json = runTool({"--psf-from", "fit", "--estimate", "--json", dir / "in.fits"});
  ASSERT_EQ(json.status, 0) << json.err;
  for (const char* key : {"\"psf_fit\"", "\"trusted\":true", "\"rejected\":\"near the edge\"", "\"engine_minor_width\"",
                          "\"plugin_engine_minor_width\""})
    EXPECT_NE(json.out.find(key), std::string::npos) << key;
}

// --estimate with fields typed shows them as a run would take them, completed from the
// fit or the plug-in's own estimate, held against the same stars; JSON gives the
// engine's PSF for them at every star, and a run's HISTORY their misfit.
TEST(PsfChoiceTest, EstimateShowsTheFieldsGivenAgainstTheStars) {
  const StarFieldOptions options;
  TempDir dir;
  writeFitsFixture(dir / "in.fits", FLOAT_IMG, options.width, options.height, 1, asDoubles(makeStarField(options)));

  const RunResult none = runTool({"--psf-from", "fit", "--estimate", "--json", dir / "in.fits"});
  ASSERT_EQ(none.status, 0) << none.err;
  const nlohmann::json plain = nlohmann::json::parse(none.out)["planes"][0]["psf_fit"];
  EXPECT_FALSE(plain.contains("given_fields")) << "nothing typed, nothing to show";

  const RunResult partial = runTool({"--psf-from", "fit", "--estimate", "--json", "--minor-radius", "0.9", dir / "in.fits"});
  ASSERT_EQ(partial.status, 0) << partial.err;
  const nlohmann::json fit = nlohmann::json::parse(partial.out)["planes"][0]["psf_fit"];
  const nlohmann::json& given = fit["given_fields"];
  EXPECT_EQ(given["fields"]["minor_radius"], 0.9) << given;
  for (const char* key : {"major_center", "major_corner", "center_x", "center_y"})
    EXPECT_EQ(given["fields"][key], fit["fields"][key]) << key << " comes from the fit, as a run takes it";
  EXPECT_TRUE(given["residual"].is_number()) << given;
  EXPECT_TRUE(fit["stars"][0]["given_engine_minor_width"].is_number()) << fit["stars"][0];
  // A run on them records their misfit beside the fit's, since theirs is the run's.
  const RunResult run =
      runTool({"--psf-from", "fit", "-n", "1", "--minor-radius", "0.9", dir / "in.fits", dir / "out.fits"});
  ASSERT_EQ(run.status, 0) << run.err;
  char misfit[80];
  std::snprintf(misfit, sizeof misfit, "PSF: with the fields given, median width misfit %.1f %%", 100 * given["residual"].get<double>());
  EXPECT_NE(history(readFitsFile(dir / "out.fits")).find(misfit), std::string::npos) << misfit;

  // Over the plug-in's own estimate, and failing a check: said in the text.
  const RunResult wide = runTool({"--estimate", "--psf-from", "plugin", "--minor-radius", "9", dir / "in.fits"});
  ASSERT_EQ(wide.status, 0) << wide.err;
  EXPECT_NE(wide.out.find("fields given"), std::string::npos) << wide.out;
  EXPECT_NE(wide.out.find("fields given fail: the minor radius 9"), std::string::npos) << wide.out;
}

TEST(PsfChoiceTest, ScaleMustBeAPowerOfTwo) {
  TempDir dir;
  for (const char* scale : {"3", "0", "-2", "nan"}) {
    const RunResult r = runTool({"--scale", scale, dir / "in.fits", dir / "out.fits"});
    EXPECT_EQ(r.status, 2) << scale << ": " << r.err;
  }
}

}  // namespace
