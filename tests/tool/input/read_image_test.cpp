// The readers against files written by cfitsio and libtiff directly: every sample
// type gives the file's physical values, blanks as NaN, through the reading child.
#include <fitsio.h>
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "tool/input/read_image.h"
#include "tests/cli/cli_support.h"

namespace clitest {
namespace {

// Stands for a blank in the tables below, both as a stored float and as an expected pixel. It
// compares unequal to everything, itself included, so expected values holding it cannot go through
// a plain equality check.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Exact comparison, with no tolerance: a wanted NaN must be met by a NaN, and any other value by
// an equal float. Equality takes -0.0 and 0.0 as the same, so a zero's sign goes unchecked here;
// the large-image test compares bits instead. The size is asserted first because the loop indexes
// both vectors by the length of got. A failed assertion leaves only this helper, not the test that
// called it.
void expectSamePixels(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i]))
      EXPECT_TRUE(std::isnan(got[i])) << "pixel " << i;
    else
      EXPECT_EQ(got[i], want[i]) << "pixel " << i;
  }
}

struct FitsCase {
  const char* name;
  int bitpix;
  // Header cards in FITS form, the keyword padded to eight characters before the equals sign. They
  // carry the scaling and the blank value that turn raw into physical.
  std::vector<std::string> cards;
  std::vector<double> raw;       // 4 x 2 stored values
  // Worked out by hand as BZERO + BSCALE * raw, with 0 and 1 where a card is absent. The order is
  // that of raw, so the two lists must stay equally long.
  std::vector<double> physical;  // what the reader must give (NaN for a blank)
};

class FitsReadTest : public ::testing::TestWithParam<FitsCase> {};

TEST_P(FitsReadTest, GivesPhysicalValuesWithBlanksAsNaN) {
  const FitsCase& c = GetParam();
  TempDir dir;
  writeFitsFixture(dir / "in.fits", c.bitpix, 4, 2, 1, c.raw, c.cards);
  cli::Image image;
  std::string error;
  ASSERT_TRUE(cli::readImage(dir / "in.fits", "", image, error)) << error;
  EXPECT_EQ(image.width, 4);
  EXPECT_EQ(image.height, 2);
  EXPECT_EQ(image.planes, 1);
  std::vector<float> want;
  // The table is in double, the image in float. Narrowing the expected value once gives the float
  // nearest to it, so a result such as 1.1 can be compared exactly.
  for (double v : c.physical) want.push_back(static_cast<float>(v));
  expectSamePixels(image.pixels, want);
}

// In LongsScaled the stored 1000001 becomes 10 + 0.5 * 1000001 = 500010.5; in SignedBytes the
// stored 127 becomes 127 - 128 = -1. The trailing lambda makes each case's name part of the test's
// name, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Bitpix, FitsReadTest,
    ::testing::Values(
        FitsCase{"Bytes", BYTE_IMG, {}, {0, 1, 2, 100, 200, 253, 254, 255}, {0, 1, 2, 100, 200, 253, 254, 255}},
        FitsCase{"SignedBytes", BYTE_IMG, {"BZERO   = -128"}, {0, 1, 127, 128, 129, 200, 254, 255},
                 {-128, -127, -1, 0, 1, 72, 126, 127}},
        FitsCase{"UnsignedShorts", SHORT_IMG, {"BZERO   = 32768", "BSCALE  = 1"},
                 {-32768, -1, 0, 1, 100, 1000, 32766, 32767}, {0, 32767, 32768, 32769, 32868, 33768, 65534, 65535}},
        FitsCase{"ShortsWithBlank", SHORT_IMG, {"BLANK   = -32768"}, {-32768, -1, 0, 1, 2, 3, -32768, 32767},
                 {NaN, -1, 0, 1, 2, 3, NaN, 32767}},
        FitsCase{"LongsScaled", LONG_IMG, {"BSCALE  = 0.5", "BZERO   = 10"}, {0, 1, -1, 2, 3, 1000001, -7, 8},
                 {10, 10.5, 9.5, 11, 11.5, 500010.5, 6.5, 14}},
        FitsCase{"LongLongs", LONGLONG_IMG, {}, {0, 1, -1, 1099511627776.0, 3, 4, 5, 6},
                 {0, 1, -1, 1099511627776.0, 3, 4, 5, 6}},
        FitsCase{"Floats", FLOAT_IMG, {}, {0.1, -2.5, NaN, 1e30, 3, 4, 5, 6}, {0.1f, -2.5, NaN, 1e30f, 3, 4, 5, 6}},
        // Unscaled floats are read as floats, scaled ones through doubles: the same
        // values either way, infinities as blanks and the smallest subnormals as 0.
        FitsCase{"FloatsEdgeValues", FLOAT_IMG, {},
                 {INFINITY, -INFINITY, 1e-45, -1e-45, 3.4028234663852886e38, -0.0, 1.17549435e-38, 7},
                 {NaN, NaN, 0, 0, 3.4028234663852886e38, 0, 1.17549435e-38, 7}},
        FitsCase{"FloatsScaled", FLOAT_IMG, {"BSCALE  = 2", "BZERO   = 1"}, {0.1, -2.5, NaN, 1e30, 3, 4, 5, 6},
                 {1.2f, -4, NaN, 2e30f, 7, 9, 11, 13}},
        FitsCase{"Doubles", DOUBLE_IMG, {"BZERO   = 1"}, {0.1, -2.5, NaN, 1e-3, 3, 4, 5, 6},
                 {1.1, -1.5, NaN, 1.001, 4, 5, 6, 7}}),
    [](const auto& info) { return std::string(info.param.name); });

