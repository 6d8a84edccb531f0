// Each kind of bad input or output ends with the right status, a message that names
// the file and the problem, and no output file, partial or temporary, left behind.
#include <gtest/gtest.h>
#include <fitsio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tiffio.h>

#include <fstream>
#include <functional>

#include "tests/cli/cli_support.h"

namespace clitest {
namespace {

constexpr int W = 100;
constexpr int H = 96;

void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

void writeSample(const std::string& path) {
  const std::vector<float> f = starField(W, H);
  writeFitsFixture(path, -32, W, H, 1, {f.begin(), f.end()});
}

void truncate(const std::string& path, std::size_t keep) {
  const std::string bytes = readBytes(path);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<long>(keep));
}

struct BadCase {
  const char* name;
  std::function<void(const TempDir&)> setup;
  std::vector<std::string> args;  // "@" stands for the temporary directory
  int status;
  std::vector<std::string> messages;  // each must appear on stderr ("@" as above)
  std::vector<std::string> after;     // the directory's entries when it is over
  std::string shell = "";             // shell commands before the tool's
};

class BadInputTest : public ::testing::TestWithParam<BadCase> {};

std::string expand(const std::string& s, const TempDir& dir) {
  std::string out = s;
  for (std::size_t at; (at = out.find('@')) != std::string::npos;) out.replace(at, 1, dir.path());
  return out;
}

TEST_P(BadInputTest, FailsCleanly) {
  const BadCase& c = GetParam();
  TempDir dir;
  if (c.setup) c.setup(dir);
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(expand(a, dir));
  const RunResult run = runTool(args, c.shell);
  EXPECT_EQ(run.status, c.status) << run.err << run.out;
  for (const std::string& m : c.messages) EXPECT_NE(run.err.find(expand(m, dir)), std::string::npos) << run.err;
  EXPECT_EQ(dir.names(), c.after);
}

const auto sample = [](const TempDir& d) { writeSample(d / "in.fits"); };

INSTANTIATE_TEST_SUITE_P(
    Inputs, BadInputTest,
    ::testing::Values(
        BadCase{"MissingFile", nullptr, {"@/none.fits", "@/out.fits"}, 1, {"@/none.fits: no such file"}, {}},
        BadCase{"NotAnImage", [](const TempDir& d) { writeText(d / "notes.fits", "SIMPLE? no, just text\n"); },
                {"@/notes.fits", "@/out.fits"}, 1, {"@/notes.fits: not an image"}, {"notes.fits"}},
        BadCase{"FitsWithOnlyATable",
                [](const TempDir& d) {
                  fitsfile* f = nullptr;
                  int status = 0;
                  char name[] = "x", form[] = "E";
                  char* names[] = {name};
                  char* forms[] = {form};
                  fits_create_diskfile(&f, (d / "empty.fits").c_str(), &status);
                  fits_create_img(f, 8, 0, nullptr, &status);
                  fits_create_tbl(f, BINARY_TBL, 0, 1, names, forms, nullptr, "TABLE", &status);
                  fits_close_file(f, &status);
                  ASSERT_EQ(status, 0);
                },
                {"@/empty.fits", "@/out.fits"}, 1, {"@/empty.fits: not an image"}, {"empty.fits"}},
        BadCase{"TruncatedFits",
                [](const TempDir& d) {
                  writeSample(d / "cut.fits");
                  truncate(d / "cut.fits", 2880 * 3);
                },
                {"@/cut.fits", "@/out.fits"}, 1, {"@/cut.fits: ", "truncated"}, {"cut.fits"}},
        BadCase{"TruncatedTiff",
                [](const TempDir& d) {
                  const std::vector<float> f = starField(W, H);
                  writeTiffFixture(d / "cut.tif", W, H, 1, 16, SAMPLEFORMAT_UINT, false, false, {f.begin(), f.end()});
                  truncate(d / "cut.tif", 4000);
                },
                {"@/cut.tif", "@/out.fits"}, 1, {"@/cut.tif: "}, {"cut.tif"}},
        BadCase{"CubeOfTwoPlanes",
                [](const TempDir& d) {
                  writeFitsFixture(d / "cube.fits", -32, 20, 20, 2, std::vector<double>(800, 1.0));
                },
                {"@/cube.fits", "@/out.fits"}, 1, {"@/cube.fits: the image has 2 planes"}, {"cube.fits"}},
        BadCase{"NoSuchHdu", sample, {"--hdu", "3", "@/in.fits", "@/out.fits"}, 1,
                {"@/in.fits: there is no HDU 3"}, {"in.fits"}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Outputs, BadInputTest,
    ::testing::Values(
        BadCase{"DirectoryMissing", sample, {"@/in.fits", "@/no/such/dir/out.fits"}, 1,
                {"@/no/such/dir/out.fits: cannot be written"}, {"in.fits"}},
        BadCase{"OutputIsADirectory", [](const TempDir& d) {
                  writeSample(d / "in.fits");
                  mkdir((d / "out.fits").c_str(), 0755);
                },
                {"@/in.fits", "@/out.fits"}, 1, {"@/out.fits: is a directory"}, {"in.fits", "out.fits"}},
        BadCase{"ExistingOutputKept", [](const TempDir& d) {
                  writeSample(d / "in.fits");
                  writeText(d / "out.fits", "precious");
                },
                // 3: refused because it exists, which a pipeline tells from a failure.
                {"-n", "1", "@/in.fits", "@/out.fits"}, 3, {"@/out.fits: already exists", "--force"},
                {"in.fits", "out.fits"}},
        BadCase{"ExistingPreviewKept", [](const TempDir& d) {
                  writeSample(d / "in.fits");
                  writeText(d / "p-psf.png", "precious");
                },
                {"-n", "1", "--preview", "@/p", "@/in.fits", "@/out.fits"}, 3, {"@/p-psf.png: already exists"},
                {"in.fits", "p-psf.png"}},
        // The disk fills up while the result is written: no partial file may stay.
        // (A file size limit of 40 blocks of 512 bytes, with the signal ignored, makes
        // write() fail as on a full disk.)
        BadCase{"WriteFailsHalfway", sample, {"-n", "1", "@/in.fits", "@/out.fits"}, 1, {"@/out.fits: "},
                {"in.fits"}, "trap '' XFSZ; ulimit -f 40;"},
        // Two outputs that are one file, however spelt, are refused before anything is
        // written: with --force the PSF would replace the result, without it the result
        // would be written and then reported as existing.
        BadCase{"PsfSpeltAsTheOutput", sample, {"-f", "--psf", "@/./out.fits", "@/in.fits", "@/out.fits"}, 2,
                {"@/./out.fits: is the same file as @/out.fits"}, {"in.fits"}},
        BadCase{"PsfLinkedToTheOutput",
                [](const TempDir& d) {
                  writeSample(d / "in.fits");
                  writeText(d / "out.fits", "precious");
                  link((d / "out.fits").c_str(), (d / "psf.fits").c_str());
                },
                {"-f", "--psf", "@/psf.fits", "@/in.fits", "@/out.fits"}, 2, {"named for two outputs"},
                {"in.fits", "out.fits", "psf.fits"}},
        // Standard output is checked like any file: a full disk is a failure.
        BadCase{"EstimateToAFullDisk", sample, {"--estimate", "--json", "@/in.fits"}, 1,
                {"standard output: cannot write"}, {"in.fits"}, "sh -c '\"$0\" \"$@\" >/dev/full'"},
        BadCase{"HelpToAFullDisk", nullptr, {"--help"}, 1, {"standard output: cannot write"}, {},
                "sh -c '\"$0\" \"$@\" >/dev/full'"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Usage, BadInputTest,
    ::testing::Values(
        BadCase{"NoArguments", nullptr, {}, 2, {"INPUT is required"}, {}},
        BadCase{"NoOutput", sample, {"@/in.fits"}, 2, {"OUTPUT is required"}, {"in.fits"}},
        BadCase{"UnknownOption", sample, {"--sharpen", "@/in.fits", "@/out.fits"}, 2, {"--sharpen"}, {"in.fits"}},
        BadCase{"UnknownModel", sample, {"--model", "blur", "@/in.fits", "@/out.fits"}, 2, {"blur"}, {"in.fits"}},
        BadCase{"RadiusNotANumber", sample, {"--minor-radius", "1.5px", "@/in.fits", "@/out.fits"}, 2,
                {"--minor-radius"}, {"in.fits"}},
        BadCase{"NegativeMajorRadius", sample, {"--major-corner", "-2", "@/in.fits", "@/out.fits"}, 2,
                {"--major-corner", "above 0 and at most 100"}, {"in.fits"}},
        // The centre field takes digits only: "-5" would silently become 5.
        BadCase{"NegativeCentre", sample, {"--center-x", "-5", "@/in.fits", "@/out.fits"}, 2, {"--center-x"},
                {"in.fits"}},
        // From 2^31 on the dialog's count reads as negative and no iteration would run.
        BadCase{"IterationsBeyondTheDialog", sample, {"-n", "2147483648", "@/in.fits", "@/out.fits"}, 2,
                {"--iterations"}, {"in.fits"}},
        BadCase{"UnknownOutputFormat", sample, {"@/in.fits", "@/out.jpg"}, 2, {"@/out.jpg"}, {"in.fits"}},
        BadCase{"OutputIsTheInput", sample, {"--force", "@/in.fits", "@/in.fits"}, 2, {"never modified"},
                {"in.fits"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The blur's gain over its passes, against the float range, for a W x H image. At the
// bound: a plane of ones blurred with these fields reaches 2^127.8 at a minor radius of
// 45 and 2^128.5 at 45.1; at 45 the least image the plug-in can be handed (pixels near 0,
// one iteration) still runs. (The fit, not the plug-in's estimate, for the scale asked.)
INSTANTIATE_TEST_SUITE_P(
    PsfGain, BadInputTest,
    ::testing::Values(
        BadCase{"JustWithinTheFloatRange", sample,
                {"-n", "1", "--psf-from", "fit", "--scale", "5.421010862427522e-20", "--minor-radius", "45", "--major-center", "1",
                 "--major-corner", "2", "--center-x", "50", "--center-y", "48", "@/in.fits", "@/out.fits"},
                0, {}, {"in.fits", "out.fits"}},
        BadCase{"JustPastTheFloatRange", sample,
                {"-n", "1", "--psf-from", "fit", "--scale", "5.421010862427522e-20", "--minor-radius", "45.1", "--major-center", "1",
                 "--major-corner", "2", "--center-x", "50", "--center-y", "48", "@/in.fits", "@/out.fits"},
                2,
                {"@/in.fits: --minor-radius 45.1, --major-center 1 and --major-corner 2 (given), about the optical "
                 "centre --center-x 50 --center-y 48 (given): a PSF the plug-in cannot run on this 100 x 96 image",
                 "1018 passes", "2^128"},
                {"in.fits"}},
        // Below the bound the gain still compounds with the pixels and the iterations: a
        // result with infinite pixels says what the PSF's blur does.
        BadCase{"ResultBeyondFloatsBelowTheBound", sample,
                {"-n", "1", "--minor-radius", "45", "--major-center", "1", "--major-corner", "2", "--center-x", "50",
                 "--center-y", "48", "@/in.fits", "@/out.fits"},
                1, {"NaN or infinite pixels", "The PSF's blur alone scales the image by 2^127.8 over its 1013 passes"},
                {"in.fits"}},
        // One radius typed, the others the plug-in's estimate: checked once the dialog
        // shows them.
        BadCase{"MinorFarAboveTheMajorShown", sample, {"--minor-radius", "50", "@/in.fits", "@/out.fits"}, 2,
                {"@/in.fits: --minor-radius 50 (given), --major-center ", "(the plug-in's estimate)",
                 "past the largest float"},
                {"in.fits"}},
        // A centre far outside draws kernels beyond their anchors, whose sums can vanish:
        // the estimate blurred to nearly nothing, and the quotient by it overflows.
        BadCase{"CentreFarOutside", sample,
                {"--model", "tracking", "--minor-radius", "0.01", "--major-center", "0.01", "--major-corner", "0.3",
                 "--center-x", "32767", "--center-y", "32767", "@/in.fits", "@/out.fits"},
                2, {"by as little as 2^-", "its quotient of the image by that passes the largest float"},
                {"in.fits"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Refused before the run: no iteration starts.
TEST(PsfGainTest, RefusedBeforeAnyIteration) {
  TempDir dir;
  writeSample(dir / "in.fits");
  const RunResult run = runTool({"--progress", "json", "--minor-radius", "50", dir / "in.fits", dir / "out.fits"});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("a PSF the plug-in cannot run"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("\"event\":\"iteration\""), std::string::npos) << run.err;
}

TEST(OverwriteTest, ForceReplacesAnExistingOutputWhole) {
  TempDir dir;
  writeSample(dir / "in.fits");
  std::ofstream(dir / "out.fits") << "old";
  const RunResult run = runTool({"--force", "-n", "1", dir / "in.fits", dir / "out.fits"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readFitsFile(dir / "out.fits").axes, (std::vector<long>{W, H}));
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.fits", "out.fits"}));
}

}  // namespace
}  // namespace clitest
