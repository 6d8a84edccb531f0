// FITS outputs as files of their own and as whole copies of multi-extension inputs;
// integer and compressed storage; HISTORY wrapping.
#include "tool/output/fits_output.h"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "platform/large_pages.h"
#include "tool/input/read_image.h"
#include "tool/input/tiff_file.h"
#include "tests/cli/cli_support.h"

namespace clitest {
namespace {

using cli::Compression;
using cli::HduChange;
using cli::Image;
using cli::PixelStorage;

// A snapshot of one HDU, taken while the file is open, so that tests can compare the input and
// output of a run after both files are closed.
struct Hdu {
  // equivType takes BZERO and BSCALE into account: 16-bit storage offset by 32768 gives
  // USHORT_IMG, not SHORT_IMG. It stays 0 for a table.
  int type = 0, equivType = 0;
  // Empty for a table and for a primary without data.
  std::vector<long> axes;
  std::vector<double> values;  // physical values; NaN for blanks
  std::vector<std::string> cards;
  std::string bytes;  // header and data as stored (uncompressed files only)
  // Kept apart from type, because cfitsio presents a tile-compressed image as an IMAGE_HDU
  // although the file holds it as a binary table.
  bool compressed = false;
};

// ASSERT_EQ returns from the function it stands in and so needs one that returns void. A failure
// is recorded here, but the caller carries on.
void check(int status) { ASSERT_EQ(status, 0) << "cfitsio status " << status; }

// Relies on cfitsio's inherited status: after the first error the later calls do nothing, so one
// check at the end covers them all. On an error the HDUs gathered so far are still returned, which
// is why the tests assert the count before they index.
std::vector<Hdu> readAll(const std::string& path) {
  std::vector<Hdu> hdus;
  fitsfile* f = nullptr;
  int status = 0;
  fits_open_diskfile(&f, path.c_str(), READONLY, &status);
  int count = 0;
  fits_get_num_hdus(f, &count, &status);
  const std::string file = readBytes(path);
  // cfitsio counts HDUs from 1 and the vector from 0, so HDU 3 of the file is hdus[2].
  for (int i = 1; i <= count && !status; ++i) {
    Hdu h;
    fits_movabs_hdu(f, i, &h.type, &status);
    LONGLONG head = 0, data = 0, end = 0;
    fits_get_hduaddrll(f, &head, &data, &end, &status);
    // The end is rounded up to a whole 2880-byte FITS block, so that padding is compared too: 2976
    // becomes 5760, and an end of 5760 stays as it is.
    h.bytes = file.substr(static_cast<std::size_t>(head), static_cast<std::size_t>((end + 2879) / 2880 * 2880 - head));
    h.cards = headerCards(f, status);
    h.compressed = fits_is_compressed_image(f, &status);
    if (h.type == IMAGE_HDU) {
      int naxis = 0;
      long axes[3] = {};
      fits_get_img_equivtype(f, &h.equivType, &status);
      fits_get_img_dim(f, &naxis, &status);
      fits_get_img_size(f, 3, axes, &status);
      // Without axes there are no pixels, but the product below would start from 1, so 0 is set
      // here and the read is skipped.
      long n = naxis ? 1 : 0;
      for (int a = 0; a < naxis; ++a) h.axes.push_back(axes[a]), n *= axes[a];
      h.values.resize(static_cast<std::size_t>(n));
      // Float data are read without null checking, which would take infinities for
      // blanks too; integers with it, so that BLANK pixels come back as NaN.
      double nan = h.equivType < 0 ? 0 : NAN;
      int anyNull = 0;
      // Reading as TDOUBLE applies BZERO and BSCALE, so the values are physical ones whatever the
      // storage. A null value of 0 is what switches cfitsio's null checking off.
      if (n) fits_read_img(f, TDOUBLE, 1, n, &nan, h.values.data(), &anyNull, &status);
    }
    hdus.push_back(h);
  }
  fits_close_file(f, &status);
  check(status);
  return hdus;
}

// Returns the whole card, comment included, or an empty string where the key is missing. The
// character after the key has to be a blank or '=', so that KEY1 does not find KEY10.
std::string value(const Hdu& h, const std::string& key) {
  for (const std::string& card : h.cards)
    if (card.compare(0, key.size(), key) == 0 && (card.size() == key.size() || card[key.size()] == ' ' ||
                                                   card[key.size()] == '='))
      return card;
  return "";
}

// The keyword fills the first 8 columns of a card, so the text starts at index 8. Each card gives
// one line; text that was wrapped is not joined again.
std::vector<std::string> history(const Hdu& h) {
  std::vector<std::string> lines;
  for (const std::string& card : h.cards)
    if (card.compare(0, 8, "HISTORY ") == 0) lines.push_back(card.substr(8));
  return lines;
}

// Makes a single-plane image. The number of pixels is not checked against width times height, so
// callers have to pass a matching vector.
Image imageOf(int width, int height, std::vector<float> pixels, std::vector<std::string> cards = {}) {
  Image image;
  image.width = width;
  image.height = height;
  image.planes = 1;
  image.format = cli::FileFormat::Fits;
  image.pixels = std::move(pixels);
  image.cards = std::move(cards);
  return image;
}

// An empty primary with its own cards, three SCI image extensions and a table, as
// instrument files are laid out.
void writeMultiExtension(const std::string& path) {
  fitsfile* f = nullptr;
  int status = 0;
  fits_create_diskfile(&f, path.c_str(), &status);
  fits_create_img(f, SHORT_IMG, 0, nullptr, &status);
  // A 2880-byte block holds 36 cards of 80 bytes, so 40 keys push the primary header into a second
  // block.
  for (int k = 0; k < 40; ++k) {
    char name[9];
    std::snprintf(name, sizeof name, "KEY%d", k);
    fits_write_key_lng(f, name, k, "primary card", &status);
  }
  // Written while the primary is the current HDU, so the extensions below get no DATE from here.
  fits_write_key_str(f, "DATE", "2001-01-01T00:00:00", "of the original", &status);
  for (int e = 1; e <= 3; ++e) {
    long axes[2] = {8, 6};
    fits_create_img(f, SHORT_IMG, 2, axes, &status);
    fits_write_key_str(f, "EXTNAME", "SCI", "", &status);
    fits_write_key_lng(f, "EXTVER", e, "", &status);
    std::vector<short> px(48);
    // Each extension has a range of its own (100 to 147, 200 to 247, 300 to 347), so extensions
    // that changed places would show in the values.
    for (int i = 0; i < 48; ++i) px[static_cast<std::size_t>(i)] = static_cast<short>(100 * e + i);
    fits_write_img(f, TSHORT, 1, 48, px.data(), &status);
    // Comes after the keys and pixels, since the sums cover both and a later change would make
    // them stale.
    fits_write_chksum(f, &status);
  }
  char ttype[] = "FLUX", tform[] = "1E";
  char* types[] = {ttype};
  char* forms[] = {tform};
  fits_create_tbl(f, BINARY_TBL, 2, 1, types, forms, nullptr, "CATALOG", &status);
  float flux[2] = {1.5f, 2.5f};
  fits_write_col(f, TFLOAT, 1, 1, 1, 2, flux, &status);
  fits_close_file(f, &status);
  check(status);
}

TEST(FitsWholeTest, EveryHduIsKeptInOrderAndOnlyTheProcessedOneChanges) {
  TempDir dir;
  writeMultiExtension(dir / "in.fits");
  const std::vector<Hdu> in = readAll(dir / "in.fits");
  ASSERT_EQ(in.size(), 5u);

  std::vector<float> result(48);
  // The fractions are .25, .583 or .917, never whole, so these values could not survive in the
  // input's 16-bit integers.
  for (int i = 0; i < 48; ++i) result[static_cast<std::size_t>(i)] = 0.25f + static_cast<float>(i) / 3.0f;
  std::vector<std::string> cards;
  // compare() gives 0 on a match, so a card is kept only if it differs from every prefix listed.
  // The prefix NAXIS takes NAXIS1 and NAXIS2 out as well. What goes describes the old storage or
  // its sums; EXTNAME and EXTVER stay.
  for (const std::string& card : in[2].cards)
    if (card.compare(0, 6, "BITPIX") && card.compare(0, 5, "NAXIS") && card.compare(0, 8, "XTENSION") &&
        card.compare(0, 6, "PCOUNT") && card.compare(0, 6, "GCOUNT") && card.compare(0, 3, "END") &&
        card.compare(0, 8, "CHECKSUM") && card.compare(0, 7, "DATASUM"))
      cards.push_back(card);
  Image image = imageOf(8, 6, result, cards);
  image.checksum = true;  // as the reader says of an HDU that had one
  const std::string longLine(30, 'a');
  std::map<int, HduChange> changes;
  // The map's keys count HDUs from 0, as readAll's vector does. A HISTORY card has room for 72
  // characters: "deconvolve: processed " and the first long word take 52, a second would make 83,
  // so the other two go together on a line of 61.
  changes[2] = {&image, {"deconvolve: processed " + longLine + " " + longLine + " " + longLine}};
  // A null image asks for the HISTORY line alone; the pixels are to stay as they are in the
  // source.
  changes[3] = {nullptr, {"deconvolve: carried unchanged"}};
  std::string error;
  ASSERT_TRUE(cli::writeFitsWhole(dir / "out.fits", dir / "in.fits", changes, PixelStorage{}, error)) << error;

  const std::vector<Hdu> out = readAll(dir / "out.fits");
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].bytes, in[0].bytes) << "the primary, 40 cards and its DATE, is copied as it was";
  EXPECT_EQ(out[1].bytes, in[1].bytes);
  EXPECT_EQ(out[4].bytes, in[4].bytes) << "the table is copied as it was";

