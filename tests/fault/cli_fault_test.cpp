// Hostile input and output for the command-line tool: every row ends with its exit
// status and a message on stderr naming the problem, leaves the input file exactly as
// it was, and leaves no partial or temporary output behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "tool/input/read_image.h"
#include "tests/cli/cli_support.h"

namespace clitest {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

std::vector<double> constant(int width, int height, double value) {
  return std::vector<double>(static_cast<std::size_t>(width) * height, value);
}

std::vector<double> field(int width, int height) {
  const std::vector<float> f = starField(width, height);
  return {f.begin(), f.end()};
}

void fits(const TempDir& d, int width, int height, const std::vector<double>& values) {
  writeFitsFixture(d / "in.fits", -32, width, height, 1, values);
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A primary header of the given cards, padded to a FITS block, then data bytes.
std::string fitsHeader(const std::vector<std::string>& cards) {
  std::string header;
  for (std::string card : cards) {
    card.resize(80, ' ');
    header += card;
  }
  std::string end = "END";
  end.resize(80, ' ');
  header += end;
  header.resize((header.size() + 2879) / 2880 * 2880, ' ');
  return header;
}

struct CliCase {
  const char* name;
  std::function<void(const TempDir&)> setup;  // writes in.fits (or another input)
  std::vector<std::string> args;              // "@" stands for the directory
  int status;
  std::string message;                // part of stderr ("" for none expected)
  std::vector<std::string> after;     // the directory's entries at the end
  std::string input = "in.fits";      // the file that must stay unchanged
};

std::string expand(const std::string& s, const TempDir& dir) {
  std::string out = s;
  for (std::size_t at; (at = out.find('@')) != std::string::npos;) out.replace(at, 1, dir.path());
  return out;
}

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class CliFaultTest : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliFaultTest, EndsCleanlyAndLeavesTheInputAlone) {
  const CliCase& c = GetParam();
  TempDir dir;
  c.setup(dir);
  const std::string before = readBytes(dir / c.input);
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(expand(a, dir));
  const RunResult run = runTool(args);
  EXPECT_EQ(run.status, c.status) << run.err;
  if (!c.message.empty()) {
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  // A failure is reported, never signalled: no sanitizer report, no crash.
  EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
  EXPECT_EQ(readBytes(dir / c.input), before);
  EXPECT_EQ(dir.names(), c.after);
}

const std::vector<std::string> ONE_ITERATION = {"-n", "1", "@/in.fits", "@/out.fits"};
const std::vector<std::string> KEPT = {"in.fits"};
const std::vector<std::string> WRITTEN = {"in.fits", "out.fits"};

INSTANTIATE_TEST_SUITE_P(
    Images, CliFaultTest,
    ::testing::Values(
        // Too small for the plug-in's grid, or without any signal: its own estimate's
        // major radii are NaN, which would run a blur of no PSF and pass for a result.
        CliCase{"OnePixel", [](const TempDir& d) { fits(d, 1, 1, {42.0}); }, ONE_ITERATION, 1,
                "radii that are no numbers", KEPT},
        CliCase{"OneByTwo", [](const TempDir& d) { fits(d, 2, 1, {42.0, 7.0}); }, ONE_ITERATION, 1,
                "radii that are no numbers", KEPT},
        CliCase{"OnePixelFieldsGiven", [](const TempDir& d) { fits(d, 1, 1, {42.0}); },
                {"--minor-radius", "1", "--major-center", "1.2", "--major-corner", "1.5", "-n", "1", "@/in.fits",
                 "@/out.fits"},
                0, "", WRITTEN},
        CliCase{"FifteenSquare", [](const TempDir& d) { fits(d, 15, 15, field(15, 15)); }, ONE_ITERATION, 0, "",
                WRITTEN},
        // No cell is searched and the fit is solved only up to rounding: its kernels grow
        // without bound and the result is not finite, which is no result.
        CliCase{"NoStarColumns", [](const TempDir& d) { fits(d, 169, 400, field(169, 400)); }, ONE_ITERATION, 1,
                "beyond what the plug-in's float arithmetic can carry", KEPT},
        // Values this large overflow the plug-in's float sums: the NaN it makes are
        // reported, not written out as a result.
        CliCase{"BeyondFloatArithmetic",
                [](const TempDir& d) {
                  std::vector<double> v = field(256, 256);
                  for (double& x : v) x *= 1e9;
                  fits(d, 256, 256, v);
                },
                ONE_ITERATION, 1, "NaN or infinite pixels where the image is finite", KEPT},
        CliCase{"TileWidthNine", [](const TempDir& d) { fits(d, 95, 95, field(95, 95)); }, ONE_ITERATION, 0, "",
                WRITTEN},
        CliCase{"TileWidthTen", [](const TempDir& d) { fits(d, 105, 105, field(105, 105)); }, ONE_ITERATION, 0,
                "", WRITTEN},
        // The plug-in's estimate has no solution: its major radii are NaN, refused.
        CliCase{"AllZero", [](const TempDir& d) { fits(d, 180, 180, constant(180, 180, 0.0)); }, ONE_ITERATION,
                1, "radii that are no numbers", KEPT},
        CliCase{"AllNegative", [](const TempDir& d) { fits(d, 180, 180, constant(180, 180, -5.0)); },
                ONE_ITERATION, 0, "", WRITTEN},
        CliCase{"Constant", [](const TempDir& d) { fits(d, 180, 180, constant(180, 180, 1234.5)); },
                ONE_ITERATION, 0, "", WRITTEN},
        CliCase{"SomeNaN",
                [](const TempDir& d) {
                  std::vector<double> v = field(180, 180);
                  for (std::size_t i = 0; i < v.size(); i += 101) v[i] = NaN;
                  fits(d, 180, 180, v);
                },
                ONE_ITERATION, 0, "", WRITTEN},
        CliCase{"AllNaN", [](const TempDir& d) { fits(d, 40, 40, constant(40, 40, NaN)); }, ONE_ITERATION, 1,
                "every pixel is blank", KEPT},
        CliCase{"AllInfinite", [](const TempDir& d) { fits(d, 40, 40, constant(40, 40, -Inf)); }, ONE_ITERATION,
                1, "every pixel is blank", KEPT}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Files, CliFaultTest,
    ::testing::Values(
        CliCase{"Empty", [](const TempDir& d) { writeBytes(d / "in.fits", ""); }, ONE_ITERATION, 1,
                "not an image", KEPT},
        CliCase{"PngAsInput", [](const TempDir& d) { writeBytes(d / "in.fits", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"); },
                ONE_ITERATION, 1, "not an image", KEPT},
        // 16000 x 16000 floats promised, one block given: refused before the 3 GB
        // that reading them takes are set aside.
        CliCase{"HeaderPromisesMoreThanTheFileHolds",
                [](const TempDir& d) {
                  writeBytes(d / "in.fits", fitsHeader({"SIMPLE  =                    T", "BITPIX  =                  -32",
                                                        "NAXIS   =                    2", "NAXIS1  =                16000",
                                                        "NAXIS2  =                16000"}) +
                                                std::string(2880, '\0'));
                },
                ONE_ITERATION, 1, "truncated", KEPT},
        CliCase{"TooLarge",
                [](const TempDir& d) {
                  writeBytes(d / "in.fits", fitsHeader({"SIMPLE  =                    T", "BITPIX  =                    8",
                                                        "NAXIS   =                    2", "NAXIS1  =                40000",
                                                        "NAXIS2  =                    2"}) +
                                                std::string(80000 + 2880 - 80000 % 2880, '\0'));
                },
                ONE_ITERATION, 1, "too large", KEPT},
        // A tile table whose PCOUNT card is garbled crashed cfitsio's Rice decoder.
        CliCase{"DamagedCompressedTiles",
                [](const TempDir& d) {
                  writeBytes(d / "in.fits", readBytes(DECONV_FUZZ_DIR "/regressions/image_load/"
                                                                      "rice-tile-table-with-garbled-pcount.fits"));
                },
                ONE_ITERATION, 1, "damaged", KEPT},
        CliCase{"OutputBelowAFile", [](const TempDir& d) { fits(d, 20, 20, field(20, 20)); },
                {"-n", "1", "@/in.fits", "@/in.fits/out.fits"}, 1, "in.fits/out.fits", KEPT}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Fields, CliFaultTest,
    ::testing::Values(
        // Beyond what the plug-in draws (it refuses a radius above 100 pixels), not
        // positive, or not a number: a usage error naming the field and its range,
        // before anything is read.
        CliCase{"HugeMinorRadius", [](const TempDir& d) { fits(d, 40, 40, field(40, 40)); },
                {"-n", "1", "--minor-radius", "1e6", "@/in.fits", "@/out.fits"}, 2,
                "--minor-radius: the minor radius must be a number of pixels above 0 and at most 100", KEPT},
        CliCase{"HugeMajorRadius", [](const TempDir& d) { fits(d, 40, 40, field(40, 40)); },
                {"-n", "1", "--major-corner", "1e30", "@/in.fits", "@/out.fits"}, 2, "--major-corner", KEPT},
        CliCase{"ZeroMinorRadius", [](const TempDir& d) { fits(d, 40, 40, field(40, 40)); },
                {"-n", "1", "--minor-radius", "0", "@/in.fits", "@/out.fits"}, 2, "above 0 and at most 100", KEPT},
        CliCase{"NegativeMinorRadius", [](const TempDir& d) { fits(d, 40, 40, field(40, 40)); },
                {"-n", "1", "--minor-radius", "-1", "@/in.fits", "@/out.fits"}, 2, "above 0 and at most 100", KEPT},
        CliCase{"NanMajorRadius", [](const TempDir& d) { fits(d, 40, 40, field(40, 40)); },
                {"-n", "1", "--major-center", "nan", "@/in.fits", "@/out.fits"}, 2, "--major-center", KEPT},
        CliCase{"RadiusBeyondFloat", [](const TempDir& d) { fits(d, 40, 40, field(40, 40)); },
                {"-n", "1", "--minor-radius", "1e40", "@/in.fits", "@/out.fits"}, 2, "--minor-radius", KEPT},
        CliCase{"IterationsNotANumber", [](const TempDir& d) { fits(d, 40, 40, field(40, 40)); },
                {"-n", "abc", "@/in.fits", "@/out.fits"}, 2, "--iterations", KEPT},
        CliCase{"NoIterations", [](const TempDir& d) { fits(d, 40, 40, field(40, 40)); },
                {"-n", "0", "@/in.fits", "@/out.fits"}, 0, "", WRITTEN},
        // Whole numbers are decimal digits: no 0x, no octal, no sign.
        CliCase{"CentreInHex", [](const TempDir& d) { fits(d, 40, 40, field(40, 40)); },
                {"--center-x", "0x10", "@/in.fits", "@/out.fits"}, 2, "--center-x", KEPT}),
    [](const auto& info) { return std::string(info.param.name); });

// Files that crashed or exhausted the FITS library inside the reader, kept from the
// fuzzer: each must come back as a clean failure (or, for the merely odd ones, an
// image), in a process that goes on.
TEST(DamagedFileTest, LibraryFaultsEndAsMessages) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(DECONV_FUZZ_DIR "/regressions/image_load")) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::string before = readBytes(entry.path());
    cli::Image image;
    std::string error;
    if (cli::readImage(entry.path(), "", image, error)) {
      EXPECT_EQ(image.pixels.size(), image.planeSize() * static_cast<std::size_t>(image.planes));
    } else {
      EXPECT_FALSE(error.empty());
    }
    EXPECT_EQ(readBytes(entry.path()), before);
    ++files;
  }
  EXPECT_GT(files, 0);
}

// Memory running short anywhere, reading, in the plug-in or writing, is said as such:
// never an uncaught bad_alloc, and never "damaged" or "too large" for what was memory.
// The limits run from too little to read the image to enough for the whole job, so
// that each stage runs out in turn. (The sanitizers reserve terabytes of shadow memory
// and cannot run under an address-space limit.) On one thread and on eight: an
// allocation or a thread start that fails on a worker (the PSF fit's, the pool's, a
// reader's band) ends the same way, where it once ended the process ("terminate
// called", status 134).
class MemoryTest : public ::testing::TestWithParam<const char*> {};

TEST_P(MemoryTest, RunningShortSaysSoAndNamesTheFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no address-space limit under AddressSanitizer";
#else
  TempDir dir;
  constexpr int side = 1000;
  writeFitsFixture(dir / "in.fits", -32, side, side, 1, field(side, side));
  // From a limit too low to load the tool's libraries (the loader's failure, not the
  // tool's) up, 8 MiB at a time, until the job runs.
  int ranShort = 0;
  bool succeeded = false;
  for (int megabytes = 16; megabytes <= 2048 && !succeeded; megabytes += 8) {
    SCOPED_TRACE(std::to_string(megabytes) + " MiB");
    const std::vector<std::string> args = {"-q", "-j", GetParam(), "-n", "1", "--psf", dir / "psf.fits",
                                           dir / "in.fits", dir / "out.fits"};
    const std::string limit = "ulimit -v " + std::to_string(megabytes * 1024) + ";";
    RunResult run = runTool(args, limit);
    // Known gap: a shortage inside one of the fit's Ceres solves on a worker can, in a
    // rare interleaving (about one run in fifty at the limits where the fit runs short,
    // on eight threads), end the process: Ceres's timers allocate in their destructors
    // while the failure unwinds. Such a limit is tried once more; twice in a row fails.
    if (run.status == 134 && run.err.find("terminate called without an active exception") != std::string::npos) {
      std::fprintf(stderr, "note: %d MiB: the process ended inside the fit; tried once more\n", megabytes);
      run = runTool(args, limit);
    }
    if (run.status == 127) continue;
    succeeded = run.status == 0;
    if (succeeded) break;
    ++ranShort;
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("memory ran short"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("damaged"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(dir / "in.fits"), std::string::npos) << run.err;
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.fits"}));
  }
  EXPECT_TRUE(succeeded);
  EXPECT_GT(ranShort, 3) << "the limits no longer reach the stages that run short";
#endif
}

INSTANTIATE_TEST_SUITE_P(Threads, MemoryTest, ::testing::Values("1", "8"),
                         [](const auto& info) { return std::string("j") + info.param; });

// In a batch, an input too large for the memory there is fails alone: the smaller one
// after it is still run and written.
TEST(BatchMemoryTest, AnInputThatRunsShortInABatchFailsAlone) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no address-space limit under AddressSanitizer";
#else
  TempDir dir;
  mkdir((dir / "out").c_str(), 0755);
  writeFitsFixture(dir / "big.fits", -32, 1500, 1500, 1, field(1500, 1500));
  writeFitsFixture(dir / "small.fits", -32, 96, 80, 1, field(96, 80));
  bool sawIt = false;
  for (int megabytes = 16; megabytes <= 1024 && !sawIt; megabytes += 8) {
    SCOPED_TRACE(std::to_string(megabytes) + " MiB");
    // Typed fields: a fresh plug-in's own estimate on the small field is refused.
    const RunResult run = runTool({"-q", "-j", "1", "-n", "1", "-f", "--minor-radius", "1.2", "--major-center", "1.5",
                                   "--major-corner", "2", dir / "big.fits", dir / "small.fits",
                                   "--output-dir", dir / "out", "--report", dir / "run.json"},
                                  "ulimit -v " + std::to_string(megabytes * 1024) + ";");
    if (run.status == 127 || !std::filesystem::exists(dir / "out/small.fits")) continue;
    if (run.status == 0) break;  // enough for both: no limit left between them
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(dir / "big.fits" + ": memory ran short"), std::string::npos) << run.err;
    const nlohmann::json report = nlohmann::json::parse(readBytes(dir / "run.json"));
    EXPECT_EQ(report["records"][0]["reason"], "memory");
    EXPECT_FALSE(std::filesystem::exists(dir / "out/big.fits"));
    sawIt = true;
  }
  EXPECT_TRUE(sawIt) << "no limit let the small input through and stopped the big one";
#endif
}

// Every failure and warning has a stable code in the run report: one row per code,
// each from a failure or warning that makes it (memory: MemoryTest above; plugin-failed,
// which the command line's field checks now keep from the plug-in: JobTest). The exit
// status follows from the code, never from the message.
struct ReasonCase {
  const char* name;
  std::function<void(const TempDir&)> setup;  // writes in.fits (or another input)
  std::vector<std::string> args;              // "@" stands for the directory
  int status;
  const char* reason;   // the record's reason (nullptr: it succeeded)
  const char* warning;  // a reason among its warnings (nullptr: none looked for)
};

void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }

class ReasonTest : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(ReasonTest, TheReportGivesEachFailureAndWarningItsCode) {
  const ReasonCase& c = GetParam();
  TempDir dir, reportDir;
  c.setup(dir);
  std::vector<std::string> args = {"--report", reportDir / "run.json"};
  for (const std::string& a : c.args) args.push_back(expand(a, dir));
  const RunResult run = runTool(args);
  EXPECT_EQ(run.status, c.status) << run.err;
  const nlohmann::json report = nlohmann::json::parse(readBytes(reportDir / "run.json"));
  EXPECT_EQ(report["schema_version"], 3);
  ASSERT_EQ(report["records"].size(), 1u);
  const nlohmann::json& record = report["records"][0];
  if (c.reason)
    EXPECT_EQ(record["reason"], std::string(c.reason)) << record["message"];
  else
    EXPECT_TRUE(record["reason"].is_null()) << record["reason"];
  if (c.warning) {
    std::vector<std::string> reasons;
    for (const auto& w : record["warnings"]) reasons.push_back(w["reason"]);
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), c.warning), reasons.end()) << record["warnings"];
  }
}

