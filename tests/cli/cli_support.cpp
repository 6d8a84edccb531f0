/*
 * Helpers for tests that drive a command-line tool through the shell and inspect the files around
 * it. A run's output goes to files in a temporary directory that lives only as long as the call,
 * and comes back as strings with an exit status. The FITS and TIFF halves write small fixtures
 * from doubles in plane-by-plane order and read images back, so a test can compare pixels and
 * header cards by index. FITS calls pass one status along and report it at the end, while TIFF
 * calls are checked one by one. Failures surface as gtest failures rather than exceptions.
 */
#include "tests/cli/cli_support.h"

#include <dirent.h>
#include <fitsio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "starfield/starfield.h"

namespace clitest {

namespace {

// Makes one shell word of any text. A single quote can't be escaped inside single quotes, so each
// one closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// ADD_FAILURE is non-fatal and works in functions that return a value, so the caller carries on
// after the report.
void check(int status, const char* what) {
  if (status) {
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    ADD_FAILURE() << what << ": cfitsio status " << status << " " << text;
  }
}

}  // namespace

// A file that can't be opened yields an empty string, the same as an empty file.
std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The prefix goes to the shell unquoted, so it can hold variable assignments or a wrapping
// command; the arguments are quoted and arrive literally.
RunResult runTool(const std::vector<std::string>& args, const std::string& prefix) {
  TempDir capture;
  std::string command = prefix + " " + quote(DECONVOLVE_EXE);
  // The tests of the tool's other behaviour hold the plug-in's own estimate on the
  // file's own pixels; the PSF fit and the scale have their own tests.
  bool psfChosen = false;
  // Only an argument equal to --psf-from counts. Passing it drops both defaults below, so such a
  // test also has to give --scale itself if it needs one.
  for (const std::string& a : args) psfChosen = psfChosen || a == "--psf-from";
  if (!psfChosen) command += " --psf-from plugin --scale 1";
  for (const std::string& a : args) command += " " + quote(a);
  // Standard input is /dev/null, so a tool that reads it sees end of file instead of hanging the
  // test.
  command += " >" + quote(capture / "out") + " 2>" + quote(capture / "err") + " </dev/null";
  const int raw = std::system(command.c_str());
  RunResult r;
  // Death by signal is folded into the shell's own convention, so signal 9 reads as 128 + 9 = 137
  // whichever process reports it.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  // Both files must be read before capture goes out of scope, because its destructor deletes them.
  r.out = readBytes(capture / "out");
  r.err = readBytes(capture / "err");
  return r;
}

TempDir::TempDir() {
  // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/deconvolve-test-XXXXXX";
  path_ = mkdtemp(pattern);
}

TempDir::~TempDir() { std::system(("rm -rf " + quote(path_)).c_str()); }

std::vector<std::string> TempDir::names() const { return listDirectory(path_); }

// A directory that can't be opened gives an empty list, just like one with no entries.
std::vector<std::string> listDirectory(const std::string& path) {
  std::vector<std::string> out;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.emplace_back(e->d_name);
    closedir(d);
  }
  // readdir promises no order; sorting lets tests compare against a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

cli::Image greyImage(int width, int height, std::vector<float> pixels) {
  cli::Image image;
  image.width = width;
  image.height = height;
  image.planes = 1;
  image.format = cli::FileFormat::Fits;
  image.pixels = std::move(pixels);
  return image;
}

std::vector<float> starField(int width, int height, unsigned seed) {
  StarFieldOptions o;
  o.width = width;
  o.height = height;
  o.seed = seed;
  // Integer division keeps the density constant: 300 x 300 gives 90000 / 450 = 200 stars, and a
  // field under 450 pixels asks for none.
  o.starCount = width * height / 450;
  return makeStarField(o);
}

// cfitsio calls do nothing once status is positive, so the first error survives to the single
// check at the end. The create call fails if the file already exists.
void writeFitsFixture(const std::string& path, int bitpix, int width, int height, int planes,
                      const std::vector<double>& values, const std::vector<std::string>& cards) {
  fitsfile* f = nullptr;
  int status = 0;
  fits_create_diskfile(&f, path.c_str(), &status);
  long axes[3] = {width, height, planes};
  fits_create_img(f, bitpix, planes > 1 ? 3 : 2, axes, &status);
  for (const std::string& card : cards) {
    std::vector<char> text(card.begin(), card.end());
    text.push_back('\0');
    fits_write_record(f, text.data(), &status);
  }
  // Raw values: whatever BZERO/BSCALE the cards declare is for the reader to apply.
  fits_set_bscale(f, 1.0, 0.0, &status);
  // Has to come after the scaling is reset, since cfitsio would otherwise convert the values by
  // the BZERO/BSCALE cards just written. Pixel numbering starts at 1.
  fits_write_img(f, TDOUBLE, 1, static_cast<LONGLONG>(values.size()), const_cast<double*>(values.data()),
                 &status);
  fits_close_file(f, &status);
  check(status, path.c_str());
}

std::vector<std::string> headerCards(fitsfile* f, int& status) {
  std::vector<std::string> cards;
  int keys = 0;
  fits_get_hdrspace(f, &keys, nullptr, &status);
  // Header records count from 1, and the total leaves out the END card.
  for (int i = 1; i <= keys && !status; ++i) {
    char card[FLEN_CARD] = {};
    fits_read_record(f, i, card, &status);
    cards.emplace_back(card);
  }
  return cards;
}

void expectChecksumsHold(const std::string& path) {
  fitsfile* f = nullptr;
  int status = 0, dataOk = 0, hduOk = 0;
  fits_open_diskfile(&f, path.c_str(), READONLY, &status);
  fits_verify_chksum(f, &dataOk, &hduOk, &status);
  fits_close_file(f, &status);
  EXPECT_EQ(status, 0) << path;
  // cfitsio gives 1 for a correct sum, 0 for a missing keyword and -1 for a mismatch, so a file
  // without checksums fails here too.
  EXPECT_EQ(dataOk, 1) << path;
  EXPECT_EQ(hduOk, 1) << path;
}

void addChecksums(const std::string& path) {
  fitsfile* f = nullptr;
  int status = 0, count = 0, type = 0;
  fits_open_diskfile(&f, path.c_str(), READWRITE, &status);
  fits_get_num_hdus(f, &count, &status);
  // Checksums belong to a single HDU, so each one is visited and stamped in turn.
  for (int i = 1; i <= count; ++i) {
    fits_movabs_hdu(f, i, &type, &status);
    fits_write_chksum(f, &status);
  }
  fits_close_file(f, &status);
  check(status, path.c_str());
}

FitsData readFitsFile(const std::string& path) {
  FitsData out;
  fitsfile* f = nullptr;
  int status = 0;
  if (fits_open_diskfile(&f, path.c_str(), READONLY, &status)) {
    check(status, path.c_str());
    return out;
  }
  int naxis = 0;
  long axes[3] = {};
  fits_get_img_type(f, &out.bitpix, &status);
  fits_get_img_dim(f, &naxis, &status);
  fits_get_img_size(f, 3, axes, &status);
  // The product of at most three axes, width first: 4 x 3 x 2 reads 24 pixels. Further axes are
  // ignored, which leaves the first cube.
  long count = 1;
  for (int i = 0; i < naxis && i < 3; ++i) {
    out.axes.push_back(axes[i]);
    count *= axes[i];
  }
  out.pixels.resize(static_cast<std::size_t>(count));
  int anyNull = 0;
  float nulval = 0;  // no null checking: the stored floats as they are
  fits_read_img(f, TFLOAT, 1, count, &nulval, out.pixels.data(), &anyNull, &status);
  out.cards = headerCards(f, status);
  fits_close_file(f, &status);
  check(status, path.c_str());
  return out;
}

// Returns the value of the first matching card as cfitsio parses it, so string values keep their
// enclosing quotes. An absent keyword gives an empty string.
std::string keywordValue(const FitsData& f, const std::string& key) {
  for (const std::string& card : f.cards) {
    std::string name = card.substr(0, std::min<std::size_t>(8, card.size()));
    // Strips the padding of the eight-character name field. For an all-blank name the search
    // returns npos, and npos + 1 wraps to 0, which erases everything.
    name.erase(name.find_last_not_of(' ') + 1);
    // The length test must precede compare, which throws if the card ends before position 8. Cards
    // without "= ", such as COMMENT, carry no value and are skipped.
    if (name != key || card.size() < 10 || card.compare(8, 2, "= ") != 0) continue;
    char value[FLEN_VALUE] = {}, comment[FLEN_COMMENT] = {};
    int status = 0;
    std::vector<char> text(card.begin(), card.end());
    text.push_back('\0');
    fits_parse_value(text.data(), value, comment, &status);
    return value;
  }
  return "";
}

namespace {

// Writes one sample in native byte order, using memcpy because the target in a byte buffer need
// not be aligned.
void storeSample(unsigned char* at, int bits, int format, double v) {
  if (format == SAMPLEFORMAT_IEEEFP) {
    if (bits == 32) {
      const float f = static_cast<float>(v);
      std::memcpy(at, &f, 4);
    } else {
      std::memcpy(at, &v, 8);
    }
    return;
  }
  // Going through a signed integer lets signed and unsigned formats share the code: -1 at 16 bits
  // is stored as 0xFFFF. Fractions are cut toward zero.
  const long long n = static_cast<long long>(v);
  if (bits == 8) *at = static_cast<unsigned char>(n);
  if (bits == 16) {
    const auto u = static_cast<std::uint16_t>(n);
    std::memcpy(at, &u, 2);
  }
  if (bits == 32) {
    const auto u = static_cast<std::uint32_t>(n);
    std::memcpy(at, &u, 4);
  }
}

}  // namespace

// A failed ASSERT leaves only this function, so the calling test goes on unless it checks for
// fatal failures.
void writeTiffFixture(const std::string& path, int width, int height, int spp, int bits, int format,
                      bool tiled, bool separate, const std::vector<double>& values) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_TRUE(t);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, format);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  const int bytes = bits / 8;
  const std::size_t plane = static_cast<std::size_t>(width) * height;
  // Values are planar whatever the file layout. With width 4 and height 3, sample 1 at x = 2, y =
  // 1 is index 12 + 2 + 4 = 18.
  auto value = [&](int s, int x, int y) { return values[s * plane + x + static_cast<std::size_t>(y) * width]; };
  // Separate planes get one pass each with single-sample chunks; contiguous data gets one pass
  // with the samples interleaved.
  const int chunkSpp = separate ? 1 : spp;
  if (tiled) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
    // The tile size depends on the tags set above, so it can be asked for only now.
    std::vector<unsigned char> tile(static_cast<std::size_t>(TIFFTileSize(t)), 0);
    for (int s = 0; s < (separate ? spp : 1); ++s)
      for (int ty = 0; ty < height; ty += 16)
        for (int tx = 0; tx < width; tx += 16) {
          // Edge tiles are still written whole. At width 20 the second tile has 4 image columns,
          // and clearing keeps the previous tile's samples out of the other 12.
          std::fill(tile.begin(), tile.end(), 0);
          for (int y = 0; y < 16 && ty + y < height; ++y)
            for (int x = 0; x < 16 && tx + x < width; ++x)
              for (int c = 0; c < chunkSpp; ++c)
                storeSample(&tile[((y * 16 + x) * chunkSpp + c) * bytes], bits, format,
                            value(separate ? s : c, tx + x, ty + y));
          ASSERT_GE(TIFFWriteTile(t, tile.data(), tx, ty, 0, static_cast<uint16_t>(s)), 0);
        }
  } else {
    // Three rows per strip spreads most images over several strips; height 7 gives strips of 3, 3
    // and 1 rows.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 3);
    std::vector<unsigned char> row(static_cast<std::size_t>(width) * chunkSpp * bytes);
    for (int s = 0; s < (separate ? spp : 1); ++s)
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
          for (int c = 0; c < chunkSpp; ++c)
            storeSample(&row[(x * chunkSpp + c) * bytes], bits, format, value(separate ? s : c, x, y));
        ASSERT_GE(TIFFWriteScanline(t, row.data(), y, static_cast<uint16_t>(s)), 0);
      }
  }
  TIFFClose(t);
}