  EXPECT_EQ(out[2].equivType, FLOAT_IMG);
  EXPECT_EQ(value(out[2], "EXTNAME"), value(in[2], "EXTNAME"));
  EXPECT_NE(value(out[2], "EXTVER").find("2"), std::string::npos);
  ASSERT_EQ(out[2].values.size(), 48u);
  for (std::size_t i = 0; i < 48; ++i) EXPECT_EQ(out[2].values[i], static_cast<double>(result[i]));
  // The input extension has no DATE of its own, so value() gives an empty string for it and the
  // output must have gained a card.
  EXPECT_NE(value(out[2], "DATE"), value(in[2], "DATE"));
  const std::vector<std::string> lines = history(out[2]);
  ASSERT_EQ(lines.size(), 2u) << "one long line, wrapped between words";
  EXPECT_EQ(lines[1], longLine + " " + longLine);
  // A checksum carried over is made again for the new data and header.
  int status = 0, dataOk = 0, hduOk = 0;
  fitsfile* f = nullptr;
  fits_open_diskfile(&f, (dir / "out.fits").c_str(), READONLY, &status);
  // cfitsio's numbers 3 and 4 are out[2] and out[3]. The second has its old pixels but a new
  // HISTORY card, so its HDU sum has to be made again too. cfitsio reports 1 for a correct sum, 0
  // for a missing one and -1 for a wrong one, so a dropped checksum fails as well.
  for (int n : {3, 4}) {
    fits_movabs_hdu(f, n, nullptr, &status);
    fits_verify_chksum(f, &dataOk, &hduOk, &status);
    EXPECT_EQ(dataOk, 1) << "HDU " << n - 1;
    EXPECT_EQ(hduOk, 1) << "HDU " << n - 1;
  }
  fits_close_file(f, &status);

