// --method rl from the command line: both targets and the stopping rule run, say what
// they chose (HISTORY, the run report, the progress line), leave clipped pixels out,
// refuse what makes no sense, and leave the plug-in's run as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/cli/cli_support.h"

namespace clitest {
namespace {

std::string historyOf(const FitsData& f) {
  std::string history;
  for (const std::string& card : f.cards)
    if (card.rfind("HISTORY", 0) == 0) history += card.substr(8) + "\n";
  return history;
}

nlohmann::json firstRecord(const std::string& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in)["records"][0];
}

struct RlCase {
  const char* name;
  std::vector<std::string> args;
  const char* target;
  int iterations;       // 0: chosen by the rule
  const char* stopped;  // why the rule stopped
  int firstStage;       // point target: iterations run first against the PSF beyond the centre's
};

class RlMethodTest : public ::testing::TestWithParam<RlCase> {};

TEST_P(RlMethodTest, RestoresAndSaysWhatItChose) {
  const RlCase& c = GetParam();
  TempDir dir;
  ASSERT_EQ(runTool({"--make-sample", dir / "in.fits"}).status, 0);
  std::vector<std::string> args = {"--method", "rl", "--report", dir / "r.json", "--progress", "lines"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.insert(args.end(), {dir / "in.fits", dir / "out.fits"});
  const RunResult run = runTool(args);
  ASSERT_EQ(run.status, 0) << run.err;

  const nlohmann::json record = firstRecord(dir / "r.json");
  EXPECT_EQ(record["method"], "rl");
  EXPECT_EQ(record["target"], c.target);
  const bool exact = std::find(c.args.begin(), c.args.end(), "exact") != c.args.end();
  EXPECT_EQ(record["rl_blur"], exact ? "exact" : "float32");
  const int chosen = record["iterations_chosen"];
  if (c.iterations > 0) {
    EXPECT_EQ(chosen, c.iterations);
    EXPECT_EQ(record["restoration"]["stopped_by"], "count");
    EXPECT_EQ(record["fields"][0]["iterations"]["source"], "given");
  } else {
    EXPECT_GT(chosen, 1);
    EXPECT_LT(chosen, 100);
    EXPECT_EQ(record["restoration"]["stopped_by"], c.stopped);
    EXPECT_GE(record["restoration"]["goal_stars"].get<int>(), 3);
    EXPECT_EQ(record["fields"][0]["iterations"]["source"], "auto");
  }
  EXPECT_NE(run.err.find("done, " + std::to_string(chosen) + " iterations"), std::string::npos) << run.err;

  const FitsData in = readFitsFile(dir / "in.fits"), out = readFitsFile(dir / "out.fits");
  const std::string history = historyOf(out);
  EXPECT_NE(history.find("iterations=" + std::to_string(chosen) + (c.iterations > 0 ? " (given)" : " (auto)")),
            std::string::npos)
      << history;
  EXPECT_NE(history.find(std::string("restoration: rl, target ") + c.target + ", " + std::to_string(chosen) +
                         " iterations"),
            std::string::npos)
      << history;
  std::string words = history;  // the lines wrap between words
  std::replace(words.begin(), words.end(), '\n', ' ');
  EXPECT_NE(words.find(exact ? "exact blur" : "float32 blur"), std::string::npos) << history;
  const std::string first = "the first " + std::to_string(c.firstStage) + " against the PSF beyond the optical centre's";
  EXPECT_EQ(words.find(c.firstStage > 0 ? first : "against the PSF beyond") != std::string::npos, c.firstStage > 0)
      << history;
  ASSERT_EQ(out.pixels.size(), in.pixels.size());
  double inPeak = 0, outPeak = 0, inSum = 0, outSum = 0;
  for (std::size_t i = 0; i < in.pixels.size(); ++i) {
    ASSERT_TRUE(std::isfinite(out.pixels[i])) << i;
    inPeak = std::max(inPeak, double(in.pixels[i]));
    outPeak = std::max(outPeak, double(out.pixels[i]));
    inSum += in.pixels[i];
    outSum += out.pixels[i];
  }
  // Sharper, and the light kept (the sky included, which dominates the sum).
  EXPECT_GT(outPeak, 1.3 * inPeak);
  EXPECT_NEAR(outSum / inSum, 1.0, 0.002);
}

INSTANTIATE_TEST_SUITE_P(Targets, RlMethodTest,
                         ::testing::Values(RlCase{"point_auto", {}, "point", 0, "width", 5},
                                           RlCase{"centre_auto", {"--target", "centre"}, "centre", 0, "converged", 0},
                                           RlCase{"point_given", {"-n", "007"}, "point", 7, "count", 3},
                                           RlCase{"exact_blur", {"-n", "3", "--rl-blur", "exact"}, "point", 3, "count", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RlMethodOptions, RefuseWhatTheyCannotMean) {
  TempDir dir;
  ASSERT_EQ(runTool({"--make-sample", dir / "in.fits"}).status, 0);
  const std::vector<std::vector<std::string>> refused = {
      {"-n", "auto"}, {"--target", "centre"}, {"--method", "rl", "-n", "0"}, {"--method", "fast"},
      {"--method", "rl", "--target", "edge"}, {"--method", "rl", "-n", "ten"}, {"--rl-blur", "exact"},
      {"--method", "rl", "--rl-blur", "double"}};
  for (std::vector<std::string> args : refused) {
    args.insert(args.end(), {dir / "in.fits", dir / "out.fits"});
    const RunResult run = runTool(args);
    EXPECT_EQ(run.status, 2) << args[0] << " " << args[1] << ": " << run.err;
  }
}

// The plug-in's run is the default and --method plugin names it: the same bytes.
TEST(RlMethodOptions, PluginRunIsTheDefaultAndUnchanged) {
  TempDir dir;
  ASSERT_EQ(runTool({"--make-sample", dir / "in.fits"}).status, 0);
  ASSERT_EQ(runTool({"-n", "3", dir / "in.fits", dir / "a.fits"}, "SOURCE_DATE_EPOCH=0").status, 0);
  ASSERT_EQ(runTool({"-n", "3", "--method", "plugin", dir / "in.fits", dir / "b.fits"}, "SOURCE_DATE_EPOCH=0").status, 0);
  const FitsData a = readFitsFile(dir / "a.fits"), b = readFitsFile(dir / "b.fits");
  EXPECT_TRUE(sameBits(a.pixels, b.pixels));
  EXPECT_EQ(a.cards, b.cards);
}

// On the fit the plug-in's dialog is not opened: the report says its estimate is null,
// and everything else (the output file's bytes, HISTORY included, the fields, the checks
// of the fit, the restoration) is what a run that opens it gives. The PSF pictures, which
// draw the plug-in's estimate, open it.
TEST(RlMethodOptions, WithoutTheDialogTheRunAndItsReportAreTheSame) {
  TempDir dir;
  ASSERT_EQ(runTool({"--make-sample", dir / "in.fits"}).status, 0);
  const std::vector<std::string> rl = {"--psf-from", "fit", "--method", "rl", "-n", "4"};
  std::vector<std::string> closed = rl, opened = rl;
  closed.insert(closed.end(), {"--report", dir / "a.json", dir / "in.fits", dir / "a.fits"});
  opened.insert(opened.end(), {"--report", dir / "b.json", "--report", dir / "look", dir / "in.fits", dir / "b.fits"});
  for (const std::vector<std::string>& args : {closed, opened}) {
    const RunResult run = runTool(args, "SOURCE_DATE_EPOCH=0");
    ASSERT_EQ(run.status, 0) << run.err;
  }
  EXPECT_EQ(readBytes(dir / "a.fits"), readBytes(dir / "b.fits"));

  nlohmann::json a = firstRecord(dir / "a.json"), b = firstRecord(dir / "b.json");
  EXPECT_TRUE(a["estimate"][0].is_null()) << a["estimate"];
  EXPECT_TRUE(a["psf_checks"]["plugin_estimate"].is_null()) << a["psf_checks"];
  EXPECT_EQ(b["estimate"][0]["minor_radius"], 1.3) << b["estimate"];
  EXPECT_TRUE(b["psf_checks"]["plugin_estimate"].contains("residual")) << b["psf_checks"];
  for (nlohmann::json* r : {&a, &b}) {
    for (const char* differs : {"estimate", "output", "timings"}) r->erase(differs);
    (*r)["psf_checks"].erase("plugin_estimate");
  }
  EXPECT_EQ(a.dump(1), b.dump(1));
}

// Pixels at the saturation level carry no weight: counted, and the clipped star comes
// back brighter than its clip without a dark ring around it.
TEST(RlMethodOptions, SaturatedPixelsAreLeftOut) {
  TempDir dir;
  const int w = 200, h = 200;
  std::vector<float> field = starField(w, h, 5);
  // One bright star, clipped.
  const float clip = 3000.0f;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double r2 = (x - 100.0) * (x - 100.0) + (y - 100.0) * (y - 100.0);
      float& v = field[static_cast<std::size_t>(y) * w + x];
      v = std::min(clip, static_cast<float>(v + 40000.0 * std::exp(-r2 / (2 * 1.3 * 1.3))));
    }
  writeFitsFixture(dir / "in.fits", FLOAT_IMG, w, h, 1, {field.begin(), field.end()});
  const RunResult run =
      runTool({"--method", "rl", "-n", "20", "--saturation", "3000", "--report", dir / "r.json", dir / "in.fits", dir / "out.fits"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json record = firstRecord(dir / "r.json");
  EXPECT_GE(record["restoration"]["clipped_pixels"].get<int>(), 9);
  const FitsData out = readFitsFile(dir / "out.fits");
  EXPECT_NE(historyOf(out).find("clipped pixels left out"), std::string::npos);
  EXPECT_GT(out.pixels[100 * w + 100], clip);
}

// The run over any number of threads, and on the plain loops, gives the same result and
// says the same of it: the sky, the stars the rule follows, the clipped pixels counted.
TEST(RlMethodOptions, ThreadsAndThePlainPathGiveTheSameResult) {
  TempDir dir;
  ASSERT_EQ(runTool({"--make-sample", dir / "in.fits"}).status, 0);
  const FitsData in = readFitsFile(dir / "in.fits");
  const float peak = *std::max_element(in.pixels.begin(), in.pixels.end());
  const std::string saturation = std::to_string(0.5 * peak);
  struct Way {
    const char* prefix;
    const char* threads;
  };
  std::vector<FitsData> outs;
  std::vector<nlohmann::json> records;
  for (const Way& way : {Way{"DECONV_BLUR=reference", "1"}, Way{"", "2"}, Way{"", "7"}}) {
    SCOPED_TRACE(std::string(way.prefix) + " -j " + way.threads);
    const std::string out = dir / (std::string("out") + way.threads + ".fits");
    const RunResult run = runTool({"--method", "rl", "-f", "-j", way.threads, "--saturation", saturation, "--report",
                                   dir / "r.json", dir / "in.fits", out},
                                  way.prefix);
    ASSERT_EQ(run.status, 0) << run.err;
    outs.push_back(readFitsFile(out));
    records.push_back(firstRecord(dir / "r.json")["restoration"]);
  }
  EXPECT_GT(records[0]["clipped_pixels"].get<int>(), 0);
  for (std::size_t k = 1; k < outs.size(); ++k) {
    EXPECT_EQ(records[k], records[0]);
    ASSERT_EQ(outs[k].pixels.size(), outs[0].pixels.size());
    EXPECT_TRUE(std::equal(outs[k].pixels.begin(), outs[k].pixels.end(), outs[0].pixels.begin(),
                           [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }));
  }
}

}  // namespace
}  // namespace clitest
