// The readers against files written by cfitsio and libtiff directly: every sample
// type gives the file's physical values, blanks as NaN, through the reading child.
#include <fitsio.h>
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <limits>

#include "cli/read_image.h"
#include "tests/cli/cli_support.h"

namespace clitest {
namespace {

// Writes small FITS and TIFF images into a temporary directory, reads each back through
// cli::readImage, and compares size, plane count and pixels with values known in advance. Two
// parameterized suites take their sample types and layouts from tables, one row per test. A
// separate test builds a FITS file with several HDUs to pin down which one the HDU argument
// selects and which header cards come back with it.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// NaN never equals itself, so comparing the vectors directly would fail on blanks; those pixels
// are matched with isnan instead. The size check must come first: it leaves this helper on a
// mismatch, before the loop could index past the shorter vector.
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
  // Header cards as text, with the keyword padded to eight columns before the equals sign.
  std::vector<std::string> cards;
  std::vector<double> raw;       // 4 x 2 stored values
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
  // The table is in double and narrowed here, so values such as 1.1 are compared at the precision
  // of the image's pixels.
  for (double v : c.physical) want.push_back(static_cast<float>(v));
  expectSamePixels(image.pixels, want);
}

// Physical values are BZERO + BSCALE * raw: in LongsScaled, 10 + 0.5 * 1000001 = 500010.5, which a
// float still holds exactly. BLANK is compared with the stored value. The last argument turns each
// row's name into the test's name, so names must be unique.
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
        FitsCase{"Doubles", DOUBLE_IMG, {"BZERO   = 1"}, {0.1, -2.5, NaN, 1e-3, 3, 4, 5, 6},
                 {1.1, -1.5, NaN, 1.001, 4, 5, 6, 7}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FitsHduTest, FirstImageHduByDefaultOrTheOneNamed) {
  TempDir dir;
  fitsfile* f = nullptr;
  int status = 0;
  // The cfitsio calls share one status, and once it is positive later calls leave it set, so the
  // single check after closing catches a failure in any of them.
  fits_create_diskfile(&f, (dir / "mef.fits").c_str(), &status);
  fits_create_img(f, 8, 0, nullptr, &status);  // a primary HDU without data
  for (int ext = 1; ext <= 2; ++ext) {
    long axes[2] = {3, 2};
    fits_create_img(f, FLOAT_IMG, 2, axes, &status);
    // Both extensions carry the same name, so choosing by name has to settle on the first; only
    // EXTVER tells them apart.
    char extname[] = "SCI";
    fits_write_key(f, TSTRING, "EXTNAME", extname, nullptr, &status);
    fits_write_key(f, TINT, "EXTVER", &ext, nullptr, &status);
    char object[] = "M 31";
    fits_write_key(f, TSTRING, "OBJECT", object, nullptr, &status);
    // Each extension is filled with its own number, so a pixel value shows which one was read.
    std::vector<float> v(6, static_cast<float>(ext));
    fits_write_img(f, TFLOAT, 1, 6, v.data(), &status);
  }
  fits_close_file(f, &status);
  ASSERT_EQ(status, 0);

  struct Choice {
    std::string hdu;
    int number;
    float value;
  };
  // Numbers count from the primary HDU as 0. An empty choice therefore gives 1, the first HDU with
  // data.
  for (const Choice& c : {Choice{"", 1, 1.0f}, Choice{"2", 2, 2.0f}, Choice{"SCI", 1, 1.0f}}) {
    cli::Image image;
    std::string error;
    ASSERT_TRUE(cli::readImage(dir / "mef.fits", c.hdu, image, error)) << c.hdu << ": " << error;
    EXPECT_EQ(image.hdu, c.number) << c.hdu;
    EXPECT_EQ(image.pixels, std::vector<float>(6, c.value)) << c.hdu;
    bool object = false;
    for (const std::string& card : image.cards) {
      // rfind with position 0 can match only at the start of the card, which makes it a prefix
      // test.
      object = object || card.rfind("OBJECT", 0) == 0;
      EXPECT_NE(card.rfind("XTENSION", 0), 0u) << "layout keyword kept: " << card;
    }
    EXPECT_TRUE(object);
  }
  cli::Image image;
  std::string error;
  // Naming the empty primary HDU must fail rather than fall back to the first image.
  EXPECT_FALSE(cli::readImage(dir / "mef.fits", "0", image, error));
  EXPECT_NE(error.find("holds no image data"), std::string::npos) << error;
}

struct TiffCase {
  const char* name;
  int bits, format, spp;
  bool tiled, separate;
};

class TiffReadTest : public ::testing::TestWithParam<TiffCase> {};

TEST_P(TiffReadTest, GivesTheSamplesAsFloats) {
  const TiffCase& c = GetParam();
  const int w = 21, h = 18;  // tiles of 16 leave partial tiles on both axes
  std::vector<double> values;
  // Samples are listed plane by plane whatever the file's layout, so interleaved files must come
  // back separated into planes.
  for (int s = 0; s < c.spp; ++s)
    for (int i = 0; i < w * h; ++i) {
      // The pattern stays within 0 to 250, which fits 8 bits, and the shift of 50 per plane
      // exposes swapped planes.
      double v = (i * 7 + s * 50) % 251;
      if (c.format == SAMPLEFORMAT_INT) v -= 120;
      // Steps of 1/8 from -3 to 28.25 are exact in a float, so equality can be strict.
      if (c.format == SAMPLEFORMAT_IEEEFP) v = v / 8.0 - 3.0;
      // The largest value becomes 250 * 200 = 50000, which fits unsigned 16 bits but would turn
      // negative if read as signed.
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

}  // namespace
}  // namespace clitest