  // Values are compared here and not the stored bytes, because the added HISTORY card changes the
  // header.
  EXPECT_EQ(out[3].values, in[3].values);
  EXPECT_EQ(history(out[3]), std::vector<std::string>{"deconvolve: carried unchanged"});
}

TEST(FitsWholeTest, AnUnreadableSourceIsAMessage) {
  TempDir dir;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the writer opens it. It holds a lone card, with no END and no full block.
  std::ofstream(dir / "in.fits") << "SIMPLE  =                    T";
  std::map<int, HduChange> changes;
  std::string error;
  EXPECT_FALSE(cli::writeFitsWhole(dir / "out.fits", dir / "in.fits", changes, PixelStorage{}, error));
  EXPECT_FALSE(error.empty());
}

// One way of storing the 16 values of `input`, with what must be read back. The name becomes part
// of the test's name, so it has to be unique and made of letters, digits or underscores.
struct StorageCase {
  const char* name;
  PixelStorage storage;
  int equivType;
  std::vector<double> want;  // for the values of `input` below
  // Pixels the HISTORY must report as clipped; looked at for integer storage only.
  std::uint64_t clipped;
};

// Halves, the ends of every range, infinities and a blank.
const std::vector<float> input = {-70000.0f, -32768.6f, -1.5f, -0.5f, 0.0f,   0.4f,     0.5f,   1.5f,
                                  254.5f,    255.6f,    32767.4f, 40000.7f, 65535.5f, INFINITY, -INFINITY, NAN};

