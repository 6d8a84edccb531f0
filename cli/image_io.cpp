/*
 * Reads FITS and TIFF images into one planar float form and writes them back as 32-bit float
 * files. A read goes through a forked child: it recognises the format from the first bytes, runs
 * the matching reader and sends the result back over a pipe as a fixed record, texts and pixels,
 * which the parent must take in the order they were sent. The parent drains the pipe before it
 * waits for the child, and a child that ends abnormally becomes an error message. The writers run
 * in the calling process and expect a filled image whose pixel count matches its sides and planes.
 * Failures come back as false with a text in error; libtiff's messages reach that text through a
 * per-thread string.
 */
#include "cli/image_io.h"
#include "cli/pipe_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fitsio.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>

namespace cli {

namespace {

// The plug-in keeps sizes and pixel counts in 32-bit signed integers and sums
// width^2 + height^2 in them; stay well inside both.
constexpr long MAX_SIDE = 32767;
// The fuzzing build lowers the limit so that a header's claim stays within its memory.
#ifndef DECONV_MAX_IMAGE_PIXELS
#define DECONV_MAX_IMAGE_PIXELS (1LL << 28)
#endif
// Kept in 64 bits to match the product it is compared with in checkSize. By default 2^28 is
// 268435456, so 16384 x 16384 is just accepted.
constexpr long long MAX_PIXELS = DECONV_MAX_IMAGE_PIXELS;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold for bytes outside ASCII.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The length test comes first because the subtraction would wrap round for a name shorter than the
// suffix.
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Returns an empty string when the size is acceptable. Both sides pass the side limit at 32767 x
// 32767, whose squares sum to 2147352578, still below 2^31, but that area is over the default
// pixel limit and is refused. The product is taken in 64 bits so that it cannot overflow before
// the comparison.
std::string checkSize(long width, long height) {
  if (width < 1 || height < 1) return "the image is empty";
  if (width > MAX_SIDE || height > MAX_SIDE || static_cast<long long>(width) * height > MAX_PIXELS)
    return "the image is too large (" + std::to_string(width) + " x " + std::to_string(height) +
           "; at most 32767 pixels a side and 2^28 pixels)";
  return "";
}

std::string planesProblem(long planes) {
  return "the image has " + std::to_string(planes) +
         " planes; only 1 (grey) or 3 (colour) can be deconvolved";
}

// ---------------------------------------------------------------------------------
// FITS

// cfitsio's own wording for a status, made a little more readable for the few cases a
// user meets most.
std::string fitsMessage(int status) {
  switch (status) {
    case END_OF_FILE:
    case READ_ERROR:
      return "the file is truncated or unreadable (the data end before the header says)";
    case NO_SIMPLE:
    case UNKNOWN_REC:
    case BAD_HEADER_FILL:
      return "not a valid FITS file (bad header)";
    default: {
      char text[FLEN_STATUS] = {};
      fits_get_errstatus(status, text);
      return std::string("FITS error ") + std::to_string(status) + ": " + text;
    }
  }
}

// Closes the handle on every return path of its owner. The close status is dropped here, so code
// that must hear of a failed close takes the handle out first and closes it itself, as writeFits
// does.
struct FitsCloser {
  fitsfile* f = nullptr;
  ~FitsCloser() {
    if (f) {
      int status = 0;
      fits_close_file(f, &status);
    }
  }
};

// The keyword is the first eight characters of a card without the padding: "NAXIS1  =" gives
// "NAXIS1". A blank card gives an empty string, and strnlen keeps a shorter card from being read
// past its end.
std::string keywordOf(const char* card) {
  std::string name(card, strnlen(card, 8));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

// True for the prefix followed by digits and nothing else: with "NAXIS", "NAXIS2" matches, while
// "NAXIS" alone and "NAXISX" do not. The bare keyword therefore needs its own entry in a fixed
// list.
bool isNumberedKey(const std::string& key, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  if (key.size() <= n || key.compare(0, n, prefix) != 0) return false;
  return std::all_of(key.begin() + static_cast<long>(n), key.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Keywords that describe how the data are stored rather than what they show: the
// writer sets its own. DATAMIN/DATAMAX would describe the old pixel values, and a
// checksum the old data, so they go too (the writer computes a new checksum).
bool isLayoutKeyword(const std::string& key, bool compressed) {
  // BZERO and BSCALE must be in this list: the pixels already have them applied, so a copied card
  // would scale them a second time for whoever reads the output.
  static const char* const fixed[] = {"SIMPLE", "XTENSION", "BITPIX", "NAXIS", "EXTEND",
                                      "PCOUNT", "GCOUNT",   "BZERO",  "BSCALE", "BLANK",
                                      "CHECKSUM", "DATASUM", "DATAMIN", "DATAMAX", "END"};
  for (const char* k : fixed)
    if (key == k) return true;
  if (isNumberedKey(key, "NAXIS")) return true;
  // These names are dropped for a compressed HDU alone. In a plain image a card such as ZSCALE
  // says nothing about a table, so it is carried over like other cards.
  if (compressed) {
    // The table that carries a tile-compressed image.
    static const char* const table[] = {"TFIELDS", "THEAP", "ZIMAGE", "ZBITPIX", "ZNAXIS",
                                        "ZCMPTYPE", "ZSIMPLE", "ZTENSION", "ZEXTEND",
                                        "ZBLOCKED", "ZPCOUNT", "ZGCOUNT", "ZHECKSUM",
                                        "ZDATASUM", "ZQUANTIZ", "ZDITHER0", "ZMASKCMP",
                                        "ZBLANK", "ZSCALE", "ZZERO"};
    for (const char* k : table)
      if (key == k) return true;
    for (const char* p : {"TTYPE", "TFORM", "TUNIT", "TSCAL", "TZERO", "TNULL", "TDIM",
                          "ZNAXIS", "ZTILE", "ZNAME", "ZVAL"})
      if (isNumberedKey(key, p)) return true;
  }
  return false;
}

// Moves to the HDU to read. Returns an empty string on success.
std::string selectHdu(fitsfile* f, const std::string& hdu, int& number) {
  // One status serves the whole function, the lambda included. After holdsImage returns false it
  // tells the two cases apart: zero means the HDU is no image, anything else that cfitsio failed.
  int status = 0;
  int count = 0;
  if (fits_get_num_hdus(f, &count, &status)) return fitsMessage(status);
  auto holdsImage = [&](int& naxis) {
    int type = 0;
    naxis = 0;
    // cfitsio gives the logical type here, so a tile-compressed image, stored as a binary table,
    // also counts as an image.
    if (fits_get_hdu_type(f, &type, &status) || type != IMAGE_HDU) return false;
    if (fits_get_img_dim(f, &naxis, &status) || naxis <= 0 || naxis > 9) return false;
    long axes[9] = {};
    // An axis of length 0 means there are no pixels, so such an HDU is passed over just like an
    // empty primary one.
    if (fits_get_img_size(f, naxis, axes, &status)) return false;
    return std::all_of(axes, axes + naxis, [](long n) { return n > 0; });
  };
  int naxis = 0;
  // Without a request the first HDU with image data wins. cfitsio counts HDUs from 1 while the
  // user and Image::hdu count from 0, hence the i - 1.
  if (hdu.empty()) {
    for (int i = 1; i <= count; ++i) {
      int type = 0;
      if (fits_movabs_hdu(f, i, &type, &status)) return fitsMessage(status);
      if (holdsImage(naxis)) {
        number = i - 1;
        return "";
      }
      if (status) return fitsMessage(status);
    }
    return "not an image: no HDU of the FITS file holds image data";
  }
  char* end = nullptr;
  // A request that is a number to its last character is a position, anything else a name: "2"
  // selects the third HDU, "2A" looks for an extension called 2A. An extension whose name is all
  // digits can thus be reached by its position but not by its name.
  const long n = std::strtol(hdu.c_str(), &end, 10);
  if (end != hdu.c_str() && *end == '\0') {
    if (n < 0 || n >= count)
      return "there is no HDU " + hdu + " (the file has " + std::to_string(count) +
             (count == 1 ? " HDU, number 0)" : " HDUs, 0 to " + std::to_string(count - 1) + ")");
    int type = 0;
    if (fits_movabs_hdu(f, static_cast<int>(n) + 1, &type, &status)) return fitsMessage(status);
    number = static_cast<int>(n);
  } else {
    // cfitsio takes the name as a non-const char pointer, so it gets a terminated copy of its own.
    std::vector<char> name(hdu.begin(), hdu.end());
    name.push_back('\0');
    if (fits_movnam_hdu(f, ANY_HDU, name.data(), 0, &status))
      return "there is no HDU named " + hdu;
    int at = 0;
    fits_get_hdu_num(f, &at);
    number = at - 1;
  }
  // An HDU the user asked for is not replaced by another one when it holds no image; the request
  // fails with its number in the message.
  if (!holdsImage(naxis)) {
    if (status) return fitsMessage(status);
    return "not an image: HDU " + std::to_string(number) + " holds no image data";
  }
  return "";
}

// Checks go from cheap to costly: axes, planes, size limits, then file length, and only then is
// memory taken for the pixels. image is left alone until the shape has been accepted; a later
// failure leaves it with its sides set and no pixels, which receiveImage allows for.
bool readFits(const std::string& path, const std::string& hdu, Image& image, std::string& error) {
  FitsCloser file;
  int status = 0;
  // The disk-file entry point takes the name literally: no cfitsio filename syntax, so
  // brackets or a leading '!' in a file name mean nothing special.
  if (fits_open_diskfile(&file.f, path.c_str(), READONLY, &status)) {
    // Cleared so that FitsCloser does not close a handle that was never opened.
    file.f = nullptr;
    error = fitsMessage(status);
    return false;
  }
  int number = 0;
  error = selectHdu(file.f, hdu, number);
  if (!error.empty()) return false;

  int naxis = 0;
  long naxes[9] = {};
  if (fits_get_img_dim(file.f, &naxis, &status) || naxis > 9 ||
      fits_get_img_size(file.f, 9, naxes, &status)) {
    error = status ? fitsMessage(status) : "the image has too many axes";
    return false;
  }
  if (naxis < 2) {
    error = "not an image: HDU " + std::to_string(number) + " has only one axis";
    return false;
  }
  // The third axis is taken as planes, and later axes are tolerated when their length is 1. So 100
  // x 80 x 3 x 1 is read as three planes, while 100 x 80 x 1 x 3 is refused.
  long planes = naxis >= 3 ? naxes[2] : 1;
  for (int i = 3; i < naxis; ++i)
    if (naxes[i] != 1) {
      error = "the image has " + std::to_string(naxis) + " axes; only 2 (or 3 with 1 or 3 planes) can be read";
      return false;
    }
  if (planes != 1 && planes != 3) {
    error = planesProblem(planes);
    return false;
  }
  error = checkSize(naxes[0], naxes[1]);
  if (!error.empty()) return false;

  image = Image{};
  image.format = FileFormat::Fits;
  image.hdu = number;
  image.width = static_cast<std::int32_t>(naxes[0]);
  image.height = static_cast<std::int32_t>(naxes[1]);
  image.planes = static_cast<std::int32_t>(planes);

  // Read as doubles: cfitsio applies BZERO/BSCALE and turns blanks into the null value,
  // and values beyond float range become infinities below instead of a read error.
  const LONGLONG count = static_cast<LONGLONG>(image.planeSize()) * planes;

  // A header may promise far more data than the file holds; that is found out before
  // gigabytes are set aside for it. (A compressed image's size says nothing of the
  // file's, so it is left to the reader.)
  if (!fits_is_compressed_image(file.f, &status)) {
    LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
    int bitpix = 0;
    struct stat info {};
    if (fits_get_hduaddrll(file.f, &headStart, &dataStart, &dataEnd, &status) ||
        fits_get_img_type(file.f, &bitpix, &status)) {
      error = fitsMessage(status);
      return false;
    }
    // The sign of BITPIX only marks floating point, so its magnitude gives the bits per sample. A
    // grey 100 x 80 image with BITPIX -32 and data starting at byte 2880 needs 2880 + 8000 * 32 /
    // 8 = 34880 bytes. The padding after the data is not counted, so a file that lacks just that
    // padding passes this test.
    const LONGLONG needed = dataStart + count * (bitpix < 0 ? -bitpix : bitpix) / 8;
    if (stat(path.c_str(), &info) == 0 && static_cast<LONGLONG>(info.st_size) < needed) {
      error = "the file is truncated: its header promises " + std::to_string(needed) +
              " bytes, the file holds " + std::to_string(info.st_size);
      return false;
    }
  }
  std::vector<double> values(static_cast<std::size_t>(count));
  // Passing a null value makes cfitsio put NaN where the file marks a sample as blank. anyNull is
  // filled in because the call wants it; nothing depends on it.
  double nan = std::numeric_limits<double>::quiet_NaN();
  int anyNull = 0;
  if (fits_read_img(file.f, TDOUBLE, 1, count, &nan, values.data(), &anyNull, &status)) {
    // A fresh status is needed: status already holds the read error, and cfitsio calls do nothing
    // when they are handed one.
    int compressedStatus = 0;
    error = fits_is_compressed_image(file.f, &compressedStatus)
                ? "the compressed image data are damaged (" + fitsMessage(status) + ")"
                : fitsMessage(status);
    return false;
  }
  image.pixels.resize(values.size());
  std::transform(values.begin(), values.end(), image.pixels.begin(),
                 [](double v) { return static_cast<float>(v); });

  // Decides which keywords count as layout in the loop below, where the table's own cards have to
  // go as well.
  int compressed = fits_is_compressed_image(file.f, &status);
  int keys = 0;
  if (fits_get_hdrspace(file.f, &keys, nullptr, &status)) {
    error = fitsMessage(status);
    return false;
  }
  for (int i = 1; i <= keys; ++i) {
    char card[FLEN_CARD] = {};
    if (fits_read_record(file.f, i, card, &status)) {
      error = fitsMessage(status);
      return false;
    }
    const std::string key = keywordOf(card);
    // Must look at the key before the filter does, since isLayoutKeyword drops both checksum cards
    // and this flag is then the one trace of them.
    if (key == "CHECKSUM" || key == "DATASUM") image.checksum = true;
    if (!isLayoutKeyword(key, compressed != 0)) image.cards.emplace_back(card);
  }
  return true;
}

// ---------------------------------------------------------------------------------
// TIFF

// libtiff reports through global handlers; keep the last error for the message instead
// of letting it print.
thread_local std::string tiffError;

// Keeps the latest message, cut to 511 characters. libtiff calls this on the thread that is using
// it, so the text lands in that thread's own tiffError.
void onTiffError(const char* module, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  tiffError = text;
  (void)module;
}

// The handlers are global to the process, so setting them again on each read or write does no
// harm. Warnings are dropped altogether. Callers clear tiffError afterwards, so that an old
// message is not attached to a new failure.
void quietTiff() {
  TIFFSetErrorHandler(onTiffError);
  TIFFSetWarningHandler(nullptr);
}

struct TiffCloser {
  TIFF* t = nullptr;
  ~TiffCloser() {
    if (t) TIFFClose(t);
  }
};

// Sample `index` of a row of packed samples of type T (rows need not be aligned).
template <class T>
float loadSample(const unsigned char* row, std::size_t index) {
  // Copying the bytes avoids a misaligned access. Integers keep their value without scaling, so a
  // 16-bit 65535 becomes 65535.0; 32-bit integers above 2^24 are rounded to the nearest float.
  T v;
  std::memcpy(&v, row + sizeof(T) * index, sizeof(T));
  return static_cast<float>(v);
}

// Relies on readTiff having refused other combinations of bits and format. The default branch
// takes whatever is left as a 64-bit float, so a newly supported depth needs a case here too.
float sampleAt(const unsigned char* row, std::size_t index, int bits, int format) {
  switch (bits) {
    case 8:
      return format == SAMPLEFORMAT_INT ? loadSample<int8_t>(row, index) : loadSample<uint8_t>(row, index);
    case 16:
      return format == SAMPLEFORMAT_INT ? loadSample<int16_t>(row, index) : loadSample<uint16_t>(row, index);
    case 32:
      if (format == SAMPLEFORMAT_IEEEFP) return loadSample<float>(row, index);
      return format == SAMPLEFORMAT_INT ? loadSample<int32_t>(row, index) : loadSample<uint32_t>(row, index);
    default:  // 64-bit float
      return loadSample<double>(row, index);
  }
}

// Reads the directory that TIFFOpen selects, the first; nothing here moves on to later pages. The
// sample type is checked before any size is computed from it.
bool readTiff(const std::string& path, Image& image, std::string& error) {
  quietTiff();
  tiffError.clear();
  TiffCloser tif;
  tif.t = TIFFOpen(path.c_str(), "r");
  if (!tif.t) {
    error = "not a readable TIFF file" + (tiffError.empty() ? "" : " (" + tiffError + ")");
    return false;
  }
  // Starting values stand in for missing tags. Missing sides stay 0 and are refused by checkSize,
  // and a missing photometric tag reads as grey.
  uint32_t width = 0, height = 0;
  uint16_t bits = 1, spp = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  TIFFGetField(tif.t, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif.t, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif.t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif.t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif.t, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif.t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetField(tif.t, TIFFTAG_PHOTOMETRIC, &photometric);

  const bool integer = format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_INT;
  const bool supported = (integer && (bits == 8 || bits == 16 || bits == 32)) ||
                         (format == SAMPLEFORMAT_IEEEFP && (bits == 32 || bits == 64));
  if (!supported) {
    error = "unsupported TIFF samples (" + std::to_string(bits) + "-bit " +
            (format == SAMPLEFORMAT_IEEEFP ? "float" : integer ? "integer" : "other") +
            "); 8, 16 or 32-bit integer and 32 or 64-bit float can be read";
    return false;
  }
  if (photometric == PHOTOMETRIC_PALETTE) {
    error = "a palette TIFF holds colour indices, not intensities";
    return false;
  }
  if (spp != 1 && spp != 3) {
    error = planesProblem(spp);
    return false;
  }
  error = checkSize(width, height);
  if (!error.empty()) return false;

  image = Image{};
  image.format = FileFormat::Tiff;
  image.width = static_cast<std::int32_t>(width);
  image.height = static_cast<std::int32_t>(height);
  image.planes = spp;
  image.pixels.assign(image.planeSize() * spp, 0.0f);
  // libtiff keeps ownership of this string, so it is copied into the image while the file is still
  // open.
  char* description = nullptr;
  if (TIFFGetField(tif.t, TIFFTAG_IMAGEDESCRIPTION, &description) && description)
    image.description = description;

  // With one sample per pixel both layouts are the same, so such a file takes the interleaved
  // path.
  const bool separate = planar == PLANARCONFIG_SEPARATE && spp > 1;
  const int samplesPerChunk = separate ? 1 : spp;
  auto fail = [&](const char* what) {
    error = std::string(what) + (tiffError.empty() ? "" : " (" + tiffError + ")");
    return false;
  };
  // Spreads one row of samples over the planes. In an interleaved RGB row, x = 2 and s = 1 reads
  // sample 2 * 3 + 1 = 7 into the second plane. For separate planes the inner loop runs once and
  // plane0 alone picks the target.
  auto store = [&](const unsigned char* chunk, uint32_t chunkWidth, uint32_t x0, uint32_t y,
                   uint32_t columns, int plane0) {
    for (uint32_t x = 0; x < columns; ++x)
      for (int s = 0; s < samplesPerChunk; ++s)
        image.plane(plane0 + s)[(x0 + x) + static_cast<std::size_t>(y) * width] =
            sampleAt(chunk, static_cast<std::size_t>(x) * samplesPerChunk + s, bits, format);
    (void)chunkWidth;
  };

  if (TIFFIsTiled(tif.t)) {
    uint32_t tileWidth = 0, tileHeight = 0;
    TIFFGetField(tif.t, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tif.t, TIFFTAG_TILELENGTH, &tileHeight);
    if (tileWidth == 0 || tileHeight == 0) return fail("a tiled TIFF without a tile size");
    // The tile size comes from the file's tags alone: a damaged one may claim tiles of
    // gigabytes for a small image. Tiles may overhang the image, so small images keep
    // 64 MiB of room; beyond that a tile may not exceed four times the image.
    const std::uint64_t tileBytes = TIFFTileSize64(tif.t);
    const std::uint64_t imageBytes = static_cast<std::uint64_t>(width) * height *
                                     static_cast<std::uint64_t>(samplesPerChunk) * (bits / 8);
    if (tileBytes > std::max<std::uint64_t>(1ull << 26, 4 * imageBytes))
      return fail("a TIFF whose tiles are far larger than the image");
    std::vector<unsigned char> tile(static_cast<std::size_t>(tileBytes));
    // Bytes from one tile row to the next, counted over the full tile width even where the tile
    // overhangs the image: 256 pixels of three 16-bit samples make 1536 bytes.
    const std::size_t rowBytes = static_cast<std::size_t>(tileWidth) * samplesPerChunk * bits / 8;
    // Makes sure that store never reads beyond the buffer. A tile size reported as 0 also ends
    // here.
    if (tile.size() < rowBytes * tileHeight) return fail("a TIFF with inconsistent tiles");
    for (int s = 0; s < (separate ? spp : 1); ++s)
      for (uint32_t ty = 0; ty < height; ty += tileHeight)
        for (uint32_t tx = 0; tx < width; tx += tileWidth) {
          if (TIFFReadTile(tif.t, tile.data(), tx, ty, 0, static_cast<uint16_t>(s)) < 0)
            return fail("the TIFF file is truncated or damaged");
          // Cuts off the overhang. With 100 rows and tiles 64 high, the second row of tiles starts
          // at 64 and gives 36 rows; columns are limited in the same way by width - tx.
          for (uint32_t y = 0; y < tileHeight && ty + y < height; ++y)
            store(tile.data() + rowBytes * y, tileWidth, tx, ty + y,
                  std::min(tileWidth, width - tx), s);
        }
  } else {
    std::vector<unsigned char> row(static_cast<std::size_t>(TIFFScanlineSize(tif.t)));
    // store reads width * samplesPerChunk samples from this buffer, so a shorter scanline has to
    // be refused before the loop.
    if (row.size() < static_cast<std::size_t>(width) * samplesPerChunk * bits / 8)
      return fail("a TIFF with inconsistent rows");
    // Planes are the outer loop and rows rise by one, because some TIFF compression schemes can be
    // decoded by scanline only in sequence.
    for (int s = 0; s < (separate ? spp : 1); ++s)
      for (uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(tif.t, row.data(), y, static_cast<uint16_t>(s)) < 0)
          return fail("the TIFF file is truncated or damaged");
        store(row.data(), width, 0, y, width, s);
      }
  }
  return true;
}

}  // namespace

// Goes by content, whatever the file is called. A file shorter than nine bytes, or one that cannot
// be opened, is Unknown. TIFF is accepted in both byte orders, with 42 for the classic form and 43
// for BigTIFF. PNG is not recognised here, although formatFromName knows it.
FileFormat sniffFormat(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[9] = {};
  if (!in.read(head, sizeof head)) return FileFormat::Unknown;
  if (std::memcmp(head, "SIMPLE  =", 9) == 0) return FileFormat::Fits;
  if ((head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
      (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43)))
    return FileFormat::Tiff;
  return FileFormat::Unknown;
}

// Looks at the name alone, so the file need not exist. Case is ignored: "M31.FITS" gives Fits.
FileFormat formatFromName(const std::string& path) {
  const std::string name = lower(path);
  for (const char* ext : {".fits", ".fit", ".fts"})
    if (endsWith(name, ext)) return FileFormat::Fits;
  for (const char* ext : {".tif", ".tiff"})
    if (endsWith(name, ext)) return FileFormat::Tiff;
  if (endsWith(name, ".png")) return FileFormat::Png;
  return FileFormat::Unknown;
}

// --- Reading in a child process ------------------------------------------------------
//
// cfitsio trusts what a header says about compressed tiles: a garbled table makes its
// Rice decoder read far outside its buffers (SIGSEGV in fits_rdecomp), a tile size of
// 0 divides by zero while the header is parsed (SIGFPE in
// imcomp_get_compressed_image_par), and a long keyword value overflows a buffer (an
// abort from the C library's checks in ffc2j). A damaged file must not take the tool
// down, so the readers run in a child process, which hands the image back through a
// pipe; a child that dies reports the file as damaged.

namespace {


// Sends the length in bytes and then the bytes, so text may contain any character. The length goes
// out in the machine's own byte order, which is enough between a process and its fork.
bool writeText(int fd, const std::string& text) {
  const std::uint64_t size = text.size();
  return writeAll(fd, &size, sizeof size) && writeAll(fd, text.data(), text.size());
}

bool readText(int fd, std::string& text) {
  std::uint64_t size = 0;
  // The length is checked before the resize, so that a garbled stream cannot ask for an enormous
  // string.
  if (!readAll(fd, &size, sizeof size) || size > (1u << 30)) return false;
  text.resize(static_cast<std::size_t>(size));
  return readAll(fd, text.data(), text.size());
}

// Goes through the pipe as raw memory, padding included. That works because both ends are the same
// program after a fork; it must stay free of pointers and of members that own memory.
struct ImageShape {
  std::int32_t ok, width, height, planes, format, hdu, checksum;
  std::uint64_t cards, pixels;
};

// The order is shape, error, description, cards, pixels, and receiveImage has to read in exactly
// that order. After the first failed write the remaining ones are skipped. A failed read is sent
// the same way, with ok at 0 and its message in error.
void sendImage(int fd, bool ok, const Image& image, const std::string& error) {
  const ImageShape shape{ok ? 1 : 0,
                         image.width,
                         image.height,
                         image.planes,
                         static_cast<std::int32_t>(image.format),
                         image.hdu,
                         image.checksum ? 1 : 0,
                         image.cards.size(),
                         image.pixels.size()};
  bool sent = writeAll(fd, &shape, sizeof shape) && writeText(fd, error) && writeText(fd, image.description);
  for (const std::string& card : image.cards) sent = sent && writeText(fd, card);
  sent = sent && writeAll(fd, image.pixels.data(), image.pixels.size() * sizeof(float));
  (void)sent;  // a parent that stopped listening learns nothing more from a status
}

// Returns whether the transfer worked, while ok tells whether the child could read the file. The
// pixel count must equal width * height * planes, except that a failed read may send sides without
// pixels, as readFits does when it stops after setting them.
bool receiveImage(int fd, bool& ok, Image& image, std::string& error) {
  ImageShape shape{};
  if (!readAll(fd, &shape, sizeof shape) || !readText(fd, error)) return false;
  image = Image{};
  if (!readText(fd, image.description)) return false;
  ok = shape.ok != 0;
  image.width = shape.width;
  image.height = shape.height;
  image.planes = shape.planes;
  image.format = static_cast<FileFormat>(shape.format);
  image.hdu = shape.hdu;
  image.checksum = shape.checksum != 0;
  // The child checked the size against the limits before it read a pixel.
  if (shape.pixels != image.planeSize() * static_cast<std::uint64_t>(image.planes < 0 ? 0 : image.planes) &&
      !(shape.pixels == 0 && !ok))
    return false;
  image.cards.resize(static_cast<std::size_t>(shape.cards));
  for (std::string& card : image.cards)
    if (!readText(fd, card)) return false;
  image.pixels.resize(static_cast<std::size_t>(shape.pixels));
  return readAll(fd, image.pixels.data(), image.pixels.size() * sizeof(float));
}

}  // namespace

// True with image filled, or false with a message: the reader's own when it failed in good order,
// a general one about damage when the child died or the transfer broke off.
bool readImage(const std::string& path, const std::string& hdu, Image& image, std::string& error) {
  int channel[2];
  if (pipe(channel) != 0) {
    error = std::string("cannot start reading: ") + std::strerror(errno);
    return false;
  }
  // Empties the stdio buffers before the fork, so that the child does not inherit pending output
  // that could then appear twice.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    close(channel[0]);
    close(channel[1]);
    error = std::string("cannot start reading: ") + std::strerror(errno);
    return false;
  }
  if (child == 0) {
    // The child only writes. Holding the read end open as well would keep its writes from failing
    // once the parent has stopped listening.
    close(channel[0]);
    // A library fault ends the child quietly; the parent tells the user.
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(signal, SIG_DFL);
    Image read;
    std::string why;
    const bool ok = readImageInProcess(path, hdu, read, why);
    sendImage(channel[1], ok, read, why);
    close(channel[1]);
    // _exit skips the exit handlers and static destructors inherited from the parent. The status
    // is 0 even for a file that could not be read, since that outcome has already travelled in the
    // shape.
    _exit(0);
  }
  // Has to happen before reading: while the parent holds a write end, the pipe never reports its
  // end, and a child that died early would leave receiveImage waiting for ever.
  close(channel[1]);
  bool ok = false;
  // Comes before waitpid because an image is larger than a pipe's buffer. The child blocks in its
  // write until the parent reads, so waiting first would stop both.
  const bool received = receiveImage(channel[0], ok, image, error);
  // Closing before the wait also frees a child that is still sending after receiveImage has given
  // up: its next write fails instead of blocking.
  close(channel[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!received || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // Whatever arrived before the failure may be incomplete, so the image is emptied and any error
    // text from the child replaced.
    image = Image{};
    error = "the file is damaged: reading it failed inside the image library";
    if (WIFSIGNALED(status)) error += std::string(" (") + strsignal(WTERMSIG(status)) + ")";
    return false;
  }
  return ok;
}

// The work done in readImage's child; called directly, it runs the libraries in the caller's own
// process. The checks on the path come first because sniffFormat reports a missing, unreadable or
// wrong file alike as Unknown.
bool readImageInProcess(const std::string& path, const std::string& hdu, Image& image, std::string& error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    error = errno == ENOENT ? "no such file" : std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = "is a directory, not an image";
    return false;
  }
  if (access(path.c_str(), R_OK) != 0) {
    error = "cannot read the file (permission denied)";
    return false;
  }
  switch (sniffFormat(path)) {
    case FileFormat::Fits:
      return readFits(path, hdu, image, error);
    case FileFormat::Tiff:
      // An HDU request is refused for a TIFF rather than ignored, so the user does not take the
      // result for the HDU that was asked for.
      if (!hdu.empty()) {
        error = "--hdu applies to FITS files only";
        return false;
      }
      return readTiff(path, image, error);
    default:
      error = "not an image: neither a FITS nor a TIFF file";
      return false;
  }
}

// Once status is set, cfitsio's writing calls return without doing anything, so the steps run in a
// chain and status is examined once at the end. An existing file at path makes the creation fail.
bool writeFits(const std::string& path, const Image& image, const std::vector<std::string>& history,
               std::string& error) {
  FitsCloser file;
  int status = 0;
  if (fits_create_diskfile(&file.f, path.c_str(), &status)) {
    file.f = nullptr;
    error = fitsMessage(status);
    return false;
  }
  // A grey image gets two axes; the third length is then filled in but not used.
  long naxes[3] = {image.width, image.height, image.planes};
  fits_create_img(file.f, FLOAT_IMG, image.planes > 1 ? 3 : 2, naxes, &status);
  // cfitsio starts the header with its own copy of the standard COMMENT lines, which
  // the input usually carries too.
  std::vector<std::string> present;
  int keys = 0;
  fits_get_hdrspace(file.f, &keys, nullptr, &status);
  for (int i = 1; i <= keys && !status; ++i) {
    char card[FLEN_CARD] = {};
    fits_read_record(file.f, i, card, &status);
    present.emplace_back(card);
  }
  for (const std::string& card : image.cards) {
    // Whole cards are compared, so a COMMENT that differs in one character is kept. present is not
    // extended while writing, so cards that the input repeats stay repeated.
    if (std::find(present.begin(), present.end(), card) != present.end()) continue;
    std::vector<char> text(card.begin(), card.end());
    text.push_back('\0');
    fits_write_record(file.f, text.data(), &status);
  }
  // Written after the input's cards, so new lines follow any HISTORY already there. cfitsio
  // spreads a line too long for one card over several.
  for (const std::string& line : history) {
    std::vector<char> text(line.begin(), line.end());
    text.push_back('\0');
    fits_write_history(file.f, text.data(), &status);
  }
  fits_write_img(file.f, TFLOAT, 1, static_cast<LONGLONG>(image.pixels.size()),
                 const_cast<float*>(image.pixels.data()), &status);
  // Has to follow the pixels and the other cards, because the checksums cover the header and the
  // data as they stand at this moment.
  if (image.checksum) fits_write_chksum(file.f, &status);
  fitsfile* f = file.f;
  // Takes the handle away from FitsCloser, which would otherwise close it a second time and could
  // not report the result.
  file.f = nullptr;
  fits_close_file(f, &status);  // flushes: a full disk shows here
  if (status) {
    error = fitsMessage(status);
    return false;
  }
  return true;
}

bool writeTiff(const std::string& path, const Image& image, const std::vector<std::string>& history,
               std::string& error) {
  quietTiff();
  tiffError.clear();
  // O_EXCL makes the call fail when the file exists, so an earlier output is not overwritten.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  TIFF* tif = TIFFFdOpen(fd, path.c_str(), "w");
  if (!tif) {
    // Until TIFFFdOpen succeeds the descriptor belongs to this function; afterwards TIFFClose
    // closes it.
    close(fd);
    error = "cannot start a TIFF file" + (tiffError.empty() ? "" : " (" + tiffError + ")");
    return false;
  }
  const uint32_t width = static_cast<uint32_t>(image.width);
  const uint32_t height = static_cast<uint32_t>(image.height);
  const uint16_t spp = static_cast<uint16_t>(image.planes);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  // The default depends on the width, samples and bits set above, so this line has to stay below
  // them.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  std::string description;
  // The input's description comes first, then one history line per row: "M31" with the line "run"
  // becomes "M31", a newline, "run" and a newline. With neither, the tag is left out.
  for (const std::string& line : history) description += line + "\n";
  if (!image.description.empty()) description = image.description + "\n" + description;
  if (!description.empty()) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
  TIFFSetField(tif, TIFFTAG_SOFTWARE, "deconvolve");

  bool ok = true;
  std::vector<float> row(static_cast<std::size_t>(width) * spp);
  for (uint32_t y = 0; y < height && ok; ++y) {
    // Turns planes back into interleaved samples, the reverse of store in readTiff: pixel 2 of the
    // second plane goes to position 2 * 3 + 1 = 7 of an RGB row.
    for (uint32_t x = 0; x < width; ++x)
      for (uint16_t s = 0; s < spp; ++s)
        row[static_cast<std::size_t>(x) * spp + s] =
            image.plane(s)[x + static_cast<std::size_t>(y) * width];
    ok = TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
  }
  // TIFFClose returns nothing, so the flush is the last point where a full disk can still be
  // noticed. The close that follows runs after a failure too, to release the descriptor.
  ok = ok && TIFFFlush(tif) == 1;
  TIFFClose(tif);
  if (!ok) {
    error = "cannot write the TIFF file" + (tiffError.empty() ? "" : " (" + tiffError + ")");
    return false;
  }
  return true;
}

}  // namespace cli