// Writes an empty primary HDU and two extensions that share the name SCI, each filled with its own
// number, so that the pixels alone tell which one was read. Numbers count from the primary as 0,
// so "2" is the second extension, while a name borne by both must give the first.
TEST(FitsHduTest, FirstImageHduByDefaultOrTheOneNamed) {
  TempDir dir;
  fitsfile* f = nullptr;
  // Each cfitsio call does nothing once status is non-zero, so the whole chain of writes can run
  // unchecked and be asserted once after the file is closed.
  int status = 0;
  fits_create_diskfile(&f, (dir / "mef.fits").c_str(), &status);
  fits_create_img(f, 8, 0, nullptr, &status);  // a primary HDU without data
  for (int ext = 1; ext <= 2; ++ext) {
    // FITS lists the fastest axis first: 3 pixels across and 2 rows, hence the 6 values written
    // below.
    long axes[2] = {3, 2};
    fits_create_img(f, FLOAT_IMG, 2, axes, &status);
    char extname[] = "SCI";
    fits_write_key(f, TSTRING, "EXTNAME", extname, nullptr, &status);
    fits_write_key(f, TINT, "EXTVER", &ext, nullptr, &status);
    char object[] = "M 31";
    fits_write_key(f, TSTRING, "OBJECT", object, nullptr, &status);
    std::vector<float> v(6, static_cast<float>(ext));
    // The first 1 is the starting element, which cfitsio counts from one.
    fits_write_img(f, TFLOAT, 1, 6, v.data(), &status);
  }
  fits_close_file(f, &status);
  ASSERT_EQ(status, 0);

  struct Choice {
    std::string hdu;
    int number;
    float value;
  };
  for (const Choice& c : {Choice{"", 1, 1.0f}, Choice{"2", 2, 2.0f}, Choice{"SCI", 1, 1.0f}}) {
    cli::Image image;
    std::string error;
    ASSERT_TRUE(cli::readImage(dir / "mef.fits", c.hdu, image, error)) << c.hdu << ": " << error;
    EXPECT_EQ(image.hdu, c.number) << c.hdu;
    EXPECT_EQ(image.pixels, std::vector<float>(6, c.value)) << c.hdu;
    bool object = false;
    for (const std::string& card : image.cards) {
      // Searching backwards from position 0 can match only at the start of the card, so this asks
      // whether the card begins with the keyword.
      object = object || card.rfind("OBJECT", 0) == 0;
      // XTENSION describes how the HDU sat in its file, not the picture, so it must be dropped
      // while OBJECT is carried along.
      EXPECT_NE(card.rfind("XTENSION", 0), 0u) << "layout keyword kept: " << card;
    }
    EXPECT_TRUE(object);
  }
  cli::Image image;
  std::string error;
  // The primary exists but has no pixels. Named outright it must be refused, not skipped in favour
  // of the next image as happens when no HDU is given.
  EXPECT_FALSE(cli::readImage(dir / "mef.fits", "0", image, error));
  EXPECT_NE(error.find("holds no image data"), std::string::npos) << error;
}

