#include "tool/input/fits_file.h"

#include <fcntl.h>
#include <fitsio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "tool/input/file_format.h"
#include "tool/output/fits_output.h"
#include "tool/job/image_limits.h"
#include "tool/input/pipe_io.h"

namespace cli {

namespace {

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
    case MEMORY_ALLOCATION:
      return "memory ran short (not enough memory for the image)";
    default: {
      char text[FLEN_STATUS] = {};
      fits_get_errstatus(status, text);
      return std::string("FITS error ") + std::to_string(status) + ": " + text;
    }
  }
}

// What a status of cfitsio's means for the input: memory, or a file it cannot read as
// FITS.
Failure fitsFailure(int status) {
  return {status == MEMORY_ALLOCATION ? Reason::Memory : Reason::CorruptFile, fitsMessage(status)};
}

struct FitsCloser {
  fitsfile* f = nullptr;
  ~FitsCloser() {
    if (f) {
      int status = 0;
      fits_close_file(f, &status);
    }
  }
};

std::string keywordOf(const char* card) {
  std::string name(card, strnlen(card, 8));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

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
  static const char* const fixed[] = {"SIMPLE", "XTENSION", "BITPIX", "NAXIS", "EXTEND",
                                      "PCOUNT", "GCOUNT",   "BZERO",  "BSCALE", "BLANK",
                                      "CHECKSUM", "DATASUM", "DATAMIN", "DATAMAX", "END"};
  for (const char* k : fixed)
    if (key == k) return true;
  if (isNumberedKey(key, "NAXIS")) return true;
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
Failure selectHdu(fitsfile* f, const std::string& hdu, int& number) {
  int status = 0;
  int count = 0;
  if (fits_get_num_hdus(f, &count, &status)) return fitsFailure(status);
  auto holdsImage = [&](int& naxis) {
    int type = 0;
    naxis = 0;
    if (fits_get_hdu_type(f, &type, &status) || type != IMAGE_HDU) return false;
    if (fits_get_img_dim(f, &naxis, &status) || naxis <= 0 || naxis > 9) return false;
    long axes[9] = {};
    if (fits_get_img_size(f, naxis, axes, &status)) return false;
    return std::all_of(axes, axes + naxis, [](long n) { return n > 0; });
  };
  int naxis = 0;
  if (hdu.empty()) {
    for (int i = 1; i <= count; ++i) {
      int type = 0;
      if (fits_movabs_hdu(f, i, &type, &status)) return fitsFailure(status);
      if (holdsImage(naxis)) {
        number = i - 1;
        return {};
      }
      if (status) return fitsFailure(status);
    }
    return {Reason::NotAnImage, "not an image: no HDU of the FITS file holds image data"};
  }
  char* end = nullptr;
  const long n = std::strtol(hdu.c_str(), &end, 10);
  if (end != hdu.c_str() && *end == '\0') {
    if (n < 0 || n >= count)
      return {Reason::NoSuchHdu, "there is no HDU " + hdu + " (the file has " + std::to_string(count) +
                                     (count == 1 ? " HDU, number 0)" : " HDUs, 0 to " + std::to_string(count - 1) + ")")};
    int type = 0;
    if (fits_movabs_hdu(f, static_cast<int>(n) + 1, &type, &status)) return fitsFailure(status);
    number = static_cast<int>(n);
  } else {
    std::vector<char> name(hdu.begin(), hdu.end());
    name.push_back('\0');
    if (fits_movnam_hdu(f, ANY_HDU, name.data(), 0, &status))
      return {Reason::NoSuchHdu, "there is no HDU named " + hdu};
    int at = 0;
    fits_get_hdu_num(f, &at);
    number = at - 1;
  }
  if (!holdsImage(naxis)) {
    if (status) return fitsFailure(status);
    return {Reason::NotAnImage, "not an image: HDU " + std::to_string(number) + " holds no image data"};
  }
  return {};
}

// The `count` pixels of the current HDU as cfitsio gives them in double, narrowed to
// floats (BZERO/BSCALE applied, blanks NaN), a quarter of a million at a time so that no
// image-sized array of doubles is needed. False with status set when cfitsio fails.
bool readThroughDoubles(fitsfile* f, std::size_t count, float* into, int& status) {
  constexpr std::size_t CHUNK = std::size_t{1} << 18;
  std::vector<double> values(std::min(CHUNK, count));
  double nan = std::numeric_limits<double>::quiet_NaN();
  int anyNull = 0;
  for (std::size_t at = 0; at < count; at += CHUNK) {
    const std::size_t n = std::min(CHUNK, count - at);
    if (fits_read_img(f, TDOUBLE, static_cast<LONGLONG>(at) + 1, static_cast<LONGLONG>(n), &nan, values.data(),
                      &anyNull, &status))
      return false;
    std::transform(values.begin(), values.begin() + static_cast<long>(n), into + at,
                   [](double v) { return static_cast<float>(v); });
  }
  return true;
}

// Where the current HDU carries CHECKSUM or DATASUM: "" when they hold (or it carries
// neither), else what does not match, naming the HDU.
std::string checksumProblem(fitsfile* f, int number, int& status) {
  int dataOk = 0, hduOk = 0;
  if (fits_verify_chksum(f, &dataOk, &hduOk, &status)) return fitsMessage(status);
  if (dataOk >= 0 && hduOk >= 0) return "";
  const std::string which = dataOk < 0 && hduOk < 0 ? "its DATASUM and CHECKSUM do not"
                            : dataOk < 0            ? "its DATASUM does not"
                                                    : "its CHECKSUM does not";
  return "HDU " + std::to_string(number) + " is damaged: " + which +
         " match what it holds (changed or corrupted since it was written)";
}

}  // namespace

