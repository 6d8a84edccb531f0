// Batches, whole FITS files, compressed inputs and outputs, integer outputs and the run
// report, through the tool as a pipeline runs it; every result pixel is checked against
// the plug-in's own run.
#include <fitsio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>
#include <chrono>
#include <functional>

#include "tests/cli/cli_support.h"

namespace clitest {
namespace {

// The frame most of the tests use, 7680 pixels; pixel (x, y) lies at y * W + x in the flat
// vectors. W and H differ, so rows and columns swapped on the way in or out would show up in the
// pixel comparisons.
constexpr int W = 96;
constexpr int H = 80;

// Float to double is exact, so a float fixture written from these values holds the field's own
// numbers, and a result of the tool can be compared bit for bit with the plug-in run on the float
// vector.
std::vector<double> asDoubles(const std::vector<float>& v) { return {v.begin(), v.end()}; }

// The temporary stream closes at the end of the statement, so the file is whole before the next
// line starts the tool. A file already there is replaced.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// parse throws on text that is not JSON, so a report cut short fails the test there instead of
// being read as an empty one.
nlohmann::json readJson(const std::string& path) { return nlohmann::json::parse(readBytes(path)); }

// One HDU as a test looks at it. bitpix and pixels are filled for image HDUs alone: a table leaves
// bitpix 0, and an image without axes leaves pixels empty.
struct Hdu {
  std::string extname;
  int bitpix = 0;
  bool compressed = false;
  std::vector<float> pixels;
  std::vector<std::string> cards;
};

// Every HDU as cfitsio reads it (tile-compressed ones decompressed); floats as stored.
std::vector<Hdu> readHdus(const std::string& path) {
  // A file that does not open gives an empty list, and an error further on ends the loop with what
  // was read until then. Callers therefore check the size, or use at(0), before they look into an
  // HDU.
  std::vector<Hdu> out;
  fitsfile* f = nullptr;
  int status = 0, count = 0;
  if (fits_open_diskfile(&f, path.c_str(), READONLY, &status)) return out;
  fits_get_num_hdus(f, &count, &status);
  for (int i = 1; i <= count && !status; ++i) {
    Hdu h;
    int type = 0, naxis = 0;
    // Axes the image does not have stay 1, so the product below also holds for two dimensions: 96
    // * 80 * 1 = 7680.
    long axes[3] = {1, 1, 1};
    fits_movabs_hdu(f, i, &type, &status);
    char name[FLEN_VALUE] = {};
    // EXTNAME may rightly be absent, so its error goes to a status of its own. In the shared one
    // it would stick: cfitsio calls do nothing once status is non-zero, and the loop would end at
    // the first unnamed HDU.
    int missing = 0;
    if (fits_read_key(f, TSTRING, "EXTNAME", name, nullptr, &missing) == 0) h.extname = name;
    h.compressed = fits_is_compressed_image(f, &status);
    h.cards = headerCards(f, status);
    if (type == IMAGE_HDU) {
      // The equivalent type takes BZERO and BSCALE into account: BITPIX 16 with BZERO 32768 comes
      // back as USHORT_IMG, not SHORT_IMG. The --bitpix same cases tell signed from unsigned by
      // this.
      fits_get_img_equivtype(f, &h.bitpix, &status);
      fits_get_img_dim(f, &naxis, &status);
      fits_get_img_size(f, 3, axes, &status);
      // Without the test on naxis a primary of header cards alone would count as one pixel, 1 * 1
      // * 1, and the read would fail.
      const long n = naxis ? axes[0] * axes[1] * axes[2] : 0;
      h.pixels.resize(static_cast<std::size_t>(n));
      // A null value of 0 turns cfitsio's null checking off, so NaN pixels arrive as NaN, which
      // the mask test relies on.
      float nulval = 0;  // no null checking: the values as stored
      int anyNull = 0;
      if (n) fits_read_img(f, TFLOAT, 1, n, &nulval, h.pixels.data(), &anyNull, &status);
    }
    out.push_back(h);
  }
  fits_close_file(f, &status);
  return out;
}

// The HISTORY cards are joined with a space between them before the search, so a phrase that wraps
// between two words onto the next card can still be found.
bool hasHistory(const Hdu& h, const std::string& text) {
  std::string all;
  for (const std::string& c : h.cards)
    if (c.compare(0, 8, "HISTORY ") == 0) all += c.substr(8) + " ";
  return all.find(text) != std::string::npos;
}

// Appends one W x H float image; on a file just created it becomes the primary. pixels must hold W
// * H values. A null extname leaves the HDU unnamed. An error stays in status and turns the later
// cfitsio calls into no-ops, so a caller checks once, after closing the file.
void writeImageHdu(fitsfile* f, const std::vector<float>& pixels, const char* extname, int& status) {
  long axes[2] = {W, H};
  fits_create_img(f, FLOAT_IMG, 2, axes, &status);
  if (extname) fits_write_key_str(f, "EXTNAME", extname, "", &status);
  fits_write_img(f, TFLOAT, 1, W * H, const_cast<float*>(pixels.data()), &status);
}

// Runs one batch several times over the same directory: first with everything new, then against
// its own finished outputs, then with --skip-existing. Each run depends on the files the one
// before it left, so the order of the steps is part of the test.
TEST(BatchTest, OneBrokenInputFailsAloneAndEveryStatusSaysWhatHappened) {
  TempDir dir;
  mkdir((dir / "out").c_str(), 0755);
  // Two seeds, so an output written under the wrong input's name would not match. c.fits repeats
  // b's field, which lets wantB serve for the TIFF and for the gzipped FITS alike.
  const std::vector<float> a = starField(W, H, 3), b = starField(W, H, 4);
  writeFitsFixture(dir / "a.fits", FLOAT_IMG, W, H, 1, asDoubles(a));
  writeTiffFixture(dir / "b.tif", W, H, 1, 32, SAMPLEFORMAT_IEEEFP, false, false, asDoubles(b));
  writeFitsFixture(dir / "c.fits", FLOAT_IMG, W, H, 1, asDoubles(b));
  // gzip replaces c.fits by c.fits.gz, which is why the directory listing below has only the
  // second name.
  ASSERT_EQ(std::system(("gzip " + dir / "c.fits").c_str()), 0);
  // The text starts like a FITS header but ends long before the first block of 2880 bytes is full,
  // so the input fails when it is read, not when the arguments are checked.
  writeText(dir / "broken.fits", "SIMPLE  =                    T / and then nothing");
  // broken.fits stands between good inputs, so the records after it show that the batch went on.
  // Its place, element 3, is what the erase further down counts on.
  const std::vector<std::string> batch = {"-n", "1", dir / "a.fits", dir / "broken.fits", dir / "b.tif",
                                          dir / "c.fits.gz", "--output-dir", dir / "out", "--suffix", "-s"};

  std::vector<std::string> args = batch;
  args.insert(args.end(), {"--report", dir / "run.json"});
  RunResult run = runTool(args);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("broken.fits"), std::string::npos) << run.err;
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.fits", "b.tif", "broken.fits", "c.fits.gz", "out", "run.json"}));

