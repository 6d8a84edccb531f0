// The tool against the plug-in itself: what deconvolve writes must be, bit for bit,
// what the plug-in's result window holds when a user types the same fields.
#include <fitsio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>
#include <tiffio.h>

#include <cmath>
#include <cstring>

#include "tests/cli/cli_support.h"

namespace clitest {
namespace {

// Width and height differ, so a swap of the two axes cannot pass unnoticed. Typed centres and the
// blank patch further down lie inside these bounds and must be moved if they shrink.
constexpr int W = 120;
constexpr int H = 100;

// The fixture writers take doubles. Every float is exactly representable as a double, so this
// widening costs no bits and the bitwise comparisons stay meaningful.
std::vector<double> asDoubles(const std::vector<float>& v) { return {v.begin(), v.end()}; }

// Strips spaces only, not tabs or newlines. For "  1.25 " b is 2 and the last non-space is at 5,
// so 4 characters are kept. An empty or all-space text returns "" before the second search is
// used.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// One run described twice: as command-line arguments for the tool and as dialog texts for the
// reference. The two must be kept in step by hand, or the comparison is between different runs.
struct ExactCase {
  const char* name;
  std::vector<std::string> args;  // besides INPUT, OUTPUT and --psf
  Fields fields;                  // what the reference user types
  bool tiff;                      // float TIFF in and out instead of FITS
};

class ResultWindowTest : public ::testing::TestWithParam<ExactCase> {};

// The same star field goes to the tool through a file and to the plug-in from memory. The tool's
// files are then read back and compared with the reference windows' pixels.
TEST_P(ResultWindowTest, OutputAndPsfFileHoldTheWindowsPixels) {
  const ExactCase& c = GetParam();
  TempDir dir;
  const std::vector<float> field = starField(W, H, 7);
  const std::string ext = c.tiff ? ".tif" : ".fits";
  const std::string in = dir / ("in" + ext), out = dir / ("out" + ext), psf = dir / ("psf" + ext);
  if (c.tiff)
    writeTiffFixture(in, W, H, 1, 32, SAMPLEFORMAT_IEEEFP, false, false, asDoubles(field));
  else
    writeFitsFixture(in, FLOAT_IMG, W, H, 1, asDoubles(field));

  std::vector<std::string> args = c.args;
  // The paths go last because INPUT and OUTPUT are positional; each case's own options stay in
  // front of them.
  args.insert(args.end(), {"--psf", psf, in, out});
  const RunResult run = runTool(args);
  ASSERT_EQ(run.status, 0) << run.err;
  // Besides the progress, plain lines where stderr is not a terminal (the input's start
  // and end, the summary), only the checks of the PSF may speak, a line each.
  int progressLines = 0;
  // Walks stderr line by line. The assertion on end also keeps the loop finite: with no closing
  // newline end would be npos, and end + 1 would wrap to 0 and start over.
  for (std::size_t at = 0, end; at < run.err.size(); at = end + 1) {
    end = run.err.find('\n', at);
    ASSERT_NE(end, std::string::npos) << run.err;
    const std::string line = run.err.substr(at, end - at);
    // rfind with position 0 can match only at the start of the line, so it serves as a starts-with
    // test. The summary's tail after "done, " is left unchecked.
    if (line == in + ": started" || line.rfind(in + " -> " + out + ": done, ", 0) == 0) {
      ++progressLines;
      continue;
    }
    EXPECT_EQ(line.rfind("deconvolve: ", 0), 0u) << line;
    EXPECT_TRUE(line.find(": the plug-in's own PSF estimate: ") != std::string::npos ||
                line.find(": the PSF fields given: ") != std::string::npos)
        << line;
  }
  // One line for the start and one for the end of the single input.
  EXPECT_EQ(progressLines, 2) << run.err;

  // Show PSF is clicked here because the --psf file is compared with the pixels of the window that
  // click opens.
  const PluginOutput want = runPluginInProcess(field, W, H, c.fields, true);
  std::vector<float> got, gotPsf;
  if (c.tiff) {
    got = readFloatTiff(out).pixels;
    gotPsf = readFloatTiff(psf).pixels;
  } else {
    const FitsData f = readFitsFile(out);
    EXPECT_EQ(f.bitpix, FLOAT_IMG);
    got = f.pixels;
    gotPsf = readFitsFile(psf).pixels;
  }
  EXPECT_TRUE(sameBits(got, want.result));
  EXPECT_TRUE(sameBits(gotPsf, want.psf));
  // Without this, a tool and a reference that both handed the input back untouched would pass the
  // two checks above.
  EXPECT_FALSE(sameBits(got, field)) << "the run changed nothing";
}

// The Fields braces are positional: iterations, minor radius, major centre, major corner, centre
// x, centre y, tracking. So {"2", "", "2.5"} types 2 iterations and a major centre of 2.5, and
// leaves the rest as the dialog shows it. The case names become part of the test names, where
// gtest accepts no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResultWindowTest,
    ::testing::Values(
        ExactCase{"EstimateKept", {"-n", "2"}, {"2"}, false},
        ExactCase{"EveryFieldGivenTracking",
                  {"-n", "3", "--minor-radius", "1.1", "--major-center", "1.8", "--major-corner", "3.4",
                   "--center-x", "50", "--center-y", "61", "--model", "tracking"},
                  {"3", "1.1", "1.8", "3.4", "50", "61", true},
                  false},
        // The text goes in as typed: the field shows "1.25E0", which reads as 1.25.
        ExactCase{"ExponentText", {"-n", "1", "--minor-radius", "1.25e0", "--major-corner", "35E-1"},
                  {"1", "1.25e0", "", "35E-1", "", ""},
                  false},
        ExactCase{"SeveralThreads", {"-n", "2", "-j", "3"}, {"2"}, false},
        ExactCase{"FloatTiff", {"-n", "2", "--major-center", "2.5"}, {"2", "", "2.5"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SampleTest, SampleAndResultAreTheSameBytesOnEveryRun) {
  TempDir dir;
  // DATE is the time of writing unless SOURCE_DATE_EPOCH fixes it.
  ASSERT_EQ(runTool({"--make-sample", dir / "a.fits"}, "SOURCE_DATE_EPOCH=1700000000").status, 0);
  ASSERT_EQ(runTool({"--make-sample", dir / "b.fits"}, "SOURCE_DATE_EPOCH=1700000000").status, 0);
  // Whole files are compared, headers included, not just the pixels.
  EXPECT_EQ(readBytes(dir / "a.fits"), readBytes(dir / "b.fits"));
  const FitsData a = readFitsFile(dir / "a.fits");
  // Fatal on a mismatch, since the reference run below is given these pixels with 256 x 256
  // written out.
  ASSERT_EQ(a.axes, (std::vector<long>{256, 256}));

  // Same input, same parameters: the same bytes, so pipelines can compare and cache.
  for (const char* out : {"out.fits", "again.fits"}) {
    const RunResult run = runTool({"-n", "2", dir / "a.fits", dir / out}, "SOURCE_DATE_EPOCH=1700000000");
    ASSERT_EQ(run.status, 0) << run.err;
  }
  EXPECT_EQ(readBytes(dir / "out.fits"), readBytes(dir / "again.fits"));
  EXPECT_TRUE(sameBits(readFitsFile(dir / "out.fits").pixels,
                       runPluginInProcess(a.pixels, 256, 256, {"2"}, false).result));
}

TEST(HeaderTest, InputHeaderSurvivesAndHistoryNamesEveryParameter) {
  TempDir dir;
  // 16-bit data with BZERO, as cameras write them; the plug-in must see the physical
  // values, and the float output must not keep the scaling.
  const std::vector<float> field = starField(W, H, 3);
  // raw is what the file stores; physical is what a reader must get after applying BSCALE and
  // BZERO, and is what the reference run is fed.
  std::vector<double> raw;
  std::vector<float> physical;
  for (float v : field) {
    // The two offsets cancel, leaving v rounded to the nearest quarter: 100.3 gives 401 - 32768 =
    // -32367 stored, and -32367 * 0.25 + 8192 = 100.25. Quarters are exact in binary, so the float
    // cast below loses nothing. Values from 0 to 16383.75 fit 16 bits.
    const double stored = std::round(v * 4.0) - 32768.0;
    raw.push_back(stored);
    physical.push_back(static_cast<float>(stored * 0.25 + 8192.0));
  }
  // Three kinds of card: the scaling and DATAMIN, which must be gone from the output; the object,
  // date and coordinate cards, which must keep their values; and HISTORY and COMMENT, whose text
  // must survive.
  const std::vector<std::string> cards = {
      "BZERO   =               8192.0",          "BSCALE  =                 0.25",
      "OBJECT  = 'NGC 7000'           / target", "DATE-OBS= '2024-08-01T22:10:00'",
      "CTYPE1  = 'RA---TAN'",                    "CTYPE2  = 'DEC--TAN'",
      "CRVAL1  =        314.750000000",          "CRVAL2  =         44.330000000",
      "CRPIX1  =                 60.5",          "CRPIX2  =                 50.5",
      "CD1_1   =         -0.000277778",          "CD2_2   =          0.000277778",
      "DATAMIN =               8000.0",          "HISTORY flat-fielded",
      "COMMENT taken through an H-alpha filter"};
  writeFitsFixture(dir / "in.fits", SHORT_IMG, W, H, 1, raw, cards);
  // Done once the pixels and cards are written, because a later change to either would make the
  // sums stale. The checksum check on the output depends on this step.
  addChecksums(dir / "in.fits");

  const RunResult run = runTool({"-n", "2", "--major-corner", "3.3", "--model", "tracking", dir / "in.fits",
                                 dir / "out.fits"});
  ASSERT_EQ(run.status, 0) << run.err;
  const FitsData out = readFitsFile(dir / "out.fits");
  EXPECT_EQ(out.bitpix, FLOAT_IMG);
  for (const char* key : {"OBJECT", "DATE-OBS", "CTYPE1", "CTYPE2", "CRVAL1", "CRVAL2", "CRPIX1", "CRPIX2",
                          "CD1_1", "CD2_2"})
    EXPECT_EQ(keywordValue(out, key), keywordValue(readFitsFile(dir / "in.fits"), key)) << key;
  for (const char* gone : {"BZERO", "BSCALE", "DATAMIN"}) EXPECT_EQ(keywordValue(out, gone), "") << gone;
  // The input had a checksum, so the output has one, and it is its own.
  expectChecksumsHold(dir / "out.fits");

  // HISTORY and COMMENT may occur many times in a header, so their cards are joined and searched
  // as text instead of being looked up by key.
  std::string history, comments;
  for (const std::string& card : out.cards) {
    if (card.rfind("HISTORY", 0) == 0) history += card + "\n";
    if (card.rfind("COMMENT", 0) == 0) comments += card + "\n";
  }
  EXPECT_NE(history.find("flat-fielded"), std::string::npos);
  EXPECT_NE(comments.find("H-alpha"), std::string::npos);
  // Only iterations, major corner and tracking are set, matching the command line. The fields left
  // empty supply the texts that HISTORY must report as estimated.
  const PluginOutput want = runPluginInProcess(physical, W, H, {"2", "", "", "3.3", "", "", true}, false);
  // The estimated numbers are matched as the dialog's own text, less its padding, so a value
  // reformatted on its way into HISTORY fails here.
  for (const std::string& expected :
       {std::string("deconvolve 0.1.0"), std::string("iterations=2 (given)"), std::string("model=tracking (given)"),
        "minor_radius=" + trim(want.estimate.minorRadius) + " (estimated)",
        "major_center=" + trim(want.estimate.majorCenter) + " (estimated)", std::string("major_corner=3.3 (given)"),
        "center_x=" + trim(want.estimate.centerX) + " (estimated)", "center_y=" + trim(want.estimate.centerY)})
    EXPECT_NE(history.find(expected), std::string::npos) << expected << " missing from\n" << history;
  EXPECT_TRUE(sameBits(out.pixels, want.result));
}

// By default the first plane's estimate is used for all three planes; with --each-plane every
// plane gets its own. Both modes are compared with a reference sequence that types the
// corresponding fields.
TEST(ColourTest, PlanesRunOneByOneWithTheFirstPlanesEstimateUnlessAskedOtherwise) {
  TempDir dir;
  const std::size_t n = static_cast<std::size_t>(W) * H;
  // Different seeds give three different planes, so results written in the wrong order show up.
  std::vector<std::vector<float>> planes = {starField(W, H, 11), starField(W, H, 12), starField(W, H, 13)};
  std::vector<double> cube;
  for (const auto& p : planes) cube.insert(cube.end(), p.begin(), p.end());
  writeFitsFixture(dir / "rgb.fits", FLOAT_IMG, W, H, 3, cube);

  // Run only for the texts its dialog opens with; the resulting pixels are not used.
  const PluginOutput first = runPluginInProcess(planes[0], W, H, {"1"}, false);
  const Fields sharedFields = {"1", trim(first.estimate.minorRadius), trim(first.estimate.majorCenter),
                               trim(first.estimate.majorCorner), trim(first.estimate.centerX),
                               trim(first.estimate.centerY)};
  for (const bool each : {false, true}) {
    SCOPED_TRACE(each ? "--each-plane" : "shared estimate");
    std::vector<std::string> args = {"-n", "1", dir / "rgb.fits", dir / (each ? "each.fits" : "shared.fits")};
    // Inserted at the front so that args.back() is still the output path read below.
    if (each) args.insert(args.begin(), "--each-plane");
    const RunResult run = runTool(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const FitsData out = readFitsFile(args.back());
    ASSERT_EQ(out.axes, (std::vector<long>{W, H, 3}));
    std::vector<Activation> sequence;
    // Plane 0 types only the iterations in both modes and so keeps its own estimate. Later planes
    // do the same with --each-plane; otherwise the first plane's values are typed over theirs.
    for (int p = 0; p < 3; ++p)
      sequence.push_back({planes[p], W, H, (p == 0 || each) ? Fields{"1"} : sharedFields, false});
    // All three activations share one child process, because the plug-in carries state from one to
    // the next. Three separate runs would start planes 1 and 2 from a fresh library.
    const std::vector<PluginOutput> want = runPluginSequence(sequence);
    for (int p = 0; p < 3; ++p) {
      // Planes lie one after another, n = 12000 pixels each, so plane 1 is elements 12000 to
      // 23999.
      const std::vector<float> got(out.pixels.begin() + static_cast<long>(p * n),
                                   out.pixels.begin() + static_cast<long>((p + 1) * n));
      EXPECT_TRUE(sameBits(got, want[p].result)) << "plane " << p;
    }
  }
}

// A few blank pixels must not blank the result: the plug-in spreads every NaN over the
// PSF's reach in each blur, so ten iterations on an image with one blank patch used to
// give an output that was NaN everywhere.
TEST(BlankTest, BlanksAreFilledForTheRunAndStayBlankInTheResult) {
  TempDir dir;
  const std::vector<float> field = starField(W, H, 21);
  std::vector<double> raw;
  std::vector<float> withNaN;
  std::vector<std::size_t> blank;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A patch of 6 columns by 4 rows, 24 pixels in all. Its first index is 40 * 120 + 30 = 4830.
    const bool hole = (i % W) >= 30 && (i % W) < 36 && (i / W) >= 40 && (i / W) < 44;
    if (hole) blank.push_back(i);
    // The good pixels are rounded in both copies because the file holds integers; unrounded values
    // in the reference would differ from what the tool reads. Holes are the BLANK value in the
    // file and NaN in memory.
    raw.push_back(hole ? -32768.0 : std::round(field[i]));
    withNaN.push_back(hole ? NAN : static_cast<float>(std::round(field[i])));
  }
  writeFitsFixture(dir / "in.fits", SHORT_IMG, W, H, 1, raw, {"BLANK   = -32768"});

  std::vector<float> finite;
  for (float v : withNaN)
    if (!std::isnan(v)) finite.push_back(v);
  // The expected fill is the median of the good pixels. With 12000 - 24 = 11976 of them, index
  // 5988 is the upper of the two middle values, not their mean. nth_element reorders only this
  // copy.
  std::nth_element(finite.begin(), finite.begin() + static_cast<long>(finite.size() / 2), finite.end());
  std::vector<float> filled = withNaN;
  for (std::size_t i : blank) filled[i] = finite[finite.size() / 2];

  ASSERT_EQ(runTool({"-n", "10", dir / "in.fits", dir / "out.fits"}).status, 0);
  std::vector<float> want = runPluginInProcess(filled, W, H, {"10"}, false).result;
  // The holes are blanked again after the run, so the reference has seen the filled values but its
  // expected result does not show them.
  for (std::size_t i : blank) want[i] = NAN;
  const std::vector<float> got = readFitsFile(dir / "out.fits").pixels;
  ASSERT_EQ(got.size(), want.size());
  std::size_t nan = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    nan += std::isnan(got[i]);
    // NaN compares unequal even to itself, so blank pixels are skipped here and counted instead. A
    // NaN in the output where a number is wanted fails the comparison below, and the count then
    // shows that no hole came back filled.
    if (!std::isnan(want[i])) {
      EXPECT_EQ(got[i], want[i]) << "pixel " << i;
    }
  }
  EXPECT_EQ(nan, blank.size());

  // With --keep-blanks the reference gets the NaNs themselves, so their spread is part of the
  // expected result. Both sides hold NaN, hence sameBits and not ==.
  ASSERT_EQ(runTool({"--keep-blanks", "-n", "2", dir / "in.fits", dir / "kept.fits"}).status, 0);
  EXPECT_TRUE(sameBits(readFitsFile(dir / "kept.fits").pixels,
                       runPluginInProcess(withNaN, W, H, {"2"}, false).result));
}

// An input's ImageDescription may be another program's structured metadata (tifffile
// writes its shape as JSON); carried over with lines added, it no longer parses and
// describes a file the output is not. The output's description is the tool's own.
TEST(TiffDescriptionTest, IsTheToolsOwnAndNotTheInputs) {
  TempDir dir;
  const std::vector<float> field = starField(W, H, 4);
  writeTiffFixture(dir / "in.tif", W, H, 1, 32, SAMPLEFORMAT_IEEEFP, false, false, asDoubles(field));
  // Opened for update, so the description is added to the finished fixture and the pixels stay as
  // written.
  TIFF* t = TIFFOpen((dir / "in.tif").c_str(), "r+");
  ASSERT_TRUE(t);
  TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, "{\"shape\": [3, 100, 120]}");
  // The added tag makes the directory larger, so it is written anew at the end of the file instead
  // of over the old one.
  TIFFRewriteDirectory(t);
  TIFFClose(t);
  const RunResult run = runTool({"-q", "-n", "1", dir / "in.tif", dir / "out.tif"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string description = readFloatTiff(dir / "out.tif").description;
  EXPECT_EQ(description.rfind("deconvolve ", 0), 0u) << description;
  EXPECT_EQ(description.find("shape"), std::string::npos) << description;
  EXPECT_NE(description.find("iterations=1"), std::string::npos) << description;
}

TEST(EstimateTest, PrintsTheDialogsOpeningFieldsAsTextAndJson) {
  TempDir dir;
  const std::vector<float> field = starField(W, H, 5);
  writeFitsFixture(dir / "in.fits", FLOAT_IMG, W, H, 1, asDoubles(field));
  // Only the opening texts are wanted, so zero iterations are typed.
  const Fields e = runPluginInProcess(field, W, H, {"0"}, false).estimate;

  const RunResult text = runTool({"--estimate", dir / "in.fits"});
  ASSERT_EQ(text.status, 0) << text.err;
  // The label's column padding is part of the expected output. The closing newline stops a longer
  // number that merely begins with the same digits from matching.
  EXPECT_NE(text.out.find("minor radius             " + trim(e.minorRadius) + "\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("optical centre           " + trim(e.centerX) + ", " + trim(e.centerY)),
            std::string::npos)
      << text.out;

  const RunResult json = runTool({"--estimate", "--json", dir / "in.fits"});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json got = nlohmann::json::parse(json.out);
  // Turns the dialog's text into a JSON number, so 1.10 and 1.1 compare equal. A text that is not
  // valid JSON, such as an empty one, throws and fails the test.
  const auto number = [](const std::string& t) { return nlohmann::json::parse(trim(t)); };
  EXPECT_EQ(got["file"], dir / "in.fits");
  EXPECT_EQ(got["width"], W);
  // The plug-in's estimate as its dialog shows it, beside the tool's fit.
  ASSERT_EQ(got["planes"].size(), 1u) << json.out;
  nlohmann::json plane = got["planes"][0];
  EXPECT_TRUE(plane.contains("psf_fit")) << json.out;
  // The fit has no counterpart in the dialog. With it removed, the object is compared whole, which
  // also catches a missing or unexpected key.
  plane.erase("psf_fit");
  const nlohmann::json shown = {{"minor_radius", number(e.minorRadius)},
                                {"major_center", number(e.majorCenter)},
                                {"major_corner", number(e.majorCorner)},
                                {"center_x", number(e.centerX)},
                                {"center_y", number(e.centerY)},
                                {"model", "coma"},
                                {"iterations", 10}};
  EXPECT_EQ(plane, shown) << json.out;
  EXPECT_EQ(dir.names(), std::vector<std::string>{"in.fits"}) << "an estimate writes nothing";
}

// The galaxy image that python3-skimage ships (M51, 16-bit, IRAF header).
TEST(RealImageTest, GalaxyRunsEndToEndWithPreviews) {
  const std::string galaxy = "/usr/lib/python3/dist-packages/skimage/data/simple.fits";
  // An absent file reads as empty, so machines without the package skip the test instead of
  // failing it.
  if (readBytes(galaxy).empty()) GTEST_SKIP() << galaxy << " is not installed";
  TempDir dir;
  // The tool works on a copy, so the installed file is out of its reach and the before-and-after
  // comparison concerns this copy alone.
  const std::string in = dir / "m51.fits";
  {
    const std::string bytes = readBytes(galaxy);
    FILE* f = std::fopen(in.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  const std::string before = readBytes(in);
  const RunResult run = runTool({"-n", "3", "--preview", dir / "look", in, dir / "m51-sharp.fits"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readBytes(in), before) << "the input was modified";

  const FitsData source = readFitsFile(in);
  const FitsData out = readFitsFile(dir / "m51-sharp.fits");
  // Checked against the source's axes, while the reference run below takes the size as a literal
  // 256 x 256.
  ASSERT_EQ(out.axes, source.axes);
  EXPECT_EQ(keywordValue(out, "OBJECT"), keywordValue(source, "OBJECT"));
  EXPECT_TRUE(sameBits(out.pixels, runPluginInProcess(source.pixels, 256, 256, {"3"}, false).result));

  for (const char* name : {"look-input.png", "look-result.png", "look-psf.png"}) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    // libpng's simplified reader needs a zeroed struct with the version set before the header is
    // read. The format must be chosen after that and before PNG_IMAGE_SIZE, which computes the
    // buffer from it: 256 x 256 grey pixels take 65536 bytes.
    png.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&png, (dir / name).c_str())) << name;
    png.format = PNG_FORMAT_GRAY;
    std::vector<unsigned char> bytes(PNG_IMAGE_SIZE(png));
    ASSERT_TRUE(png_image_finish_read(&png, nullptr, bytes.data(), 0, nullptr)) << name;
    if (std::string(name) == "look-psf.png") {  // ten tiles a side of about 120 pixels
      EXPECT_EQ(png.width, png.height);
      EXPECT_GE(png.width, 1000u);
    } else {
      EXPECT_EQ(png.width, 256u);
      EXPECT_EQ(png.height, 256u);
    }
    // On the 0 to 255 scale, this demands both near-black and near-white pixels, so a flat or
    // barely stretched picture fails.
    const auto [lo, hi] = std::minmax_element(bytes.begin(), bytes.end());
    EXPECT_LT(*lo, 30) << name << " has no dark sky";
    EXPECT_GT(*hi, 200) << name << " has no bright part";
  }
}

// --version names the path the plug-in's run takes, as the environment switches it.
TEST(EndToEnd, VersionNamesTheComputePath) {
  struct Case {
    const char* environment;
    const char* printed;
  };
  // The environment text goes in front of the command as shell assignments, so it holds for that
  // one run and does not leak into the next case or the test process.
  for (const Case c : {Case{"DECONV_BLUR=reference", "compute path: reference (1 thread)\n"},
                       Case{"DECONV_BLUR=sse2 DECONV_THREADS=3", "compute path: fast (sse2, 3 threads)\n"}}) {
    const RunResult run = runTool({"--version"}, c.environment);
    ASSERT_EQ(run.status, 0) << run.err;
    // The whole of stdout must match, so an extra line fails as well. DECONV_VERSION is a string
    // literal that the compiler joins to its neighbours.
    EXPECT_EQ(run.out, std::string("deconvolve " DECONV_VERSION "\n") + c.printed) << c.environment;
  }
}

}  // namespace
}  // namespace clitest