bool readFits(const std::string& path, const std::string& hdu, Image& image, Failure& error,
              const ReadChoices& choices) {
  FitsCloser file;
  int status = 0;
  // The disk-file entry point takes the name literally: no cfitsio filename syntax, so
  // brackets or a leading '!' in a file name mean nothing special.
  // A gzip-compressed file is opened the same way: cfitsio decompresses it itself.
  const bool gzip = isGzipFile(path);
  if (fits_open_diskfile(&file.f, path.c_str(), READONLY, &status)) {
    file.f = nullptr;
    error = gzip ? Failure{Reason::NotAnImage, "not an image: a gzip-compressed file that holds no FITS file"}
                 : fitsFailure(status);
    return false;
  }
  int number = 0;
  error = selectHdu(file.f, hdu, number);
  if (error.reason != Reason::None) return false;
  // A damaged HDU is no image to run: refused before its pixels are read, unless asked.
  std::string damaged = checksumProblem(file.f, number, status);
  if (status) {
    error = fitsFailure(status);
    return false;
  }

  int naxis = 0;
  long naxes[9] = {};
  if (fits_get_img_dim(file.f, &naxis, &status) || naxis > 9 ||
      fits_get_img_size(file.f, 9, naxes, &status)) {
    error = status ? fitsFailure(status) : Failure{Reason::Unsupported, "the image has too many axes"};
    return false;
  }
  if (naxis < 2) {
    error = {Reason::NotAnImage, "not an image: HDU " + std::to_string(number) + " has only one axis"};
    return false;
  }
  long planes = naxis >= 3 ? naxes[2] : 1;
  for (int i = 3; i < naxis; ++i)
    if (naxes[i] != 1) {
      error = {Reason::Unsupported,
               "the image has " + std::to_string(naxis) + " axes; only 2 (or 3 with 1 or 3 planes) can be read"};
      return false;
    }
  if (planes != 1 && planes != 3) {
    error = {Reason::Unsupported, planesProblem(planes)};
    return false;
  }
  if (std::string size = checkSize(naxes[0], naxes[1]); !size.empty()) {
    error = {Reason::TooLarge, std::move(size)};
    return false;
  }

  if (!damaged.empty() && !choices.ignoreChecksums) {
    error = {Reason::CorruptFile, damaged + (choices.words.ignoreChecksums.empty()
                                                 ? std::string()
                                                 : "; " + choices.words.ignoreChecksums + " reads it as it is")};
    return false;
  }

  image = Image{};
  image.format = FileFormat::Fits;
  image.hdu = number;
  if (!damaged.empty()) image.warnings.push_back(damaged + "; read as it is (--ignore-checksums)");
  image.width = static_cast<std::int32_t>(naxes[0]);
  image.height = static_cast<std::int32_t>(naxes[1]);
  image.planes = static_cast<std::int32_t>(planes);

  // Read as doubles: cfitsio applies BZERO/BSCALE and turns blanks into the null value,
  // and values beyond float range become infinities below instead of a read error.
  const LONGLONG count = static_cast<LONGLONG>(image.planeSize()) * planes;

  // A header may promise far more data than the file holds; that is found out before
  // gigabytes are set aside for it. (A compressed image's size says nothing of the
  // file's, so it is left to the reader, and so does a gzip file's size.)
  if (!gzip && !fits_is_compressed_image(file.f, &status)) {
    LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
    int bitpix = 0;
    struct stat info {};
    if (fits_get_hduaddrll(file.f, &headStart, &dataStart, &dataEnd, &status) ||
        fits_get_img_type(file.f, &bitpix, &status)) {
      error = fitsFailure(status);
      return false;
    }
    const LONGLONG needed = dataStart + count * (bitpix < 0 ? -bitpix : bitpix) / 8;
    if (stat(path.c_str(), &info) == 0 && static_cast<LONGLONG>(info.st_size) < needed) {
      error = {Reason::CorruptFile, "the file is truncated: its header promises " + std::to_string(needed) +
                                        " bytes, the file holds " + std::to_string(info.st_size)};
      return false;
    }
  }
  // Unscaled floats need no doubles: each float is its own physical value, and cfitsio
  // applies the same blank and underflow rules in both conversions. Read directly,
  // they cost neither the double buffer nor the pass that narrows it.
  int bitpix = 0;
  double scale = 1.0, zero = 0.0;
  int keyStatus = 0;
  fits_get_img_type(file.f, &bitpix, &keyStatus);
  if (fits_read_key(file.f, TDOUBLE, "BSCALE", &scale, nullptr, &keyStatus) == KEY_NO_EXIST) keyStatus = 0;
  if (fits_read_key(file.f, TDOUBLE, "BZERO", &zero, nullptr, &keyStatus) == KEY_NO_EXIST) keyStatus = 0;
  int equivalent = 0, typeStatus = 0;
  if (fits_get_img_equivtype(file.f, &equivalent, &typeStatus) == 0) {
    image.storedUnsigned16 = equivalent == USHORT_IMG;
    image.storedBitpix = equivalent == BYTE_IMG    ? 8
                         : equivalent == SHORT_IMG || equivalent == USHORT_IMG || equivalent == SBYTE_IMG ? 16
                         : equivalent == LONG_IMG   ? 32
                         : equivalent == DOUBLE_IMG ? -64
                                                    : -32;
  }
  int compressedStatus = 0;
  const bool direct = keyStatus == 0 && bitpix == FLOAT_IMG && scale == 1.0 && zero == 0.0 &&
                      !fits_is_compressed_image(file.f, &compressedStatus) && compressedStatus == 0;
  image.pixels.resize(static_cast<std::size_t>(count));
  if (direct) {
    float nan = std::numeric_limits<float>::quiet_NaN();
    int anyNull = 0;
    fits_read_img(file.f, TFLOAT, 1, count, &nan, image.pixels.data(), &anyNull, &status);
  } else {
    readThroughDoubles(file.f, image.pixels.size(), image.pixels.data(), status);
  }
  if (status) {
    compressedStatus = 0;
    error = fitsFailure(status);
    if (fits_is_compressed_image(file.f, &compressedStatus))
      error.message = "the compressed image data are damaged (" + error.message + ")";
    return false;
  }

  int compressed = fits_is_compressed_image(file.f, &status);
  int keys = 0;
  if (fits_get_hdrspace(file.f, &keys, nullptr, &status)) {
    error = fitsFailure(status);
    return false;
  }
  for (int i = 1; i <= keys; ++i) {
    char card[FLEN_CARD] = {};
    if (fits_read_record(file.f, i, card, &status)) {
      error = fitsFailure(status);
      return false;
    }
    const std::string key = keywordOf(card);
    if (key == "CHECKSUM" || key == "DATASUM") image.checksum = true;
    if (!isLayoutKeyword(key, compressed != 0)) image.cards.emplace_back(card);
  }
  return true;
}

bool writeFits(const std::string& path, const Image& image, const std::vector<std::string>& history,
               std::string& error) {
  return writeFitsImage(path, image, history, PixelStorage{}, error);
}

}  // namespace cli