class FitsStorageTest : public ::testing::TestWithParam<StorageCase> {};

TEST_P(FitsStorageTest, IntegersAreRoundedAndClippedAndCounted) {
  const StorageCase& c = GetParam();
  TempDir dir;
  std::string error;
  ASSERT_TRUE(cli::writeFitsImage(dir / "out.fits", imageOf(4, 4, input), {"deconvolve: run"}, c.storage, error))
      << error;
  const std::vector<Hdu> out = readAll(dir / "out.fits");
  // A compressed image cannot be the primary, so it follows an empty one; the last HDU is the
  // image in both layouts.
  const Hdu& image = out.back();
  EXPECT_EQ(out.size(), c.storage.compression == Compression::None ? 1u : 2u);
  EXPECT_EQ(image.compressed, c.storage.compression != Compression::None);
  EXPECT_EQ(image.equivType, c.equivType);
  ASSERT_EQ(image.values.size(), c.want.size());
  for (std::size_t i = 0; i < c.want.size(); ++i) {
    // NaN is unequal to itself, so a blank needs a test of its own.
    if (std::isnan(c.want[i]))
      EXPECT_TRUE(std::isnan(image.values[i])) << i;
    else
      EXPECT_EQ(image.values[i], c.want[i]) << "pixel " << i << " from " << input[i];
  }
  const std::vector<std::string> lines = history(image);
  std::string all;
  // The phrases looked for may be wrapped over two cards. Joining the lines with a blank restores
  // them, since the breaks fall between words.
  for (const std::string& l : lines) all += l + " ";
  if (c.storage.isInteger()) {
    EXPECT_NE(all.find(std::to_string(c.clipped) + " pixels clipped"), std::string::npos) << all;
  }
  if (c.storage.compression != Compression::None) {
    EXPECT_NE(all.find("lossless"), std::string::npos) << all;
  }
}

constexpr double N = NAN;
PixelStorage storage(int bitpix, bool unsigned16 = false, Compression compression = Compression::None) {
  PixelStorage s;
  s.bitpix = bitpix;
  s.unsigned16 = unsigned16;
  s.compression = compression;
  return s;
}
// Widening float to double loses nothing, so lossless storage can be held to exact equality.
std::vector<double> exactly(const std::vector<float>& v) { return {v.begin(), v.end()}; }

