// The command line as the tool reads it, in process: whole numbers are decimal digits
// and reach the dialog as the number meant.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"

namespace clitest {
namespace {

int parse(std::vector<std::string> args, cli::Options& o) {
  args.insert(args.begin(), "deconvolve");
  args.push_back("in.fits");
  args.push_back("out.fits");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return cli::parseOptions(static_cast<int>(argv.size()), argv.data(), o);
}

TEST(OptionsTest, WholeNumbersAreDecimalDigitsOnly) {
  struct Case {
    std::vector<std::string> args;
    int status;  // -1: the job runs
    std::string iterations, centerX;
  };
  const Case cases[] = {
      {{"-n", "010"}, -1, "10", ""},  // CLI11 alone read this as octal 8
      {{"-n", "08"}, -1, "8", ""},    // and this as an error
      {{"-n", "0x10"}, 2, "", ""},
      {{"-n", "0b11"}, 2, "", ""},
      {{"-n", "+5"}, 2, "", ""},
      {{"-n", "2147483647"}, -1, "2147483647", ""},
      {{"-n", "2147483648"}, 2, "", ""},
      {{"-n", "99999999999999999999999"}, 2, "", ""},
      {{"--center-x", "0x10"}, 2, "", ""},
      {{"--center-x", "0012"}, -1, "", "12"},
      {{"--center-x", "32768"}, 2, "", ""},
      {{"-j", "010"}, -1, "", ""},
      {{"-j", "0"}, 2, "", ""},
  };
  for (const Case& c : cases) {
    cli::Options o;
    const int status = parse(c.args, o);
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(status, c.status);
    if (status != -1) continue;
    EXPECT_EQ(o.fields.iterations.value_or(""), c.iterations);
    EXPECT_EQ(o.fields.centerX.value_or(""), c.centerX);
    if (c.args[0] == "-j") {
      EXPECT_EQ(o.threads, 10);
    }
  }
}

// --report is shared by the run report and the pictures of the estimate: the name says
// which, each may be given once, and neither takes the INPUTs that follow it.
TEST(OptionsTest, ReportNamesSayWhichReportTheyAre) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string json, prefix;  // where the names went, also when the options are refused
  };
  const Case cases[] = {
      {{"--report", "run.json"}, -1, "run.json", ""},
      {{"--report", "look"}, -1, "", "look"},
      {{"--report", "out/m51.fits"}, -1, "", "out/m51.fits"},
      {{"--report", ".json"}, -1, "", ".json"},  // no name before the extension: a prefix
      {{"--report", "run.json", "--report", "look"}, -1, "run.json", "look"},
      {{"--report", "run.json", "--report", "again.json"}, 2, "run.json", ""},
      {{"--report", "look", "--report", "again"}, 2, "", "look"},
  };
  for (const Case& c : cases) {
    cli::Options o;
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(parse(c.args, o), c.status);
    EXPECT_EQ(o.reportJson, c.json);
    EXPECT_EQ(o.reportPrefix, c.prefix);
    if (c.status != -1) continue;
    EXPECT_EQ(o.inputs, std::vector<std::string>{"in.fits"});
    EXPECT_EQ(o.output, "out.fits");
  }
}

}  // namespace
}  // namespace clitest