struct TiffCase {
  const char* name;
  int bits, format, spp;
  bool tiled, separate;
};

class TiffReadTest : public ::testing::TestWithParam<TiffCase> {};

// The values are built plane by plane, and the image is expected in that same order whatever the
// file's layout. An interleaved, tiled or separate file must therefore come out as whole planes,
// one after another.
TEST_P(TiffReadTest, GivesTheSamplesAsFloats) {
  const TiffCase& c = GetParam();
  const int w = 21, h = 18;  // tiles of 16 leave partial tiles on both axes
  std::vector<double> values;
  for (int s = 0; s < c.spp; ++s)
    for (int i = 0; i < w * h; ++i) {
      // Values run from 0 to 250 and so fit 8 bits. As 7 and 251 share no factor, a value returns
      // only after 251 pixels, and the shift of 50 sets the planes apart, so misplaced tiles or
      // swapped planes show.
      double v = (i * 7 + s * 50) % 251;
      // Gives -120 to 130, which needs more than signed 8 bits; an 8-bit signed case would need a
      // smaller range.
      if (c.format == SAMPLEFORMAT_INT) v -= 120;
      // Steps of one eighth from -3 to 28.25 are exact in float, so the 32-bit and 64-bit cases
      // can both be compared for equality.
      if (c.format == SAMPLEFORMAT_IEEEFP) v = v / 8.0 - 3.0;
      // The largest becomes 250 * 200 = 50000, still within 16 unsigned bits.
      if (c.bits >= 16 && c.format == SAMPLEFORMAT_UINT) v *= 200;  // beyond 8 bits
      values.push_back(v);
    }
  TempDir dir;
  writeTiffFixture(dir / "in.tif", w, h, c.spp, c.bits, c.format, c.tiled, c.separate, values);
  cli::Image image;
  std::string error;
  ASSERT_TRUE(cli::readImage(dir / "in.tif", "", image, error)) << error;
  EXPECT_EQ(image.width, w);
  EXPECT_EQ(image.height, h);
  EXPECT_EQ(image.planes, c.spp);
  std::vector<float> want(values.begin(), values.end());
  expectSamePixels(image.pixels, want);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, TiffReadTest,
    ::testing::Values(TiffCase{"U8", 8, SAMPLEFORMAT_UINT, 1, false, false},
                      TiffCase{"U16Tiled", 16, SAMPLEFORMAT_UINT, 1, true, false},
                      TiffCase{"S16", 16, SAMPLEFORMAT_INT, 1, false, false},
                      TiffCase{"U32", 32, SAMPLEFORMAT_UINT, 1, false, false},
                      TiffCase{"F32", 32, SAMPLEFORMAT_IEEEFP, 1, false, false},
                      TiffCase{"F64", 64, SAMPLEFORMAT_IEEEFP, 1, false, false},
                      TiffCase{"RgbU16Interleaved", 16, SAMPLEFORMAT_UINT, 3, false, false},
                      TiffCase{"RgbU8Separate", 8, SAMPLEFORMAT_UINT, 3, false, true},
                      TiffCase{"RgbF32TiledSeparate", 32, SAMPLEFORMAT_IEEEFP, 3, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// 8-bit TIFFs in other colour spaces, written through libtiff: width x height pixels of
// spp samples, interleaved, from sample(x, y, s). Optionally a second page.
struct ColourTiff {
  // The cases fill this struct by position, so the order of the fields matters and a new one
  // belongs at the end, with a default.
  uint16_t photometric;
  uint16_t spp;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t format = SAMPLEFORMAT_UINT;
  int bits = 8;
  bool secondPage = false;
};

// Returns void because the fatal assertions inside require it. The tags are set again for each
// page, since every TIFF directory carries its own.
void writeColourTiff(const std::string& path, const ColourTiff& c, int width, int height,
                     const std::function<double(int, int, int)>& sample) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_TRUE(t);
  for (int page = 0; page < (c.secondPage ? 2 : 1); ++page) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.spp);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.bits);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, c.format);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Must come before the JPEG tags below: libtiff knows those only once the JPEG codec has been
    // chosen.
    TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, c.photometric);
    if (c.compression == COMPRESSION_JPEG) {
      // The samples given are RGB; libtiff's JPEG codec stores them as YCbCr.
      TIFFSetField(t, TIFFTAG_JPEGQUALITY, 95);
      TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    // With JPEG's default halving of the colour rows, libtiff wants strips in multiples of 16
    // rows; the 32 rows used here make two strips.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
    const int bytes = c.bits / 8;
    std::vector<unsigned char> row(static_cast<std::size_t>(width) * c.spp * bytes);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x)
        for (int s = 0; s < c.spp; ++s) {
          const double v = sample(x, y, s);
          if (c.format == SAMPLEFORMAT_IEEEFP) {
            const float f = static_cast<float>(v);
            std::memcpy(&row[(static_cast<std::size_t>(x) * c.spp + s) * bytes], &f, sizeof f);
          } else {
            // One byte per sample, with no factor of bytes in the index: integer samples must be 8
            // bits wide and within 0 to 255. Only the float branch handles wider ones.
            row[static_cast<std::size_t>(x) * c.spp + s] = static_cast<unsigned char>(v);
          }
        }
      ASSERT_GE(TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0), 0);
    }
    // Ends the current page; the next pass of the loop then starts a new directory.
    TIFFWriteDirectory(t);
  }
  TIFFClose(t);
}