  // Each output holds the plug-in's result of its own input; the format is the input's.
  const std::vector<float> wantA = runPluginInProcess(a, W, H, {"1"}, false).result;
  // The suffix goes before the format's extension, and a gzip ending is dropped: c.fits.gz becomes
  // c-s.fits.
  const std::vector<float> wantB = runPluginInProcess(b, W, H, {"1"}, false).result;
  EXPECT_TRUE(sameBits(readHdus(dir / "out/a-s.fits").at(0).pixels, wantA));
  EXPECT_TRUE(sameBits(readFloatTiff(dir / "out/b-s.tif").pixels, wantB));
  EXPECT_TRUE(sameBits(readHdus(dir / "out/c-s.fits").at(0).pixels, wantB)) << "a gzip input, read whole";

  const nlohmann::json report = readJson(dir / "run.json");
  EXPECT_EQ(report["exit_status"], 1);
  ASSERT_EQ(report["records"].size(), 4u);
  // The records are compared as a list, so their order must be that of the inputs on the command
  // line, with the failed one in its place.
  std::vector<std::string> statuses;
  for (const auto& r : report["records"]) statuses.push_back(r["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"ok", "failed", "ok", "ok"}));
  const auto& first = report["records"][0];
  EXPECT_EQ(first["input"], dir / "a.fits");
  EXPECT_EQ(first["output"], dir / "out/a-s.fits");
  EXPECT_EQ(first["hdu"], 0);
  // nlohmann reads a list of string-led pairs as an object, so this compares both members at once,
  // whatever their order in the file.
  EXPECT_EQ(first["fields"][0]["iterations"], (nlohmann::json{{"value", 1}, {"source", "given"}}));
  EXPECT_EQ(first["fields"][0]["minor_radius"]["source"], "estimated");
  // An estimated field must carry the very number the record's estimate reports, so that the
  // report cannot disagree with itself about what was run.
  EXPECT_EQ(first["fields"][0]["minor_radius"]["value"], first["estimate"][0]["minor_radius"]);
  EXPECT_TRUE(first["timings"]["total_s"].is_number());
  EXPECT_NE(report["records"][1]["message"].get<std::string>(), "");
  EXPECT_TRUE(report["records"][1]["timings"]["total_s"].is_number()) << "a failed record is timed too";

  // Again: the finished outputs are refused (3 when nothing else failed), or skipped.
  const std::string before = readBytes(dir / "out/a-s.fits");
  std::vector<std::string> good = batch;
  good.erase(good.begin() + 3);  // broken.fits
  run = runTool(good);
  // Three refusals and no failure give 3; the byte comparison shows that the earlier result was
  // left as it was.
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(readBytes(dir / "out/a-s.fits"), before);
  // With broken.fits back in the batch there are three refusals and one failure, and the exit
  // status is the failure's 1.
  run = runTool(batch);
  EXPECT_EQ(run.status, 1) << "a failure outweighs refusals";
  // The report name is used a second time, and run.json then holds the rerun's records: unlike the
  // results, an existing report is replaced without --force.
  good.insert(good.end(), {"--skip-existing", "--report", dir / "run.json"});
  run = runTool(good);
  EXPECT_EQ(run.status, 0) << run.err;
  const nlohmann::json rerun = readJson(dir / "run.json");
  for (const auto& r : rerun["records"]) EXPECT_EQ(r["status"], "skipped");
  EXPECT_EQ(readBytes(dir / "out/a-s.fits"), before);

  // The estimate of every input, one JSON line each, the broken one failing alone with
  // its reason.
  run = runTool({"--estimate", "--json", dir / "a.fits", dir / "broken.fits", dir / "b.tif"});
  EXPECT_EQ(run.status, 1) << run.err;
  std::vector<std::string> files, outcomes;
  std::istringstream lines(run.out);
  // Each line is parsed by itself, so a record spread over several lines would throw here. An
  // outcome is the status, with the reason after it when it is not ok, as in "failed
  // corrupt-file".
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json j = nlohmann::json::parse(line);
    EXPECT_EQ(j["schema_version"], 3);
    files.push_back(j["file"]);
    outcomes.push_back(j["status"].get<std::string>() + (j["status"] == "ok" ? "" : " " + j["reason"].get<std::string>()));
  }
  EXPECT_EQ(files, (std::vector<std::string>{dir / "a.fits", dir / "broken.fits", dir / "b.tif"}));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "failed corrupt-file", "ok"}));
}