// Halves round away from zero: -1.5 gives -2 and 0.5 gives 1. The signed types stop one above
// their lowest value, as at -32767. The clipped count takes in values moved off the blank: for
// bytes, the six from -70000 to 0.4 would be 0 or less and become 1, 255.6 and the four finite or
// infinite values above it become 255, and -INFINITY becomes 1, which makes 12. By the same rule
// 254.5 rounds to 255 and is not counted.
INSTANTIATE_TEST_SUITE_P(
    Types, FitsStorageTest,
    ::testing::Values(
        // 0 is the blank of bytes and of unsigned 16-bit: a value 0 moves to 1.
        StorageCase{"Bytes", storage(8), BYTE_IMG, {1, 1, 1, 1, 1, 1, 1, 2, 255, 255, 255, 255, 255, 255, 1, N}, 12},
        StorageCase{"Signed16",
                    storage(16),
                    SHORT_IMG,
                    {-32767, -32767, -2, -1, 0, 0, 1, 2, 255, 256, 32767, 32767, 32767, 32767, -32767, N},
                    6},
        StorageCase{"Unsigned16",
                    storage(16, true),
                    USHORT_IMG,
                    {1, 1, 1, 1, 1, 1, 1, 2, 255, 256, 32767, 40001, 65535, 65535, 1, N},
                    9},
        StorageCase{"Signed32",
                    storage(32),
                    LONG_IMG,
                    {-70000, -32769, -2, -1, 0, 0, 1, 2, 255, 256, 32767, 40001, 65536, 2147483647, -2147483647, N},
                    2},
        StorageCase{"Double", storage(-64), DOUBLE_IMG, exactly(input), 0},
        StorageCase{"RiceUnsigned16", storage(16, true, Compression::Rice), USHORT_IMG,
                    {1, 1, 1, 1, 1, 1, 1, 2, 255, 256, 32767, 40001, 65535, 65535, 1, N}, 9},
        StorageCase{"GzipFloatLossless", storage(-32, false, Compression::Gzip), FLOAT_IMG, exactly(input), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Blank pixels come back blank from every form a result can be stored in, as the
// tool's reader (cfitsio's) reads them, and the others come back finite. TIFF's integer
// samples have no blank and store 0 (said in the file's description).
TEST(FitsStorageTest, BlanksStayBlanksInEveryStorage) {
  std::vector<float> pixels(64 * 48);
  unsigned state = 3;
  for (float& v : pixels) {
    state = state * 1103515245u + 12345u;
    // state >> 16 lies between 0 and 65535, so the values run from 100 to just under 200. They fit
    // even a byte without clipping, and none comes near the 0 that stands for a blank.
    v = 100.0f + static_cast<float>(state >> 16) / 655.36f;
  }
  // The first and last pixels, a lone one, and a run of three within a row (row 10, columns 60 to
  // 62).
  const std::vector<std::size_t> blanks = {0, 5, 700, 701, 702, pixels.size() - 1};
  for (std::size_t i : blanks) pixels[i] = NAN;
  struct Case {
    std::string name;
    PixelStorage storage;
    bool tiff = false;
  };
  std::vector<Case> cases;
  const std::pair<int, bool> types[] = {{8, false}, {16, false}, {16, true}, {32, false}, {-32, false}, {-64, false}};
  for (const auto& [bitpix, unsigned16] : types)
    for (Compression c : {Compression::None, Compression::Rice, Compression::Gzip}) {
      const std::string name = std::to_string(bitpix) + (unsigned16 ? "u" : "") +
                               (c == Compression::Rice ? " rice" : c == Compression::Gzip ? " gzip" : "");
      // Rice coding works on integers, so floats meet it only in the quantised cases below.
      // Together with the two TIFFs this makes 22 cases.
      if (bitpix > 0 || c != Compression::Rice) cases.push_back({name, storage(bitpix, unsigned16, c)});
      if (bitpix < 0 && c != Compression::None) {
        PixelStorage quantised = storage(bitpix, false, c);
        quantised.quantize = 4;
        cases.push_back({name + " quantised", quantised});
      }
    }
  cases.push_back({"tiff -32", storage(-32), true});
  cases.push_back({"tiff -64", storage(-64), true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / (c.tiff ? "out.tif" : "out.fits");
    std::string error;
    Image image = imageOf(64, 48, pixels);
    ASSERT_TRUE(c.tiff ? cli::writeTiff(path, image, {"deconvolve: run"}, error, c.storage)
                       : cli::writeFitsImage(path, image, {"deconvolve: run"}, c.storage, error))
        << error;
    Image back;
    ASSERT_TRUE(cli::readImage(path, "", back, error)) << error;
    ASSERT_EQ(back.pixels.size(), pixels.size());
    std::size_t wrong = 0;
    // Only the pattern of blanks is compared, since rounding and quantising change the values. A
    // blank lost and a blank gained both count.
    for (std::size_t i = 0; i < pixels.size(); ++i) wrong += std::isnan(pixels[i]) != std::isnan(back.pixels[i]);
    EXPECT_EQ(wrong, 0u);
    for (std::size_t i : blanks) EXPECT_TRUE(std::isnan(back.pixels[i])) << "pixel " << i << " reads " << back.pixels[i];
  }
}

TEST(FitsStorageTest, QuantisedFloatsAreNearButNotExact) {
  TempDir dir;
  std::vector<float> noise(64 * 64);
  unsigned state = 1;
  for (float& v : noise) {
    state = state * 1103515245u + 12345u;
    // The values spread over 1000 to just under 1010, the scale against which the error limit of
    // 1.0 below is to be read.
    v = 1000.0f + static_cast<float>(state >> 16) / 6553.6f;
  }
  PixelStorage s = storage(-32, false, Compression::Rice);
  s.quantize = 4;
  std::string error;
  // Fixes the DATE card; otherwise two files written in different seconds would differ in their
  // bytes. It is unset after the writes, because the environment is shared with the other tests of
  // the process.
  setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
  ASSERT_TRUE(cli::writeFitsImage(dir / "a.fits", imageOf(64, 64, noise), {}, s, error)) << error;
  ASSERT_TRUE(cli::writeFitsImage(dir / "b.fits", imageOf(64, 64, noise), {}, s, error)) << error;
  unsetenv("SOURCE_DATE_EPOCH");
  EXPECT_EQ(readBytes(dir / "a.fits"), readBytes(dir / "b.fits")) << "a fixed dither: the same bytes";
  const std::vector<Hdu> out = readAll(dir / "a.fits");
  double worst = 0;
  bool allExact = true;
  for (std::size_t i = 0; i < noise.size(); ++i) {
    worst = std::max(worst, std::abs(out[1].values[i] - noise[i]));
    allExact = allExact && out[1].values[i] == noise[i];
  }
  // Shows that the quantising took place: lossless storage would pass the limit on the error too.
  EXPECT_FALSE(allExact);
  EXPECT_LT(worst, 1.0);
}

TEST(FitsHeaderTest, DateIsTheTimeOfWritingOrTheSourceDateEpoch) {
  TempDir dir;
  std::string error;
  const Image image = imageOf(2, 2, {1, 2, 3, 4}, {"DATE    = '1999-01-01T00:00:00' / old"});
  setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
  ASSERT_TRUE(cli::writeFitsImage(dir / "a.fits", image, {}, PixelStorage{}, error)) << error;
  unsetenv("SOURCE_DATE_EPOCH");
  // 1700000000 seconds after the start of 1970 is this moment in UTC, so a DATE in local time
  // would fail in other zones.
  EXPECT_NE(value(readAll(dir / "a.fits")[0], "DATE").find("'2023-11-14T22:13:20'"), std::string::npos);
  ASSERT_TRUE(cli::writeFitsImage(dir / "b.fits", image, {}, PixelStorage{}, error)) << error;
  // The time of writing cannot be known beforehand, so the test asks only that the old date is
  // gone.
  const std::string date = value(readAll(dir / "b.fits")[0], "DATE");
  EXPECT_EQ(date.find("1999"), std::string::npos) << date;
}

// The limit is 72 characters, an 80-column card less the 8 of its keyword. 70 letters and " abc"
// would make 74, so the break comes before "abc"; exactly 72 stay on one line. Of 80 letters, 72
// fill the first line and the remaining 8 share the next with "end".
TEST(FitsHeaderTest, HistoryBreaksBetweenWords) {
  const std::string w70(70, 'w'), w80(80, 'x');
  EXPECT_EQ(cli::wrapHistory("short line"), std::vector<std::string>{"short line"});
  EXPECT_EQ(cli::wrapHistory(w70 + " abc def"), (std::vector<std::string>{w70, "abc def"}));
  EXPECT_EQ(cli::wrapHistory(std::string(72, 'y')), std::vector<std::string>{std::string(72, 'y')});
  EXPECT_EQ(cli::wrapHistory(w80 + " end"), (std::vector<std::string>{std::string(72, 'x'), "xxxxxxxx end"}))
      << "a word longer than a card is broken where the card ends";
  // Both blanks at the break are dropped: none is left at the end of "ab" or the start of the next
  // line.
  EXPECT_EQ(cli::wrapHistory("ab  " + w70), (std::vector<std::string>{"ab", w70}));
}

}  // namespace
}  // namespace clitest