// Only grey and RGB samples are intensities as stored. Read as such, YCbCr gave the
// planes Y, Cb and Cr, and a white-is-zero scan came out as its negative.
TEST(TiffColourTest, OtherColourSpacesArriveAsIntensitiesOrAreRefused) {
  // The size also keeps the samples inside a byte: at x = y = 31 red is 195, green 216, and the
  // white-is-zero ramp 124.
  constexpr int W = 32, H = 32;
  // A colourful picture: red rises across, green down, blue stays.
  auto rgb = [](int x, int y, int s) { return s == 0 ? 40.0 + 5 * x : s == 1 ? 30.0 + 6 * y : 200.0; };
  struct Case {
    const char* name;
    ColourTiff tiff;
    std::function<double(int, int, int)> sample;  // what is stored
    std::function<double(int, int, int)> want;    // what must be read; nullptr: refused
    // Largest difference allowed at any sample: several levels for lossy JPEG, one for rounding in
    // the CMYK conversion, none where the result is exact.
    double tolerance;
    const char* says;  // in the warning, or in the error when refused
  };
  const Case cases[] = {
      {"JpegYCbCr", {PHOTOMETRIC_YCBCR, 3, COMPRESSION_JPEG}, rgb, rgb, 6.0, "YCbCr"},
      {"Cmyk", {PHOTOMETRIC_SEPARATED, 4},
       [](int x, int y, int s) { return s == 0 ? 4.0 * x : s == 1 ? 5.0 * y : s == 2 ? 0.0 : 51.0; },
       // libtiff's conversion: each of R, G, B is (255 - ink) scaled by (255 - black).
       [](int x, int y, int s) {
         const double ink = s == 0 ? 4.0 * x : s == 1 ? 5.0 * y : 0.0;
         // Black is 51 everywhere, leaving a factor of 204 / 255. At x = 10 the red ink is 40, so
         // red is 215 * 204 / 255 = 172.
         return std::floor((255 - ink) * (255 - 51) / 255.0);
       },
       1.0, "CMYK"},
      {"WhiteIsZero", {PHOTOMETRIC_MINISWHITE, 1}, [](int x, int y, int) { return 3.0 * x + y; },
       [](int x, int y, int) { return 255 - (3.0 * x + y); }, 0.0, "white-is-zero"},
      {"WhiteIsZeroFloat", {PHOTOMETRIC_MINISWHITE, 1, COMPRESSION_NONE, SAMPLEFORMAT_IEEEFP, 32},
       [](int x, int, int) { return 0.5 * x; }, nullptr, 0.0, "no defined white"},
      {"TwoPages", {PHOTOMETRIC_RGB, 3, COMPRESSION_NONE, SAMPLEFORMAT_UINT, 8, true}, rgb, rgb, 0.0,
       "only the first is used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeColourTiff(dir / "in.tif", c.tiff, W, H, c.sample);
    cli::Image image;
    std::string error;
    const bool ok = cli::readImage(dir / "in.tif", "", image, error);
    // An empty std::function tests false, which is how a nullptr in the table marks a refusal.
    if (!c.want) {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(c.says), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(ok) << error;
    // Four CMYK samples must arrive as three planes, so the count follows the converted colours
    // rather than the file's samples.
    const int planes = c.tiff.spp == 1 ? 1 : 3;
    ASSERT_EQ(image.planes, planes);
    double worst = 0;
    for (int s = 0; s < planes; ++s)
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
          worst = std::max(worst, std::abs(image.plane(s)[x + y * W] - c.want(x, y, s)));
    EXPECT_LE(worst, c.tolerance);
    // Exactly one: the reader must mention the conversion or the ignored page, and add nothing
    // else.
    ASSERT_EQ(image.warnings.size(), 1u);
    EXPECT_NE(image.warnings[0].find(c.says), std::string::npos) << image.warnings[0];
  }
}

// A large image crosses the pipe from the reading child in many writes: it must arrive
// with the bits of a read in this process, blanks, infinities, subnormals and negative
// zeros included.
struct LargeCase {
  const char* name;
  int bitpix;
  std::vector<std::string> cards;
};

class LargeReadTest : public ::testing::TestWithParam<LargeCase> {};

TEST_P(LargeReadTest, TheChildGivesTheInProcessReadsBits) {
  const LargeCase& c = GetParam();
  // About 1.05 million pixels, or 4.2 MB as floats.
  const int w = 1031, h = 1021;
  std::vector<double> raw(static_cast<std::size_t>(w) * h);
  // FITS gives integer types a positive BITPIX and floating-point types a negative one.
  const bool integer = c.bitpix > 0;
  const double special[] = {NaN, INFINITY, -INFINITY, 1e-45, -0.0, 1.17549435e-38, 3.4028234663852886e38};
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // 7919 is odd, so any 65536 pixels in a row take every 16-bit value once. Pixel 0 gives
    // -32768, the BLANK of the shorts case, which therefore does meet blanks.
    raw[i] = integer ? static_cast<double>(static_cast<int>(i * 7919 % 65536) - 32768)
                     : (static_cast<double>(i % 1000) - 500.0) * 0.37;
    // The seven special values take turns: NaN at pixel 0, infinity at 89, and NaN again at 623.
    if (!integer && i % 89 == 0) raw[i] = special[(i / 89) % 7];
  }
  TempDir dir;
  writeFitsFixture(dir / "in.fits", c.bitpix, w, h, 1, raw, c.cards);

  cli::Image plain, image;
  std::string error;
  ASSERT_TRUE(cli::readImageInProcess(dir / "in.fits", "", plain, error)) << error;
  // Checked against the source too, so that two equally short reads cannot pass as agreement.
  ASSERT_EQ(plain.pixels.size(), raw.size());
  ASSERT_TRUE(cli::readImage(dir / "in.fits", "", image, error)) << error;
  EXPECT_EQ(image.width, plain.width);
  EXPECT_EQ(image.height, plain.height);
  EXPECT_EQ(image.cards, plain.cards);
  ASSERT_EQ(image.pixels.size(), plain.pixels.size());
  // Compares bytes because float equality would reject matching NaNs and accept a zero whose sign
  // was lost.
  EXPECT_EQ(std::memcmp(image.pixels.data(), plain.pixels.data(), plain.pixels.size() * sizeof(float)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Stored, LargeReadTest,
    ::testing::Values(LargeCase{"Floats", FLOAT_IMG, {}},
                      LargeCase{"FloatsScaled", FLOAT_IMG, {"BSCALE  = 2", "BZERO   = 1"}},
                      LargeCase{"ShortsScaledWithBlank", SHORT_IMG,
                                {"BLANK   = -32768", "BSCALE  = 0.25", "BZERO   = 100"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace clitest