// --skip-existing passes over whole outputs only: an empty or truncated file, or a link
// that leads nowhere, is refused as it stands (exit 3, kept), never taken for a result.
TEST(SkipExistingTest, OnlyCompleteOutputsAreSkipped) {
  TempDir dir;
  mkdir((dir / "done").c_str(), 0755);
  writeFitsFixture(dir / "in.fits", FLOAT_IMG, W, H, 1, asDoubles(starField(W, H, 1)));
  writeTiffFixture(dir / "in.tif", W, H, 1, 32, SAMPLEFORMAT_IEEEFP, false, false, asDoubles(starField(W, H, 2)));
  // Makes one whole output of each format with the tool itself; the cases below copy them, cut
  // them short or link to them.
  for (const char* in : {"in.fits", "in.tif"}) {
    const RunResult run = runTool({"-n", "1", "--minor-radius", "1.2", "--major-center", "1.5", "--major-corner", "2",
                                   dir / in, "--output-dir", dir / "done"});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  const std::string fits = readBytes(dir / "done/in.fits"), tiff = readBytes(dir / "done/in.tif");
  // A case puts something at the output's name, runs the job with --skip-existing and checks the
  // record. The status also fixes the exit code: 0 for "skipped", 3 for "exists".
  struct Case {
    const char* name;
    std::function<void(const std::string& out)> make;  // puts something at out
    const char* input;
    const char* status;
    const char* says;
  };
  // The inner lambda keeps its own copy of the bytes. It runs long after the argument, often a
  // temporary substr, is gone, so a reference would dangle.
  const auto bytes = [](std::string b) {
    return [b](const std::string& out) { std::ofstream(out, std::ios::binary) << b; };
  };
  // Where the cuts fall: the 96 x 80 floats take 30720 bytes, padded to 11 blocks of 2880, so half
  // of the file cannot hold them all. The first 2880 bytes are a single header block with no pixel
  // behind it.
  const std::vector<Case> cases = {
      {"complete FITS", bytes(fits), "in.fits", "skipped", "the output exists"},
      {"complete TIFF", bytes(tiff), "in.tif", "skipped", "the output exists"},
      {"link to a complete output",
       [&](const std::string& out) { symlink((dir / "done/in.fits").c_str(), out.c_str()); }, "in.fits", "skipped",
       "the output exists"},
      {"empty", bytes(""), "in.fits", "exists", "it is empty"},
      {"FITS cut short", bytes(fits.substr(0, fits.size() / 2)), "in.fits", "exists", "truncated"},
      {"FITS header alone", bytes(fits.substr(0, 2880)), "in.fits", "exists", "truncated"},
      {"TIFF cut short", bytes(tiff.substr(0, tiff.size() / 2)), "in.tif", "exists", "does not read whole"},
      {"link that leads nowhere", [&](const std::string& out) { symlink((dir / "gone.fits").c_str(), out.c_str()); },
       "in.fits", "exists", "leads nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so nothing an earlier case left can be taken for this one's
    // output. The report goes there too.
    TempDir out;
    const std::string name = out / (std::string(c.input) == "in.tif" ? "in.tif" : "in.fits");
    c.make(name);
    // Read before the run and compared after it: whether the output is skipped or refused, its
    // bytes must stay the same.
    const std::string before = readBytes(name);
    const RunResult run =
        runTool({"-n", "1", "--skip-existing", "--report", out / "run.json", dir / c.input, "--output-dir", out.path()});
    EXPECT_EQ(run.status, std::string(c.status) == "skipped" ? 0 : 3) << run.err;
    const nlohmann::json record = readJson(out / "run.json")["records"][0];
    EXPECT_EQ(record["status"], c.status);
    EXPECT_NE(record["message"].get<std::string>().find(c.says), std::string::npos) << record["message"];
    EXPECT_EQ(readBytes(name), before);
  }
}

// Two overlapping --skip-existing runs: an output that another run writes while this one
// runs is work done, skipped and kept (exit 0), not a refusal. It is put in place (as a
// run commits, whole at once) while the job's iterations go on.
TEST(SkipExistingTest, AnOutputThatAppearsWhileTheJobRunsIsSkipped) {
  TempDir dir;
  // Larger than the other frames here, so the iterations take longer and leave more time for the
  // output to appear in between.
  constexpr int S = 128;
  writeFitsFixture(dir / "in.fits", FLOAT_IMG, S, S, 1, asDoubles(starField(S, S, 3)));
  // A complete FITS file that is not this job's result: it holds the input's pixels. Finding its
  // bytes at out.fits afterwards shows that the run did not put its own result over it.
  std::ofstream(dir / "other.fits", std::ios::binary) << readBytes(dir / "in.fits");
  // How long a run takes depends on the machine, so each round has four times the iterations of
  // the last. The first round in which the output gets in before the tool is the one that is
  // checked.
  for (int iterations : {100, 400, 1600}) {
    // A round that finished too early left its own result here. It must go, or the next run would
    // skip the job at once and nothing would overlap.
    std::remove((dir / "out.fits").c_str());
    RunResult run;
    // The thread writes run and the test reads it only after join, so the two never touch it at
    // the same time.
    std::thread tool([&] {
      run = runTool({"-n", std::to_string(iterations), "--skip-existing", "--report", dir / "run.json", dir / "in.fits",
                     dir / "out.fits"});
    });
    // Gives the tool time to start and find no output. A file already there at its first look
    // would be skipped as existing, not as one that appeared during the job.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // link makes the name appear with its whole content in one step, and fails if the name is
    // taken. A failure therefore means that the tool had already written its result.
    const bool first = link((dir / "other.fits").c_str(), (dir / "out.fits").c_str()) == 0;
    tool.join();
    if (!first) continue;  // the run was done before: no overlap to look at; longer
    EXPECT_EQ(run.status, 0) << run.err;
    const nlohmann::json record = readJson(dir / "run.json")["records"][0];
    EXPECT_EQ(record["status"], "skipped");
    EXPECT_NE(record["message"].get<std::string>().find("appeared while this job ran"), std::string::npos)
        << record["message"];
    EXPECT_EQ(readBytes(dir / "out.fits"), readBytes(dir / "other.fits"));
    return;
  }
  ADD_FAILURE() << "every run ended before the output could be put in place";
}

// b is out again, bind-mounted over it (in a mount namespace of the run's own): one
// folder under two paths that no link resolves.
TEST(BatchTest, JobsOrOutputsThatAreOneFileAreAUsageErrorBeforeAnythingRuns) {
  // Each case must end with status 2 and leave the directories as they were, which shows that the
  // clash is found before the first job writes anything.
  struct Case {
    const char* name;
    std::vector<std::string> args;  // "@" is the directory
    bool bound = false;             // run with b bind-mounted onto out
  };
  // The clashes differ in kind. x/in.fits and y/in.fits both lead to out/in.fits by their common
  // stem; ./o.fits and x/../x/in.fits are other spellings of a path; with the bind mount b/o.fits
  // and out/o.fits are the same file though neither path holds a link.
  const std::vector<Case> cases = {
      {"SameStemTwoDirectories", {"@/x/in.fits", "@/y/in.fits", "--output-dir", "@/out"}},
      {"PsfOverTheResult", {"-f", "--psf", "@/./o.fits", "@/x/in.fits", "@/o.fits"}},
      {"OnePreviewForABatch", {"--preview", "@/look", "@/x/in.fits", "@/y/in.fits", "--output-dir", "@/out"}},
      {"OutputIsAnotherInput", {"@/x/in.fits", "@/y/in.fits", "--output-dir", "@/y"}},
      {"InputTwice", {"@/x/in.fits", "@/x/../x/in.fits", "--output-dir", "@/out"}},
      {"ReportIsAnOutput", {"@/x/in.fits", "@/o.fits", "--report", "@/o.fits.json", "--psf", "@/o.fits.json"}},
      {"PsfOverTheResultThroughABindMount", {"--psf", "@/b/o.fits", "@/x/in.fits", "@/out/o.fits"}, true},
      {"ReportOverThePsfThroughABindMount",
       {"@/x/in.fits", "@/o.fits", "--report", "@/b/o.json", "--psf", "@/out/o.json"}, true},
      {"InputTwiceThroughABindMount", {"@/out/in.fits", "@/b/in.fits", "--output-dir", "@/y"}, true},
  };
  // Asks once whether a user and mount namespace can be made at all; many containers and kernels
  // forbid it, and the bound cases cannot run there.
  const bool canBind = std::system("unshare -rm true 2>/dev/null") == 0;
  for (const Case& c : cases) {
    // Passes over the one case and goes on. GTEST_SKIP would return from the whole test and drop
    // the cases after it.
    if (c.bound && !canBind) {
      std::printf("%s: skipped, no mount namespace here\n", c.name);
      continue;
    }
    TempDir dir;
    for (const char* sub : {"b", "x", "y", "out"}) mkdir((dir / sub).c_str(), 0755);
    writeFitsFixture(dir / "x/in.fits", FLOAT_IMG, 32, 32, 1, asDoubles(starField(32, 32, 1)));
    writeFitsFixture(dir / "y/in.fits", FLOAT_IMG, 32, 32, 1, asDoubles(starField(32, 32, 2)));
    // One case names its input inside out, so out is not empty when the run starts; the listing
    // below expects that file and nothing else.
    const bool inputInOut = c.args[0] == "@/out/in.fits";
    if (inputInOut) writeFitsFixture(dir / "out/in.fits", FLOAT_IMG, 32, 32, 1, asDoubles(starField(32, 32, 3)));
    const std::string before = readBytes(dir / "y/in.fits");
    std::vector<std::string> args = {"-n", "1"};
    // Replaces the leading @ alone: "@/x/in.fits" becomes the directory's path followed by
    // "/x/in.fits". Options pass unchanged.
    for (std::string a : c.args) args.push_back(a[0] == '@' ? dir.path() + a.substr(1) : a);
    // The words after the script become $0, the directory, and "$@", the tool with its arguments.
    // exec puts the tool in the shell's place, so the status is the tool's own. The mount lives in
    // the namespace and goes with it.
    const std::string bind =
        c.bound ? "unshare -rm sh -c 'mount --bind \"$0/out\" \"$0/b\" && exec \"$@\"' " + dir.path() : "";
    const RunResult run = runTool(args, bind);
    EXPECT_EQ(run.status, 2) << c.name << ": " << run.err;
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"b", "out", "x", "y"})) << c.name;
    // Listed from outside the namespace, where b is again the empty directory under the mount.
    // Anything the run had written through either path would therefore show up in out.
    EXPECT_EQ(listDirectory(dir / "out"), inputInOut ? std::vector<std::string>{"in.fits"} : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(listDirectory(dir / "b"), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(readBytes(dir / "y/in.fits"), before) << c.name;
  }
}

TEST(WholeFitsTest, EveryHduIsKeptAndAllRunsEveryImage) {
  TempDir dir;
  const std::vector<float> sci1 = starField(W, H, 5), sci2 = starField(W, H, 6);
  int status = 0;
  fitsfile* f = nullptr;
  fits_create_diskfile(&f, (dir / "multi.fits").c_str(), &status);
  // A primary without pixels, so the images are HDUs 1 and 2 (SCI) and 3 (ERR), counted from 0 as
  // the tool counts them. The default has to pass over the empty primary to reach the first image.
  fits_create_img(f, SHORT_IMG, 0, nullptr, &status);
  fits_write_key_str(f, "TELESCOP", "test", "a card of the primary", &status);
  writeImageHdu(f, sci1, "SCI", status);
  writeImageHdu(f, sci2, "SCI", status);
  const std::vector<float> err(W * H, 2.0f);
  writeImageHdu(f, err, "ERR", status);  // not a science image: carried as it is
  fits_close_file(f, &status);
  ASSERT_EQ(status, 0);

  RunResult run = runTool({"-n", "1", "--hdu", "all", dir / "multi.fits", dir / "all.fits"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<Hdu> all = readHdus(dir / "all.fits");
  ASSERT_EQ(all.size(), 4u);
  // ERR is an image as well, yet "all" leaves its pixels alone, while both SCI images below must
  // hold the plug-in's result.
  EXPECT_TRUE(sameBits(all[3].pixels, err));
  EXPECT_EQ(readHdus(dir / "multi.fits")[0].cards, all[0].cards) << "the primary header as it was";
  EXPECT_TRUE(sameBits(all[1].pixels, runPluginInProcess(sci1, W, H, {"1"}, false).result));
  EXPECT_TRUE(sameBits(all[2].pixels, runPluginInProcess(sci2, W, H, {"1"}, false).result));
  EXPECT_EQ(all[2].extname, "SCI");

  // One HDU by default (the first image); the others come along unchanged.
  run = runTool({"-n", "1", dir / "multi.fits", dir / "one.fits"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<Hdu> one = readHdus(dir / "one.fits");
  ASSERT_EQ(one.size(), 4u);
  // The default gives the first image the same pixels as --hdu all did, and the second SCI keeps
  // its input values.
  EXPECT_TRUE(sameBits(one[1].pixels, all[1].pixels));
  EXPECT_TRUE(sameBits(one[2].pixels, sci2));

  // A TIFF cannot hold the rest; the run and the file's description say what stayed behind.
  run = runTool({"-n", "1", dir / "multi.fits", dir / "one.tif"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("does not keep the FITS header's"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("and the file's 3 other HDUs"), std::string::npos) << run.err;
  TIFF* tif = TIFFOpen((dir / "one.tif").c_str(), "r");
  ASSERT_NE(tif, nullptr);
  char* description = nullptr;
  TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description);
  // The string belongs to the TIFF handle, so it is copied before TIFFClose frees it. Without the
  // tag the pointer stays null and the text empty.
  const std::string text = description ? description : "";
  TIFFClose(tif);
  EXPECT_NE(text.find("3 other HDUs"), std::string::npos) << text;
}

// A FITS file of one HDU with every PSF field typed: the result's pixels are written
// while the fit that checks the fields finishes, the header after it. The output holds
// the plug-in's pixels under a header with the fit's misfit and a checksum that holds,
// and nothing else is left in the directory.
TEST(WholeFitsTest, TypedFieldsWriteTheOutputWhileTheFitEnds) {
  TempDir dir;
  const std::vector<float> field = starField(W, H, 11);
  writeFitsFixture(dir / "in.fits", FLOAT_IMG, W, H, 1, std::vector<double>(field.begin(), field.end()));
  // The run changes the pixels, so sums carried over from the input would not hold for the output;
  // the check at the end asks for sums that fit the new file.
  addChecksums(dir / "in.fits");
  // All five PSF fields are given, the centre at the middle of the frame (48 = 96 / 2, 40 = 80 /
  // 2), and the in-process run below gets the same numbers in the same order.
  const RunResult run = runTool({"-n", "1", "-j", "4", "--minor-radius", "1.2", "--major-center", "1.5",
                                 "--major-corner", "2", "--center-x", "48", "--center-y", "40", dir / "in.fits",
                                 dir / "out.fits"});
  ASSERT_EQ(run.status, 0) << run.err;
  const FitsData out = readFitsFile(dir / "out.fits");
  EXPECT_TRUE(
      sameBits(out.pixels, runPluginInProcess(field, W, H, {"1", "1.2", "1.5", "2", "48", "40"}, false).result));
  // Looks for the card that gives the fit's verdict. It must be there before it is read, hence the
  // ASSERT, and a misfit of 0.0 % is not accepted, so the card has to carry a figure that came
  // from a fit.
  const auto misfit = std::find_if(out.cards.begin(), out.cards.end(), [](const std::string& c) {
    return c.find("deconvolve PSF: the fields as given") != std::string::npos;
  });
  ASSERT_NE(misfit, out.cards.end());
  EXPECT_EQ(misfit->find("misfit 0.0 %"), std::string::npos) << *misfit;
  expectChecksumsHold(dir / "out.fits");
  // The listing would also show a temporary file that the early writing of the pixels had left
  // behind.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.fits", "out.fits"}));
}

TEST(WholeFitsTest, CcdDataMaskIsBlankAndUncertaintyIsNotCarried) {
  TempDir dir;
  const std::vector<float> data = starField(W, H, 8);
  // The loops below flag rows 10 to 13 and columns 20 to 24: 4 * 5 = 20 pixels, the number HISTORY
  // has to name.
  std::vector<float> mask(W * H, 0.0f), uncert(W * H);
  for (int y = 10; y < 14; ++y)
    for (int x = 20; x < 25; ++x) mask[static_cast<std::size_t>(y * W + x)] = 1.0f;
  for (std::size_t i = 0; i < uncert.size(); ++i) uncert[i] = std::sqrt(std::abs(data[i]));
  int status = 0;
  fitsfile* f = nullptr;
  fits_create_diskfile(&f, (dir / "ccd.fits").c_str(), &status);
  // The data go in first and unnamed, so they are the primary, MASK is HDU 1 and UNCERT HDU 2, the
  // number HISTORY gives for what was left out.
  writeImageHdu(f, data, nullptr, status);
  writeImageHdu(f, mask, "MASK", status);
  writeImageHdu(f, uncert, "UNCERT", status);
  fits_close_file(f, &status);
  ASSERT_EQ(status, 0);

  const RunResult run = runTool({"-n", "1", dir / "ccd.fits", dir / "out.fits"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Two HDUs are expected from the input's three: the result and the mask, which moves along
  // unchanged.
  const std::vector<Hdu> out = readHdus(dir / "out.fits");
  // The uncertainty described the pixels before the run: left out, and HISTORY says so.
  ASSERT_EQ(out.size(), 2u);
  // The mask's pixels are blanks: the run sees the median there and the result is NaN.
  std::vector<float> filled = data;
  // The median is taken over the 7680 - 20 = 7660 pixels not flagged. For an even count it is the
  // upper of the two middle values, index 3830. nth_element reorders finite, which is why it is a
  // vector of its own.
  std::vector<float> finite;
  for (std::size_t i = 0; i < data.size(); ++i)
    if (mask[i] == 0.0f) finite.push_back(data[i]);
  std::nth_element(finite.begin(), finite.begin() + static_cast<long>(finite.size() / 2), finite.end());
  for (std::size_t i = 0; i < data.size(); ++i)
    if (mask[i] != 0.0f) filled[i] = finite[finite.size() / 2];
  // The plug-in runs on the filled plane, and the flagged pixels are set to NaN only afterwards: a
  // NaN going in would spread to its neighbours through the blur.
  std::vector<float> want = runPluginInProcess(filled, W, H, {"1"}, false).result;
  for (std::size_t i = 0; i < data.size(); ++i)
    if (mask[i] != 0.0f) want[i] = NAN;
  // Compared by bits because NaN is unequal to itself: with == the 20 blank pixels would fail even
  // when they are right.
  EXPECT_TRUE(sameBits(out[0].pixels, want));
  EXPECT_TRUE(hasHistory(out[0], "20 pixels flagged in MASK"));
  EXPECT_TRUE(sameBits(out[1].pixels, mask));
  EXPECT_TRUE(hasHistory(out[0], "the uncertainty (UNCERT, HDU 2) is not carried"));
}

TEST(CompressedFitsTest, TileCompressedInAndOutIsLosslessAndNamedAsAnImage) {
  TempDir dir;
  const std::vector<float> field = starField(W, H, 9);
  writeFitsFixture(dir / "plain.fits", FLOAT_IMG, W, H, 1, asDoubles(field));
  // The tool makes the compressed input itself, with 0 iterations. That this loses nothing is
  // proved further down, where results from the packed file must match the plug-in run on the
  // original field.
  ASSERT_EQ(runTool({"-n", "0", "--format", "fits.fz", dir / "plain.fits", "--output-dir", dir.path(), "--suffix",
                     "-in"})
                .status,
            0);
  const std::vector<Hdu> packed = readHdus(dir / "plain-in.fits.fz");
  // FITS keeps a tile-compressed image in a table extension, which cannot be the primary. The file
  // therefore has an empty primary at 0 and the image at 1.
  ASSERT_EQ(packed.size(), 2u);
  EXPECT_TRUE(packed[1].compressed);

  // A compressed input's output keeps its layout and, named .fz, is compressed again.
  for (const char* out : {"out.fits", "out.fits.fz"}) {
    const RunResult run = runTool({"-n", "1", dir / "plain-in.fits.fz", dir / out});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<Hdu> hdus = readHdus(dir / out);
    ASSERT_EQ(hdus.size(), 2u) << out;
    EXPECT_EQ(hdus[1].compressed, std::string(out).ends_with(".fz")) << out;
    EXPECT_EQ(hdus[1].extname, "") << "not the compressed table's name";
    EXPECT_TRUE(sameBits(hdus[1].pixels, runPluginInProcess(field, W, H, {"1"}, false).result)) << out;
  }
  // Refused as a usage error, status 2: Rice codes integers, and the message points to the option
  // that would allow the floats to be rounded.
  const RunResult rice = runTool({"--compress", "rice", dir / "plain.fits", dir / "r.fits"});
  EXPECT_EQ(rice.status, 2) << "Rice would have to quantise the floats";
  EXPECT_NE(rice.err.find("--quantize"), std::string::npos) << rice.err;

  // The gzip layer is sound and only its content is not FITS, so the failure must be told from a
  // damaged archive. It is a bad input, status 1, not a usage error.
  ASSERT_EQ(std::system(("echo 'not a FITS file' | gzip > " + dir / "text.fits.gz").c_str()), 0);
  const RunResult bad = runTool({"-n", "1", dir / "text.fits.gz", dir / "t.fits"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("gzip-compressed file that holds no FITS"), std::string::npos) << bad.err;
}

TEST(IntegerOutputTest, SixteenBitTiffHoldsTheRoundedClippedResult) {
  TempDir dir;
  std::vector<float> field = starField(W, H, 10);
  // The result has to pass both ends of the 16-bit range: 50 in the field maps to 0 and about
  // 1688.4 to 65535.
  for (float& v : field) v = v * 40.0f - 2000.0f;  // peaks beyond 65535, sky below 0
  writeTiffFixture(dir / "in.tif", W, H, 1, 32, SAMPLEFORMAT_IEEEFP, false, false, asDoubles(field));
  const RunResult run = runTool({"-n", "1", "--minor-radius", "1.2", "--major-center", "1.5", "--major-corner",
                                 "2", "--bitpix", "16", dir / "in.tif", dir / "out.tif"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<float> want = runPluginInProcess(field, W, H, {"1", "1.2", "1.5", "2"}, false).result;

  TIFF* tif = TIFFOpen((dir / "out.tif").c_str(), "r");
  ASSERT_NE(tif, nullptr);
  uint16_t bits = 0, format = 0;
  char* description = nullptr;
  // The sample format is read with its default, since a TIFF may leave the tag out, which means
  // unsigned. A plain TIFFGetField would then leave format at 0.
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description);
  EXPECT_EQ(bits, 16);
  EXPECT_EQ(format, SAMPLEFORMAT_UINT);
  std::vector<uint16_t> row(W);
  std::size_t clipped = 0, mismatched = 0;
  for (int y = 0; y < H; ++y) {
    TIFFReadScanline(tif, row.data(), static_cast<uint32_t>(y), 0);
    for (int x = 0; x < W; ++x) {
      // Rounding comes before the range check, so -0.4 becomes 0 and 65535.4 becomes 65535, and
      // neither counts as clipped. A value of 70000 is stored as 65535 and does count.
      const double v = std::round(static_cast<double>(want[static_cast<std::size_t>(y * W + x)]));
      clipped += v < 0 || v > 65535;
      mismatched += row[static_cast<std::size_t>(x)] != std::clamp(v, 0.0, 65535.0);
    }
  }
  const std::string text = description ? description : "";
  TIFFClose(tif);
  EXPECT_EQ(mismatched, 0u);
  // Makes sure that pixels were in fact clipped; with none, the counts looked for in the
  // description and on stderr would prove little.
  EXPECT_GT(clipped, 0u);
  EXPECT_NE(text.find(std::to_string(clipped) + " pixels clipped"), std::string::npos) << text;
  // and the run says so without the file being opened
  EXPECT_NE(run.err.find(std::to_string(clipped) + " pixels of the result lie outside 0 to 65535"), std::string::npos)
      << run.err;
}

// --bitpix same: the result comes back in the input's own type, BZERO included, as a
// camera's or Siril's 16-bit frame needs to be read back as one; its pixels are those of
// the explicit type of the same name.
struct SameTypeCase {
  const char* name;
  const char* input;    // in.fits or in.tif
  int bitpix;           // the input's (FITS) or its TIFF bits
  int tiffFormat;       // SAMPLEFORMAT_* for a TIFF input
  const char* bzero;    // FITS BZERO card, or ""
  const char* output;   // out.fits or out.tif
  const char* explicitType;
  int wantType;         // FITS: cfitsio's equivalent type; TIFF: bits (negative for floats)
};

class BitpixSameTest : public ::testing::TestWithParam<SameTypeCase> {};

// Puts both formats on the scale of wantType: TIFF gives its bits, negative for floats, so 32-bit
// float is -32 as in FITS; FITS gives cfitsio's equivalent type. A file that cannot be read gives
// 0, which no case expects.
int storedType(const std::string& path) {
  if (path.size() > 4 && path.compare(path.size() - 4, 4, ".tif") == 0) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return 0;
    uint16_t bits = 0, format = 0;
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFClose(tif);
    return format == SAMPLEFORMAT_IEEEFP ? -bits : bits;
  }
  const std::vector<Hdu> hdus = readHdus(path);
  return hdus.empty() ? 0 : hdus[0].bitpix;
}

// Runs the tool twice on the same input, with "same" and with the type spelt out. Both outputs
// must have the wanted type, and FITS outputs the same pixels.
TEST_P(BitpixSameTest, StoresTheInputsOwnType) {
  const SameTypeCase& c = GetParam();
  TempDir dir;
  std::vector<float> field = starField(W, H, 12);
  const bool tiff = std::string(c.input) == "in.tif";
  // The first character tells whether there is a card: an empty string starts with its terminating
  // 0.
  const double zero = *c.bzero ? 32768.0 : 0.0;
  std::vector<double> raw;
  // raw is what the file stores, not what it means. A field value of 100 stands for 300; under
  // BZERO 32768 it is stored as 300 - 32768 = -32468, within a signed 16-bit integer. Bytes are
  // scaled down instead and capped at 255.
  for (float v : field) raw.push_back(c.bitpix == 8 ? std::min(255.0, v / 40.0) : std::round(v * 3.0) - zero);
  if (tiff)
    writeTiffFixture(dir / c.input, W, H, 1, c.bitpix, c.tiffFormat, false, false, raw);
  else
    writeFitsFixture(dir / c.input, c.bitpix, W, H, 1, raw,
                     *c.bzero ? std::vector<std::string>{c.bzero} : std::vector<std::string>{});
  const std::vector<std::string> common = {"-n", "1", "--minor-radius", "1.2", "--major-center", "1.5",
                                           "--major-corner", "2"};
  std::vector<std::string> same = common, explicitly = common;
  same.insert(same.end(), {"--bitpix", "same", dir / c.input, dir / c.output});
  // The explicit run has to write the same format as the other, since the tool takes the format
  // from the name: a FITS input with a TIFF output gives explicit.tif.
  const std::string other = std::string("explicit") + (tiff || std::string(c.output) == "out.tif" ? ".tif" : ".fits");
  explicitly.insert(explicitly.end(), {"--bitpix", c.explicitType, dir / c.input, dir / other});
  const RunResult a = runTool(same), b = runTool(explicitly);
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(storedType(dir / c.output), c.wantType);
  EXPECT_EQ(storedType(dir / other), c.wantType);
  // readHdus opens FITS files alone, so the pixel comparison is kept to them. The ASSERTs guard
  // the [0] that follows.
  if (std::string(c.output) == "out.fits") {
    const std::vector<Hdu> got = readHdus(dir / c.output), want = readHdus(dir / other);
    ASSERT_FALSE(got.empty());
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got[0].pixels, want[0].pixels);
  }
}

// The explicit type depends on the output format: a FITS input with BZERO 32768 answers to "u16"
// in FITS but to "16" in TIFF, where 16-bit samples are written unsigned.
INSTANTIATE_TEST_SUITE_P(
    Types, BitpixSameTest,
    ::testing::Values(
        SameTypeCase{"UnsignedSixteenBitFits", "in.fits", 16, 0, "BZERO   =                32768", "out.fits", "u16",
                     USHORT_IMG},
        SameTypeCase{"SignedSixteenBitFits", "in.fits", 16, 0, "", "out.fits", "16", SHORT_IMG},
        SameTypeCase{"ByteFits", "in.fits", 8, 0, "", "out.fits", "8", BYTE_IMG},
        SameTypeCase{"FloatFits", "in.fits", -32, 0, "", "out.fits", "-32", FLOAT_IMG},
        SameTypeCase{"UnsignedSixteenBitFitsToTiff", "in.fits", 16, 0, "BZERO   =                32768", "out.tif",
                     "16", 16},
        SameTypeCase{"SixteenBitTiff", "in.tif", 16, SAMPLEFORMAT_UINT, "", "out.tif", "16", 16}),
    [](const auto& info) { return std::string(info.param.name); });

// A frame Siril itself wrote (tests/data/README.md says how): its 16 bits and its BZERO
// come back, with its header, and the pixels are the plug-in's result stored as u16.
TEST(SirilFileTest, SixteenBitsComeBackAsSixteenBits) {
  TempDir dir;
  const std::string input = dir / "siril.fit";
  std::ofstream(input, std::ios::binary) << readBytes(std::string(DECONV_TEST_DATA) + "/siril-16bit.fit");
  const std::vector<std::string> fields = {"-n", "2", "--minor-radius", "1", "--major-center", "1.2",
                                           "--major-corner", "1.6"};
  std::vector<std::string> same = fields, u16 = fields;
  same.insert(same.end(), {"--bitpix", "same", input, dir / "same.fit"});
  u16.insert(u16.end(), {"--bitpix", "u16", input, dir / "u16.fit"});
  const RunResult a = runTool(same), b = runTool(u16);
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  const FitsData in = readFitsFile(input), out = readFitsFile(dir / "same.fit");
  // Checks the fixture before the tool: the rest means something only if the input really is
  // 16-bit with the unsigned offset.
  ASSERT_EQ(keywordValue(in, "BITPIX"), "16");
  ASSERT_EQ(keywordValue(in, "BZERO"), "32768.");
  // FITS has no unsigned 16-bit BITPIX. The range 0 to 65535 is stored as -32768 to 32767 with
  // BZERO 32768, so both cards must come back for the counts to be right.
  EXPECT_EQ(keywordValue(out, "BITPIX"), "16");
  // BZERO and BSCALE are compared as numbers, because "32768", "32768." and "3.2768E4" are all
  // valid spellings of one value.
  EXPECT_EQ(std::stod(keywordValue(out, "BZERO")), 32768.0);
  EXPECT_EQ(std::stod(keywordValue(out, "BSCALE")), 1.0);
  EXPECT_EQ(keywordValue(out, "PROGRAM"), "'Siril v1.0.6'");
  EXPECT_EQ(out.pixels, readFitsFile(dir / "u16.fit").pixels);
  EXPECT_NE(out.pixels, in.pixels);  // sharpened, not copied
}

// Siril reads that result as it reads its own frame: counts of the same mean, none at its
// saturation level (a float result it reads as saturated nearly everywhere). Only where
// Siril is installed; the CI does without it.
TEST(SirilFileTest, SirilReadsTheResultAsCounts) {
  if (std::system("command -v siril-cli >/dev/null 2>&1") != 0) GTEST_SKIP() << "siril-cli is not installed";
  TempDir dir;
  std::ofstream(dir / "siril.fit", std::ios::binary) << readBytes(std::string(DECONV_TEST_DATA) + "/siril-16bit.fit");
  const RunResult run = runTool({"-n", "2", "--minor-radius", "1", "--major-center", "1.2", "--major-corner", "1.6",
                                 "--bitpix", "same", dir / "siril.fit", dir / "same.fit"});
  ASSERT_EQ(run.status, 0) << run.err;
  // stat prints its line for the image loaded last, so the log has the input's figures first and
  // the result's second. The parsing below relies on that order.
  std::ofstream(dir / "stat.ssf") << "requires 1.0.0\nload siril.fit\nstat\nload same.fit\nstat\n";
  // HOME points to the temporary directory, so Siril neither reads the user's settings nor writes
  // to them. Both output streams go to the log, which is printed if the command fails.
  const std::string command = "HOME=" + dir.path() + " siril-cli -d " + dir.path() + " -s " + (dir / "stat.ssf") +
                              " >" + (dir / "log") + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << readBytes(dir / "log");
  // "B&W layer: Mean: 2589.4, Median: 2503.0, Sigma: 800.3, AvgDev: 120.8, Min: 2361.0, Max: 22051.0"
  std::vector<std::pair<double, double>> meanAndMax;
  std::istringstream log(readBytes(dir / "log"));
  for (std::string line; std::getline(log, line);) {
    // The 6 and 5 added below are the lengths of "Mean: " and "Max: "; stod then reads the number
    // and stops at the comma.
    const std::size_t mean = line.find("Mean: "), max = line.find("Max: ");
    if (mean != std::string::npos && max != std::string::npos)
      meanAndMax.emplace_back(std::stod(line.substr(mean + 6)), std::stod(line.substr(max + 5)));
  }
  ASSERT_EQ(meanAndMax.size(), 2u) << readBytes(dir / "log");
  // The means may differ by 1 %: for a mean of 2589.4 that is about 25.9 counts.
  EXPECT_NEAR(meanAndMax[1].first, meanAndMax[0].first, 0.01 * meanAndMax[0].first);
  EXPECT_LT(meanAndMax[1].second, 65535.0);
  EXPECT_GT(meanAndMax[1].second, meanAndMax[0].second);  // the stars sharpened
}

TEST(ReportTest, AFileNameThatIsNotUtf8IsGivenExactly) {
  TempDir dir;
  // The byte E9 followed by a full stop is not valid UTF-8, so a JSON string cannot carry the name
  // as it is.
  const std::string name = dir / "caf\xE9.fits";
  writeFitsFixture(name, FLOAT_IMG, 32, 32, 1, asDoubles(starField(32, 32, 1)));
  // --report before the files: it takes one name, not the INPUTs after it.
  const RunResult run = runTool({"-n", "1", "--report", dir / "r.json", name, dir / "out.fits"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string text = readBytes(dir / "r.json");
  const nlohmann::json record = nlohmann::json::parse(text)["records"][0];
  // The readable name has the replacement character U+FFFD, the bytes EF BF BD, in place of the
  // bad byte. It no longer opens the file; the hex member keeps the exact bytes.
  EXPECT_EQ(record["input"], dir / "caf\xEF\xBF\xBD.fits");
  std::string hex;
  // Covers the whole path, directory included. The loop variable must be unsigned: a signed char
  // E9 would be widened to ffffffe9, and snprintf would cut that to "ff". The buffer holds two
  // digits and the terminating 0.
  for (unsigned char c : name) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  EXPECT_EQ(record["input_hex"], hex);

  // The estimate's JSON line has to give the same bytes, there under file_hex.
  const RunResult json = runTool({"--estimate", "--json", name});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out)["file_hex"], hex);
}

}  // namespace
}  // namespace clitest