TiffData readFloatTiff(const std::string& path) {
  TiffData d;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  // EXPECT rather than ASSERT, which can't be used in a function returning a value; hence the
  // separate early return.
  EXPECT_TRUE(t) << path;
  if (!t) return d;
  uint32_t w = 0, h = 0;
  uint16_t spp = 1, bits = 1, format = 1;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  // The defaulted getter supplies the standard's value when a tag is absent.
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
  char* description = nullptr;
  if (TIFFGetField(t, TIFFTAG_IMAGEDESCRIPTION, &description) && description) d.description = description;
  d.width = static_cast<int>(w);
  d.height = static_cast<int>(h);
  d.spp = spp;
  d.bits = bits;
  d.format = format;
  // Other sample types and tiled files report their tags but leave pixels empty.
  if (bits == 32 && format == SAMPLEFORMAT_IEEEFP && !TIFFIsTiled(t)) {
    const std::size_t plane = static_cast<std::size_t>(w) * h;
    d.pixels.resize(plane * spp);
    std::vector<float> row(static_cast<std::size_t>(w) * spp);
    for (uint32_t y = 0; y < h; ++y) {
      EXPECT_GE(TIFFReadScanline(t, row.data(), y, 0), 0);
      // Splits the interleaved row into planes, the order the fixture writer takes its values in.
      for (uint32_t x = 0; x < w; ++x)
        for (int s = 0; s < spp; ++s) d.pixels[s * plane + x + y * w] = row[x * spp + s];
    }
  }
  TIFFClose(t);
  return d;
}

// Stricter than comparing floats: 0.0 and -0.0 differ, while NaNs with the same bits match. The
// size test comes first so memcmp stays within both buffers.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace clitest
