// The progress bar reads only the plug-in's iteration titles.
#include <gtest/gtest.h>

#include "tool/report/progress.h"

namespace clitest {
namespace {

TEST(ProgressTest, ReadsOnlyTheIterationTitles) {
  struct Title {
    const char* text;
    bool accepted;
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
  EXPECT_EQ(cli::Progress::render(1, 3, 5, 10, 75.0), "plane 2/3 [===============>              ] 5/10  ETA 1:15");
}

}  // namespace
}  // namespace clitest
