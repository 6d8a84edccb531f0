// The progress bar reads only the plug-in's iteration titles.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tool/report/progress.h"

namespace clitest {
namespace {

// The title must match to its end, with a count above zero: 3/, 3/0 and 3/10x are refused. The
// index starts at 0, so 9/10 is the last of ten.
TEST(ProgressTest, ReadsOnlyTheIterationTitles) {
  struct Title {
    const char* text;
    bool accepted;
    // Compared only for accepted titles; the zeros in refused rows are fillers.
    long index, count;
  };
  for (const Title& t : {Title{"Iteration 0/10", true, 0, 10}, Title{"Iteration 9/10", true, 9, 10},
                         Title{"Iteration 1234/5000", true, 1234, 5000}, Title{"Orig Image", false, 0, 0},
                         Title{"in.fits Deconvolved ( 10 Iters)", false, 0, 0}, Title{"Iteration 3/", false, 0, 0},
                         Title{"Iteration 3/0", false, 0, 0}, Title{"Iteration 3/10x", false, 0, 0}}) {
    long index = -1, count = -1;
    EXPECT_EQ(cli::Progress::parseIteration(t.text, index, count), t.accepted) << t.text;
    if (t.accepted) {
      EXPECT_EQ(index, t.index) << t.text;
      EXPECT_EQ(count, t.count) << t.text;
    }
  }
  // Plane index 1 counts from 0 and reads 2/3. The bar is 30 characters wide: 5/10 gives 15 equals
  // signs, then the arrow head and 14 blanks.
  EXPECT_EQ(cli::Progress::render(1, 3, 5, 10, 75.0), "plane 2/3 [===============>              ] 5/10  ETA 1:15");
}

}  // namespace
}  // namespace clitest

namespace clitest {
namespace {

std::string told(const std::function<void(cli::BatchProgress&)>& steps, cli::ProgressStyle style, int inputs) {
  std::FILE* out = std::tmpfile();
  {
    // The inner block destroys progress before the file is rewound and closed, so anything written
    // on destruction is captured and the stream outlives its user.
    cli::BatchProgress progress(out, style, inputs);
    steps(progress);
  }
  std::rewind(out);
  std::string text;
  for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
  std::fclose(out);
  return text;
}

// The second input fails before any stage and has no output path. The escape byte in its name must
// come out as text, or a terminal would act on it.
TEST(BatchProgressTest, EachStyleTellsTheStartsTheEndsAndTheSummary) {
  const auto steps = [](cli::BatchProgress& p) {
    p.inputStarted(0, "a.fits");
    p.stage("reading");
    p.startPlane(0, 1);
    p.onTitle("Iteration 0/2");
    p.onTitle("Iteration 1/2");
    p.onTitle("a.fits Deconvolved (  2 Iters)");
    p.inputEnded("out/a.fits", "ok", "", 1.25);
    p.inputStarted(1, "b\x1b[2J.fits");
    p.inputEnded("", "failed", "not an image", 0.0);
    p.finished(1.3);
  };
  // 1.25 is exact in binary, so one decimal is a tie that rounds to the even digit: 1.2 s.
  EXPECT_EQ(told(steps, cli::ProgressStyle::Lines, 2),
            "1/2 a.fits: started\n"
            "1/2 a.fits -> out/a.fits: done, 2 iterations, 1.2 s\n"
            "2/2 b\\x1b[2J.fits: started\n"
            "2/2 b\\x1b[2J.fits: failed, 0.0 s\n"
            "deconvolve: 2 inputs: 1 done, 0 skipped, 1 failed, 0 exist already, 1.3 s\n");
  EXPECT_EQ(told(steps, cli::ProgressStyle::Quiet, 2), "");
  // The bar redraws one line in place; every closing line and the summary stand alone.
  const std::string bar = told(steps, cli::ProgressStyle::Bar, 2);
  // The carriage return goes back to the line's start and \033[K wipes what a longer earlier text
  // left. A closing line clears first and ends in a newline, so later redraws leave it alone.
  EXPECT_NE(bar.find("\r1/2 a.fits: reading\033[K"), std::string::npos) << bar;
  EXPECT_NE(bar.find("\r1/2 a.fits [===============>              ] 1/2"), std::string::npos) << bar;
  EXPECT_NE(bar.find("\r\033[K1/2 a.fits -> out/a.fits: done, 2 iterations, 1.2 s\n"), std::string::npos) << bar;
  EXPECT_NE(bar.find("deconvolve: 2 inputs: 1 done"), std::string::npos) << bar;

  std::istringstream json(told(steps, cli::ProgressStyle::Json, 2));
  std::vector<std::string> events;
  for (std::string line; std::getline(json, line);) {
    const nlohmann::json object = nlohmann::json::parse(line);  // each line one whole object
    events.push_back(object["event"]);
    // The index counts from 1 here, though inputStarted was given 0 for this input.
    if (object["event"] == "end" && object["index"] == 1) {
      EXPECT_EQ(object["status"], "ok");
      EXPECT_EQ(object["iterations"], 2);
      EXPECT_EQ(object["output"], "out/a.fits");
    }
    if (object["event"] == "summary") {
      EXPECT_EQ(object["failed"], 1);
    }
  }
  // The checks in the loop run only for events that arrive; this list also catches a missing,
  // extra or misplaced one.
  EXPECT_EQ(events, (std::vector<std::string>{"start", "stage", "iteration", "iteration", "iteration", "end",
                                              "start", "end", "summary"}));
}

// Quiet wins over a named style, and a named style over the stream; an empty name or auto leaves
// the choice to whether the stream is a terminal.
TEST(BatchProgressTest, TheStyleFollowsTheStreamUnlessAskedFor) {
  EXPECT_EQ(cli::progressStyleFor(false, "", true), cli::ProgressStyle::Bar);
  EXPECT_EQ(cli::progressStyleFor(false, "auto", false), cli::ProgressStyle::Lines);
  EXPECT_EQ(cli::progressStyleFor(false, "json", true), cli::ProgressStyle::Json);
  EXPECT_EQ(cli::progressStyleFor(false, "bar", false), cli::ProgressStyle::Bar);
  EXPECT_EQ(cli::progressStyleFor(true, "json", true), cli::ProgressStyle::Quiet);
  // The backslash is doubled so that a name spelling out \x0a differs from one holding a newline.
  EXPECT_EQ(cli::printableName("a\\b\nc\x7f"), "a\\\\b\\x0ac\\x7f");
}

}  // namespace
}  // namespace clitest