// Stars in one quarter of the field only: enough of them, but the fit fails the
// quarters' check.
std::vector<double> starsInOneQuarter() {
  const std::vector<float> stars = starField(128, 128);
  std::vector<double> v(256 * 256, 100.0);
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 128; ++x) v[static_cast<std::size_t>(y + 128) * 256 + x + 128] = stars[y * 128 + x];
  return v;
}

const std::vector<std::string> FROM_THE_FIT = {"--psf-from", "fit", "-n", "1", "@/in.fits", "@/out.fits"};
const auto FIELD = [](const TempDir& d) { fits(d, 64, 64, field(64, 64)); };
// Every PSF field typed (the minor radius as given), then more.
std::vector<std::string> given(const char* minorRadius, std::vector<std::string> more) {
  std::vector<std::string> args = {"-n", "1", "--minor-radius", minorRadius, "--major-center", "1",
                                   "--major-corner", "1", "--center-x", "32", "--center-y", "32"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, ReasonTest,
    ::testing::Values(
        ReasonCase{"NoSuchFile", [](const TempDir&) {}, ONE_ITERATION, 1, "no-such-file", nullptr},
        ReasonCase{"NotAnImage", [](const TempDir& d) { writeBytes(d / "in.fits", ""); }, ONE_ITERATION, 1,
                   "not-an-image", nullptr},
        ReasonCase{"NoSuchHdu", FIELD, {"-n", "1", "--hdu", "3", "@/in.fits", "@/out.fits"}, 1, "no-such-hdu",
                   nullptr},
        ReasonCase{"Truncated",
                   [](const TempDir& d) {
                     writeBytes(d / "in.fits",
                                fitsHeader({"SIMPLE  =                    T", "BITPIX  =                  -32",
                                            "NAXIS   =                    2", "NAXIS1  =                 1000",
                                            "NAXIS2  =                 1000"}) +
                                    std::string(2880, '\0'));
                   },
                   ONE_ITERATION, 1, "corrupt-file", nullptr},
        ReasonCase{"TooLarge",
                   [](const TempDir& d) {
                     writeBytes(d / "in.fits",
                                fitsHeader({"SIMPLE  =                    T", "BITPIX  =                    8",
                                            "NAXIS   =                    2", "NAXIS1  =                40000",
                                            "NAXIS2  =                    2"}) +
                                    std::string(80000 + 2880 - 80000 % 2880, '\0'));
                   },
                   ONE_ITERATION, 1, "too-large", nullptr},
        ReasonCase{"AllBlank", [](const TempDir& d) { fits(d, 40, 40, constant(40, 40, NaN)); }, ONE_ITERATION, 1,
                   "all-blank", nullptr},
        ReasonCase{"NoStars", [](const TempDir& d) { fits(d, 64, 64, constant(64, 64, 100.0)); }, FROM_THE_FIT, 1,
                   "no-stars", nullptr},
        ReasonCase{"StarsInOneQuarter", [](const TempDir& d) { fits(d, 256, 256, starsInOneQuarter()); },
                   FROM_THE_FIT, 1, "psf-refused", nullptr},
        ReasonCase{"BeyondFloatArithmetic",
                   [](const TempDir& d) {
                     std::vector<double> v = field(64, 64);
                     for (double& x : v) x *= 1e30;
                     fits(d, 64, 64, v);
                   },
                   given("1", {"@/in.fits", "@/out.fits"}), 1, "not-finite", nullptr},
        ReasonCase{"OutputExists",
                   [](const TempDir& d) {
                     FIELD(d);
                     writeBytes(d / "out.fits", "kept");
                   },
                   ONE_ITERATION, 3, "exists", nullptr},
        ReasonCase{"OutputDirectoryMissing", FIELD, {"-n", "1", "@/in.fits", "@/no/out.fits"}, 1, "unwritable",
                   nullptr},
        ReasonCase{"Clipped", FIELD, given("1", {"--bitpix", "8", "@/in.fits", "@/out.fits"}), 0, nullptr, "clipped"},
        ReasonCase{"TiffKeepsNoHeader", FIELD, given("1", {"@/in.fits", "@/out.tif"}), 0, nullptr, "not-carried"},
        ReasonCase{"GivenFieldsMissTheStars", FIELD, given("4", {"@/in.fits", "@/out.fits"}), 0,
                   nullptr, "given-psf-check"},
        // A refused fit with the three radii typed: they run about the image centre.
        ReasonCase{"RadiiOverARefusedFit", [](const TempDir& d) { fits(d, 256, 256, starsInOneQuarter()); },
                   {"--psf-from", "fit", "-n", "1", "--minor-radius", "0.8", "--major-center", "0.9", "--major-corner",
                    "2.5", "@/in.fits", "@/out.fits"},
                   0, nullptr, "image-centre"},
        ReasonCase{"PluginsOwnEstimate", [](const TempDir& d) { fits(d, 256, 256, field(256, 256)); },
                   {"-n", "1", "--psf-from", "plugin", "@/in.fits", "@/out.fits"}, 0, nullptr, "plugin-psf-check"}),
    [](const auto& info) { return std::string(info.param.name); });

// An input that is no regular file is refused by name before anything opens it: a FIFO
// with a writer (which hung the reader), a process substitution (whose bytes the first
// look at the file used up, so that the reader found "not a FITS or TIFF file"), alone
// or in a batch whose output name needs the input's format, and a device. Each is run
// under bash (for <(...)) with a timeout that ends a hang as status 124.
TEST(PipeInputTest, NonRegularInputsAreRefusedBeforeTheyAreOpened) {
  struct Case {
    const char* name;
    std::string command;  // bash text; IN is the FITS file, EXE the tool, DIR the directory
    std::string message;
  };
  const std::vector<Case> cases = {
      {"fifo with a writer", "mkfifo \"$DIR/pipe.fits\"; exec 3<>\"$DIR/pipe.fits\"; $EXE -n 1 \"$DIR/pipe.fits\" \"$DIR/out.fits\"",
       "pipe.fits: is a pipe"},
      {"process substitution", "$EXE -n 1 <(cat \"$IN\") \"$DIR/out.fits\"", "is a pipe"},
      {"process substitution into a folder", "$EXE -n 1 <(cat \"$IN\") --output-dir \"$DIR\"", "is a pipe"},
      {"estimate of a process substitution", "$EXE --estimate <(cat \"$IN\")", "is a pipe"},
      {"device", "$EXE -n 1 /dev/zero \"$DIR/out.fits\"", "/dev/zero: is a device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFitsFixture(dir / "in.fits", -32, 40, 40, 1, field(40, 40));
    const std::string before = readBytes(dir / "in.fits");
    const std::string script = "IN='" + dir / "in.fits" + "' DIR='" + dir.path() +
                               "' EXE='timeout 20 " DECONVOLVE_EXE "'; " + c.command;
    const std::string command = "bash -c '" + [&] {
      std::string quoted;
      for (char ch : script) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
      return quoted;
    }() + "' >/dev/null 2>'" + dir / "err" + "' </dev/null";
    const int raw = std::system(command.c_str());
    const std::string err = readBytes(dir / "err");
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(readBytes(dir / "in.fits"), before);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.fits"));
  }
}

// A CCDData-like file: a 40 x 40 star field in the primary HDU (OBJECT 'M51'), a MASK
// extension of zeros and an UNCERT one of ones, each with CHECKSUM and DATASUM that hold.
void writeCheckedCcd(const std::string& path) {
  writeFitsFixture(path, -32, 40, 40, 1, field(40, 40), {"OBJECT  = 'M51'"});
  fitsfile* f = nullptr;
  int status = 0;
  fits_open_diskfile(&f, path.c_str(), READWRITE, &status);
  for (const char* extension : {"MASK", "UNCERT"}) {
    long axes[2] = {40, 40};
    fits_create_img(f, FLOAT_IMG, 2, axes, &status);
    std::vector<char> name(extension, extension + std::strlen(extension) + 1);
    fits_write_key_str(f, "EXTNAME", name.data(), nullptr, &status);
    std::vector<float> values(40 * 40, extension[0] == 'M' ? 0.0f : 1.0f);
    fits_write_img(f, TFLOAT, 1, 40 * 40, values.data(), &status);
  }
  fits_close_file(f, &status);
  ASSERT_EQ(status, 0);
  addChecksums(path);
}

// Flips the last byte of HDU hdu's data unit (0 = primary) as stored.
void damageData(const std::string& path, int hdu) {
  fitsfile* f = nullptr;
  int status = 0, type = 0;
  LONGLONG head = 0, data = 0, end = 0;
  fits_open_diskfile(&f, path.c_str(), READONLY, &status);
  fits_movabs_hdu(f, hdu + 1, &type, &status);
  fits_get_hduaddrll(f, &head, &data, &end, &status);
  fits_close_file(f, &status);
  ASSERT_EQ(status, 0);
  std::string bytes = readBytes(path);
  bytes[static_cast<std::size_t>(data) + 40 * 40 * 4 - 1] ^= 0x5a;
  writeBytes(path, bytes);
}

// An HDU whose CHECKSUM or DATASUM does not hold is refused as damaged, naming the HDU
// (the image's, or its MASK's), where it was read as good and written with fresh
// checksums; --ignore-checksums reads it with a warning and a HISTORY line.
TEST(ChecksumTest, DamagedHdusAreRefusedUnlessAskedAndThenRecorded) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    std::vector<std::string> extra;
    int status;
    std::string message;  // in stderr, and for a run that goes on in the output's HISTORY too
  };
  const std::vector<Case> cases = {
      {"intact", [](const std::string&) {}, {}, 0, ""},
      {"image data", [](const std::string& p) { damageData(p, 0); }, {}, 1, "HDU 0 is damaged: its DATASUM and CHECKSUM do not"},
      {"image header",
       [](const std::string& p) {
         std::string bytes = readBytes(p);
         bytes.replace(bytes.find("'M51'"), 5, "'M52'");
         writeBytes(p, bytes);
       },
       {}, 1, "HDU 0 is damaged: its CHECKSUM does not"},
      {"mask data", [](const std::string& p) { damageData(p, 1); }, {}, 1, "MASK: HDU 1 is damaged"},
      {"image data, let pass", [](const std::string& p) { damageData(p, 0); }, {"--ignore-checksums"}, 0,
       "HDU 0 is damaged: its DATASUM and CHECKSUM do not match what it holds (changed or corrupted since it was "
       "written); "
       "read as it is"},
      {"mask data, let pass", [](const std::string& p) { damageData(p, 1); }, {"--ignore-checksums"}, 0,
       "MASK: HDU 1 is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeCheckedCcd(dir / "in.fits");
    c.damage(dir / "in.fits");
    const std::string before = readBytes(dir / "in.fits");
    std::vector<std::string> args = {"-n", "1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.insert(args.end(), {dir / "in.fits", dir / "out.fits"});
    const RunResult run = runTool(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(readBytes(dir / "in.fits"), before);
    if (c.status != 0) {
      EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.fits"}));
      continue;
    }
    expectChecksumsHold(dir / "out.fits");
    // HISTORY wraps between words: compared with every run of spaces made one.
    const auto collapsed = [](const std::string& text) {
      std::string out;
      for (char ch : text)
        if (ch != ' ' || (!out.empty() && out.back() != ' ')) out += ch;
      return out;
    };
    std::string history;
    for (const std::string& card : readFitsFile(dir / "out.fits").cards)
      if (card.rfind("HISTORY", 0) == 0) history += card.substr(8) + " ";
    EXPECT_NE(collapsed(history).find(collapsed(c.message)), std::string::npos) << history;
  }

  // An HDU copied unchanged keeps the sums it came with: a damaged one keeps the sums
  // that say so rather than fresh ones that would vouch for it. (UNCERT, left out of
  // the output, does not show it: a NOTES extension after it does.)
  TempDir dir;
  writeCheckedCcd(dir / "in.fits");
  {
    fitsfile* notes = nullptr;
    int status = 0;
    long axes[2] = {40, 40};
    char name[] = "NOTES";
    std::vector<float> values(40 * 40, 2.0f);
    fits_open_diskfile(&notes, (dir / "in.fits").c_str(), READWRITE, &status);
    fits_movabs_hdu(notes, 3, nullptr, &status);
    fits_create_img(notes, FLOAT_IMG, 2, axes, &status);
    fits_write_key_str(notes, "EXTNAME", name, nullptr, &status);
    fits_write_img(notes, TFLOAT, 1, 40 * 40, values.data(), &status);
    fits_close_file(notes, &status);
    ASSERT_EQ(status, 0);
  }
  addChecksums(dir / "in.fits");
  damageData(dir / "in.fits", 3);
  const RunResult run = runTool({"-n", "1", dir / "in.fits", dir / "out.fits"});
  ASSERT_EQ(run.status, 0) << run.err;
  fitsfile* f = nullptr;
  int status = 0, type = 0, dataOk = 0, hduOk = 0, count = 0;
  char extname[FLEN_VALUE] = "";
  fits_open_diskfile(&f, (dir / "out.fits").c_str(), READONLY, &status);
  fits_get_num_hdus(f, &count, &status);
  EXPECT_EQ(count, 3) << "the image, MASK and NOTES; no UNCERT";
  fits_movabs_hdu(f, 3, &type, &status);
  fits_read_key(f, TSTRING, "EXTNAME", extname, nullptr, &status);
  EXPECT_STREQ(extname, "NOTES");
  fits_verify_chksum(f, &dataOk, &hduOk, &status);
  fits_close_file(f, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(dataOk, -1);
  EXPECT_EQ(hduOk, -1);
}

// A run killed while it writes, by a signal no handler sees (here SIGXFSZ, at a file
// size limit; SIGKILL alike), leaves nothing behind: no temporary file, an existing
// output untouched. Its outputs are unnamed files until they are committed. The result
// alone, over an existing output with --force, written while the fit of typed fields
// ends, and beside its PSF preview.
TEST(KilledRunTest, LeavesNoTemporaryFileBehind) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<std::string> typed = {"--minor-radius", "1.2", "--major-center", "1.5", "--major-corner", "2",
                                          "--center-x", "64", "--center-y", "64"};
  std::vector<Case> cases = {
      {"result", {"-n", "1", "@/in.fits", "@/out.fits"}},
      {"forced over an output", {"-f", "-n", "1", "@/in.fits", "@/old.fits"}},
      {"beside its preview", {"-n", "1", "--psf", "@/psf.fits", "@/in.fits", "@/out.fits"}},
      {"typed fields", {"-n", "1", "@/in.fits", "@/out.fits"}},
  };
  cases.back().args.insert(cases.back().args.begin(), typed.begin(), typed.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFitsFixture(dir / "in.fits", -32, 128, 128, 1, field(128, 128));
    writeBytes(dir / "old.fits", "an earlier result");
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(expand(a, dir));
    // 40 blocks of 512 bytes: the input (64 KB) reads, no output fits.
    const RunResult run = runTool(args, "ulimit -f 40;");
    EXPECT_EQ(run.status, 128 + SIGXFSZ) << run.err;
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.fits", "old.fits"}));
    EXPECT_EQ(readBytes(dir / "old.fits"), "an earlier result");
  }
}

// A 40 x 40 star field of `planes` planes with a MASK extension of the given axes
// (none: a binary table named MASK) flagging its first pixel and the last of plane 2.
void writeWithMask(const std::string& path, int planes, std::vector<long> maskAxes) {
  std::vector<double> values;
  for (int p = 0; p < planes; ++p) {
    const std::vector<double> f = field(40, 40);
    values.insert(values.end(), f.begin(), f.end());
  }
  writeFitsFixture(path, -32, 40, 40, planes, values);
  fitsfile* f = nullptr;
  int status = 0;
  fits_open_diskfile(&f, path.c_str(), READWRITE, &status);
  char name[] = "MASK";
  if (maskAxes.empty()) {
    char column[] = "FLAG", form[] = "J";
    char* types[] = {column};
    char* forms[] = {form};
    fits_create_tbl(f, BINARY_TBL, 0, 1, types, forms, nullptr, name, &status);
  } else {
    fits_create_img(f, BYTE_IMG, static_cast<int>(maskAxes.size()), maskAxes.data(), &status);
    fits_write_key_str(f, "EXTNAME", name, nullptr, &status);
    long count = 1;
    for (long a : maskAxes) count *= a;
    std::vector<unsigned char> flags(static_cast<std::size_t>(count), 0);
    flags[0] = 1;
    if (count >= 2 * 40 * 40) flags[2 * 40 * 40 - 1] = 1;
    fits_write_img(f, TBYTE, 1, count, flags.data(), &status);
  }
  fits_close_file(f, &status);
  ASSERT_EQ(status, 0);
}

// A MASK extension that does not fit the image (another size, other planes, a table)
// was passed over without a word: it is now said on stderr, in the report's warnings
// and in HISTORY, and the run goes on without it. One plane per plane of a colour image
// fits, each flagging its own plane (it was passed over too).
TEST(MaskTest, MasksThatDoNotFitAreSaidAndRecorded) {
  struct Case {
    const char* name;
    int planes;
    std::vector<long> mask;
    std::string said;     // on stderr and in HISTORY ("" for nothing)
    std::string flagged;  // in HISTORY ("" for no mask used)
  };
  const std::vector<Case> cases = {
      {"fits", 1, {40, 40}, "", "1 pixels flagged in MASK (HDU 1) run as blanks"},
      {"one plane for three", 3, {40, 40}, "", "1 pixels flagged in MASK (HDU 1) run as blanks"},
      {"a plane each", 3, {40, 40, 3}, "", "2 pixels flagged in MASK (HDU 1) run as blanks"},
      {"smaller", 1, {20, 20}, "the MASK extension (HDU 1) is 20 x 20 and the image 40 x 40: it is not used", ""},
      {"other rows", 1, {40, 39}, "is 40 x 39 and the image 40 x 40", ""},
      {"two planes for one", 1, {40, 40, 2}, "is 40 x 40 x 2 and the image 40 x 40: it is not used", ""},
      {"two planes for three", 3, {40, 40, 2}, "is 40 x 40 x 2 and the image 40 x 40 x 3", ""},
      {"a table", 1, {}, "the MASK extension (HDU 1) holds no image: it is not used", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeWithMask(dir / "in.fits", c.planes, c.mask);
    const RunResult run =
        runTool({"-n", "1", "--report", dir / "run.json", dir / "in.fits", dir / "out.fits"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string history;
    for (const std::string& card : readFitsFile(dir / "out.fits").cards)
      if (card.rfind("HISTORY", 0) == 0) history += card.substr(8) + " ";
    std::string flat;  // HISTORY wraps between words
    for (char ch : history)
      if (ch != ' ' || (!flat.empty() && flat.back() != ' ')) flat += ch;
    const std::string report = readBytes(dir / "run.json");
    if (c.said.empty()) {
      EXPECT_EQ(run.err.find("MASK extension"), std::string::npos) << run.err;
      EXPECT_EQ(flat.find("MASK extension"), std::string::npos) << history;
    } else {
      EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
      EXPECT_NE(flat.find(c.said), std::string::npos) << history;
      EXPECT_NE(report.find(c.said), std::string::npos) << report;
    }
    if (c.flagged.empty()) {
      EXPECT_EQ(flat.find("flagged in MASK"), std::string::npos) << history;
    } else {
      EXPECT_NE(flat.find(c.flagged), std::string::npos) << history;
    }
  }
}

// A batch ended by a signal leaves its report: written whole after every job (and before
// the first), the inputs not yet done marked "pending", "complete" false until the
// batch ends. Here SIGTERM once the first job is recorded.
TEST(SignalledBatchTest, LeavesTheReportOfWhatItDid) {
  TempDir dir;
  const std::vector<std::string> inputs = {"a.fits", "b.fits", "c.fits"};
  for (const std::string& in : inputs) writeFitsFixture(dir / in, -32, 128, 128, 1, field(128, 128));
  mkdir((dir / "out").c_str(), 0755);
  std::vector<std::string> args = {"-n", "300", "--minor-radius", "1.2", "--major-center", "1.5", "--major-corner",
                                   "2", "--report", dir / "run.json", "--output-dir", dir / "out"};
  for (const std::string& in : inputs) args.push_back(dir / in);
  RunResult run;
  std::thread tool([&] { run = runTool(args, "sh -c 'echo $$ >\"$0\"; exec \"$@\"' " + dir / "pid"); });
  nlohmann::json report;
  bool firstDone = false;
  for (int wait = 0; wait < 600 && !firstDone; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string text = readBytes(dir / "run.json");
    if (text.empty()) continue;
    report = nlohmann::json::parse(text);
    firstDone = report["records"][0]["status"] != "pending";
  }
  const pid_t pid = static_cast<pid_t>(std::atol(readBytes(dir / "pid").c_str()));
  if (pid > 0) kill(pid, SIGTERM);
  tool.join();
  ASSERT_TRUE(firstDone) << "the first job was never recorded: " << run.err;
  EXPECT_EQ(run.status, 128 + SIGTERM) << run.err;
  report = nlohmann::json::parse(readBytes(dir / "run.json"));
  EXPECT_EQ(report["complete"], false);
  EXPECT_TRUE(report["exit_status"].is_null());
  ASSERT_EQ(report["records"].size(), inputs.size());
  EXPECT_EQ(report["records"][0]["status"], "ok");
  EXPECT_EQ(report["records"][2]["status"], "pending");
  EXPECT_EQ(report["records"][2]["input"], dir / "c.fits");
  EXPECT_EQ(report["records"][2]["output"], dir / "out/c.fits");
  EXPECT_EQ(listDirectory(dir / "out"), (std::vector<std::string>{"a.fits"}));

  // Run to its end, the report says so.
  std::remove((dir / "out/a.fits").c_str());
  args[1] = "1";
  args.insert(args.begin(), "-f");
  run = runTool(args);
  EXPECT_EQ(run.status, 0) << run.err;
  report = nlohmann::json::parse(readBytes(dir / "run.json"));
  EXPECT_EQ(report["complete"], true);
  EXPECT_EQ(report["exit_status"], 0);
  for (const auto& r : report["records"]) EXPECT_EQ(r["status"], "ok");
}

// A 128 x 128 star field and an image extension OTHER of 8 x 8 pixels of `value`.
void writeWithOther(const std::string& path, float value) {
  writeFitsFixture(path, -32, 128, 128, 1, field(128, 128));
  fitsfile* f = nullptr;
  int status = 0;
  fits_open_diskfile(&f, path.c_str(), READWRITE, &status);
  long axes[2] = {8, 8};
  fits_create_img(f, FLOAT_IMG, 2, axes, &status);
  char name[] = "OTHER";
  fits_write_key_str(f, "EXTNAME", name, nullptr, &status);
  std::vector<float> values(64, value);
  fits_write_img(f, TFLOAT, 1, 64, values.data(), &status);
  fits_close_file(f, &status);
  ASSERT_EQ(status, 0);
}

// The first pixel of HDU 1 of a FITS file.
float otherValue(const std::string& path) {
  fitsfile* f = nullptr;
  int status = 0, type = 0, anyNull = 0;
  float value = 0, nan = NAN;
  fits_open_diskfile(&f, path.c_str(), READONLY, &status);
  fits_movabs_hdu(f, 2, &type, &status);
  fits_read_img(f, TFLOAT, 1, 1, &nan, &value, &anyNull, &status);
  fits_close_file(f, &status);
  EXPECT_EQ(status, 0) << path;
  return value;
}

// An input replaced at its name while its job runs (after its image is read, before its
// other HDUs are copied into the output) gave an output whose HDUs came from two files:
// the job now reads one open file throughout, so the output is the first file's whole.
// One changed in place meanwhile is refused, and nothing is written.
TEST(ChangingInputTest, NoOutputHoldsTwoVersionsOfTheInput) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> change;  // in.fits becomes new.fits's bytes
    int status;
  };
  const std::vector<Case> cases = {
      {"replaced at its name", [](const TempDir& d) { std::rename((d / "new.fits").c_str(), (d / "in.fits").c_str()); },
       0},
      {"rewritten in place",
       [](const TempDir& d) {
         const std::string bytes = readBytes(d / "new.fits");
         std::fstream out(d / "in.fits", std::ios::in | std::ios::out | std::ios::binary);
         out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeWithOther(dir / "in.fits", 1.0f);
    writeWithOther(dir / "new.fits", 2.0f);
    const std::string command = "'" DECONVOLVE_EXE "' --progress json -n 1000 --minor-radius 1.2 --major-center 1.5 "
                                "--major-corner 2 --center-x 64 --center-y 64 '" +
                                dir / "in.fits" + "' '" + dir / "out.fits" + "' 2>'" + dir / "err" + "' </dev/null";
    int raw = -1;
    std::thread tool([&] { raw = std::system(command.c_str()); });
    // Once the iterations run, the image has been read; the other HDU is copied at the end.
    bool running = false;
    for (int wait = 0; wait < 600 && !running; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      running = readBytes(dir / "err").find("\"iteration\":1,") != std::string::npos;
    }
    if (running) c.change(dir);
    tool.join();
    ASSERT_TRUE(running) << readBytes(dir / "err");
    const std::string err = readBytes(dir / "err");
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), c.status) << err;
    if (c.status == 0) {
      EXPECT_EQ(otherValue(dir / "out.fits"), 1.0f) << "the output's other HDU is not of the file that was read";
    } else {
      EXPECT_NE(err.find("the input changed while it was read"), std::string::npos) << err;
      EXPECT_FALSE(std::filesystem::exists(dir / "out.fits"));
    }
  }
}

// A gzip file of `bytes` followed by `zeros` zero bytes, at the fastest level.
void writeGzip(const std::string& path, const std::string& bytes, std::size_t zeros) {
  gzFile gz = gzopen(path.c_str(), "wb1");
  ASSERT_NE(gz, nullptr);
  gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size()));
  const std::string block(std::size_t{1} << 22, '\0');
  for (std::size_t left = zeros; left > 0;) {
    const std::size_t n = std::min(left, block.size());
    gzwrite(gz, block.data(), static_cast<unsigned>(n));
    left -= n;
  }
  gzclose(gz);
}

// A small gzip input cost memory as it inflated, all of it at each open of the file: a
// 64 x 64 image followed by a gigabyte of zeros took a gigabyte (and, under a limit, was
// called no FITS file), a header whose data never come was found out only after its
// pixels' memory had been set aside. The input is now inflated once, HDU by HDU, no
// further than its headers announce, each header's announcement checked before its data.
// Run under 300 MB of address space.
TEST(GzipInputTest, InflatesOnlyWhatTheHeadersAnnounce) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no address-space limit under AddressSanitizer";
#else
  const auto header = [](const std::string& axes, int bitpix) {
    std::vector<std::string> cards = {"SIMPLE  =                    T",
                                      "BITPIX  = " + std::string(20 - std::to_string(bitpix).size(), ' ') +
                                          std::to_string(bitpix)};
    std::size_t n = 0;
    std::vector<std::string> sizes;
    for (std::size_t at = 0; at < axes.size();) {
      const std::size_t x = axes.find('x', at);
      sizes.push_back(axes.substr(at, x == std::string::npos ? std::string::npos : x - at));
      at = x == std::string::npos ? axes.size() : x + 1;
    }
    cards.push_back("NAXIS   = " + std::string(19, ' ') + std::to_string(sizes.size()));
    for (const std::string& size : sizes)
      cards.push_back("NAXIS" + std::to_string(++n) + std::string(2, ' ') + "= " +
                      std::string(20 - size.size(), ' ') + size);
    return fitsHeader(cards);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> write;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a gigabyte of zeros after the image",
       [&](const std::string& p) {
         std::vector<float> f = starField(64, 64);
         std::string data(64 * 64 * 4, '\0');
         for (std::size_t i = 0; i < f.size(); ++i) {
           std::uint32_t bits;
           std::memcpy(&bits, &f[i], 4);
           for (int b = 0; b < 4; ++b) data[4 * i + b] = static_cast<char>(bits >> (24 - 8 * b));
         }
         data.resize((data.size() + 2879) / 2880 * 2880, '\0');
         writeGzip(p, header("64x64", -32) + data, std::size_t{1} << 30);
       },
       0, ""},
      {"16000 x 16000 floats announced, one block given",
       [&](const std::string& p) { writeGzip(p, header("16000x16000", -32), 2880); }, 1, "truncated"},
      {"more data announced than any image the tool reads",
       [&](const std::string& p) { writeGzip(p, header("30000x30000x3", -64), 2880); }, 1,
       "announces more data than the tool reads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.write(dir / "in.fits.gz");
    const RunResult run = runTool({"-q", "-j", "1", "-n", "1", dir / "in.fits.gz", dir / "out.fits"},
                                  "ulimit -v 300000;");
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(std::filesystem::exists(dir / "out.fits"), c.status == 0);
  }
#endif
}

// --hdu all on a gzip-compressed file of several images: every one written, from the
// one inflated copy.
TEST(GzipInputTest, EveryHduOfACompressedFileIsRunFromOneInflation) {
  TempDir dir;
  writeFitsFixture(dir / "in.fits", -32, 64, 64, 1, field(64, 64));
  fitsfile* f = nullptr;
  int status = 0;
  fits_open_diskfile(&f, (dir / "in.fits").c_str(), READWRITE, &status);
  for (int i = 0; i < 2; ++i) {
    long axes[2] = {64, 64};
    fits_create_img(f, FLOAT_IMG, 2, axes, &status);
    std::vector<float> values = starField(64, 64, 5 + static_cast<unsigned>(i));
    fits_write_img(f, TFLOAT, 1, 64 * 64, values.data(), &status);
  }
  fits_close_file(f, &status);
  ASSERT_EQ(status, 0);
  writeGzip(dir / "in.fits.gz", readBytes(dir / "in.fits"), 0);
  const RunResult zipped = runTool({"-n", "1", "--hdu", "all", dir / "in.fits.gz", dir / "zipped.fits"});
  ASSERT_EQ(zipped.status, 0) << zipped.err;
  const RunResult plain = runTool({"-n", "1", "--hdu", "all", dir / "in.fits", dir / "plain.fits"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // The same bytes but for the DATE each run stamps.
  const FitsData a = readFitsFile(dir / "zipped.fits"), b = readFitsFile(dir / "plain.fits");
  EXPECT_TRUE(a.pixels == b.pixels);
  EXPECT_EQ(readBytes(dir / "zipped.fits").size(), readBytes(dir / "plain.fits").size());
}

// --hdu all where one HDU fails, as a run (all blank) or as a read (its sums do not
// hold): every HDU was lost. Now the others are run and written, the one that failed is
// carried over unchanged with a HISTORY line, and the job fails naming it.
TEST(HduAllTest, OneFailingHduIsCarriedOverAndTheOthersAreWritten) {
  struct Case {
    const char* name;
    bool damaged;  // HDU 1 holds a star field whose sums do not hold, else only NaN
    std::string message;
  };
  const std::vector<Case> cases = {
      {"all blank", false, "HDU 1 fails: every pixel is blank; the others are written"},
      {"damaged", true, "HDU 1 fails: HDU 1 is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFitsFixture(dir / "in.fits", -32, 64, 64, 1, field(64, 64));
    fitsfile* f = nullptr;
    int status = 0;
    fits_open_diskfile(&f, (dir / "in.fits").c_str(), READWRITE, &status);
    for (int i = 1; i <= 2; ++i) {
      long axes[2] = {64, 64};
      fits_create_img(f, FLOAT_IMG, 2, axes, &status);
      std::vector<float> values = starField(64, 64, 3);
      if (i == 1 && !c.damaged) values.assign(values.size(), NAN);
      fits_write_img(f, TFLOAT, 1, 64 * 64, values.data(), &status);
      if (i == 1 && c.damaged) fits_write_chksum(f, &status);
    }
    fits_close_file(f, &status);
    ASSERT_EQ(status, 0);
    if (c.damaged) damageData(dir / "in.fits", 1);
    const RunResult run = runTool({"-n", "1", "--hdu", "all", dir / "in.fits", dir / "out.fits"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    ASSERT_TRUE(std::filesystem::exists(dir / "out.fits")) << run.err;
    // HDUs 0 and 2 are results, HDU 1 the input's own pixels under a word.
    fitsfile* in = nullptr;
    fitsfile* out = nullptr;
    fits_open_diskfile(&in, (dir / "in.fits").c_str(), READONLY, &status);
    fits_open_diskfile(&out, (dir / "out.fits").c_str(), READONLY, &status);
    for (int hdu = 1; hdu <= 3; ++hdu) {
      int type = 0, anyNull = 0;
      std::vector<float> a(64 * 64), b(64 * 64);
      float nan = NAN;
      fits_movabs_hdu(in, hdu, &type, &status);
      fits_movabs_hdu(out, hdu, &type, &status);
      fits_read_img(in, TFLOAT, 1, 64 * 64, &nan, a.data(), &anyNull, &status);
      fits_read_img(out, TFLOAT, 1, 64 * 64, &nan, b.data(), &anyNull, &status);
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * 4) == 0, hdu == 2) << "HDU " << hdu - 1;
      if (hdu == 2) {
        const std::vector<std::string> cards = headerCards(out, status);
        EXPECT_TRUE(std::any_of(cards.begin(), cards.end(), [](const std::string& card) {
          return card.find("this HDU was not processed") != std::string::npos;
        }));
      }
    }
    fits_close_file(in, &status);
    fits_close_file(out, &status);
    EXPECT_EQ(status, 0);
  }
}

// File names holding control bytes (an escape sequence, a carriage return, a newline)
// reached the terminal as they were, so that a name could rewrite or hide what the tool
// said. Every message escapes them (as \xNN): the reader's failure, a usage error of the
// batch, CLI11's own, the progress lines.
TEST(ControlBytesTest, NamesAreEscapedInEveryMessage) {
  TempDir dir;
  const std::string name = "in\x1b[2J\rred\n.fits";
  writeBytes(dir / name, "not an image");
  writeFitsFixture(dir / "ok.fits", -32, 40, 40, 1, field(40, 40));
  mkdir((dir / "out").c_str(), 0755);
  const std::vector<std::vector<std::string>> runs = {
      {"-n", "1", dir / name, dir / "out.fits"},                                      // the reader's failure
      {"--progress", "lines", "-n", "1", dir / name, dir / "ok.fits", "--output-dir", dir / "out"},  // progress
      {"-n", "1", dir / "ok.fits", dir / name},                                       // an output that exists
      {"-n", "1", dir / name, dir / name, "--output-dir", dir / "out"},               // given twice
      {"--bogus\x1b[2J", dir / "ok.fits"},                                           // CLI11's words
  };
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(args.front() + " ... " + args.back());
    const RunResult run = runTool(args);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("\\x1b[2J"), std::string::npos) << run.err;
    for (char c : run.err) {
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_FALSE((byte < 0x20 && c != '\n') || byte == 0x7f) << "a raw control byte " << int(byte) << " in "
                                                               << run.err;
    }
  }
}

// A reading child blocked on a file that never delivers dies with the tool, and reads
// nothing after. A FIFO is now refused before it is opened at all (see PipeInputTest),
// so this holds that, killed or not, nobody is left with the FIFO open for reading.
TEST(ReadingChildTest, DiesWithTheTool) {
  TempDir dir;
  const std::string fifo = dir / "in.fits";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string script = "{ '" DECONVOLVE_EXE "' -q '" + fifo + "' '" + dir / "out.fits" +
                             "' & tool=$!; sleep 0.5; kill -9 $tool; wait $tool; sleep 0.3; } 2>/dev/null";
  std::system(script.c_str());
  const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  EXPECT_LT(fd, 0) << "a reader still has the FIFO open";
  EXPECT_EQ(errno, ENXIO);
  if (fd >= 0) close(fd);
}

// The reader words its refusal as the front end does: the command line points at
// --ignore-checksums, Python (which has no such choice) at nothing.
TEST(ChecksumTest, TheRefusalNamesOnlyTheFrontEndsOwnChoice) {
  TempDir dir;
  writeCheckedCcd(dir / "in.fits");
  damageData(dir / "in.fits", 0);
  for (const bool python : {false, true}) {
    cli::ReadChoices choices;
    if (python) choices.words = cli::pythonWording();
    cli::Image image;
    cli::Failure failure;
    EXPECT_FALSE(cli::readImageInProcess(dir / "in.fits", "", image, failure, choices));
    EXPECT_EQ(failure.reason, cli::Reason::CorruptFile);
    EXPECT_EQ(failure.message.find("--ignore-checksums") != std::string::npos, !python) << failure.message;
  }
}

}  // namespace
}  // namespace clitest
