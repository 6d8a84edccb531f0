// How result pixels are stored in an output file. The plug-in's results are 32-bit
// floats; stored as such (or as doubles) they are kept exactly. Integer storage is for
// viewers and archives that want it: values are rounded and clipped, and what that cost
// is counted so that the file's history can say so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cli {

enum class Compression { None, Rice, Gzip };

struct PixelStorage {
  // FITS BITPIX: 8 (unsigned bytes), 16, 32 (signed integers), -32 (float), -64 (double).
  // TIFF takes 8, 16 (unsigned samples), -32 and -64.
  int bitpix = -32;
  // 16-bit integers as unsigned, 0 to 65535 (FITS: BZERO 32768).
  bool unsigned16 = false;
  Compression compression = Compression::None;
  // Float pixels of a compressed FITS output are quantised with this level (cfitsio's
  // q: the noise sigma over the step) only when it is given; otherwise they are
  // compressed losslessly.
  std::optional<float> quantize;

  bool isInteger() const { return bitpix > 0; }
  bool exact() const { return !isInteger() && !(compression != Compression::None && quantize); }
};

// The range of values an integer storage holds.
struct IntegerRange {
  double low, high;
};
IntegerRange rangeOf(const PixelStorage& storage);

// What converting float pixels to integers did.
struct IntegerConversion {
  std::uint64_t clipped = 0;  // finite values (and infinities) outside the range
  std::uint64_t blanks = 0;   // NaN pixels, stored as the blank value
};

// Rounds to the nearest integer (halves away from zero) and clips to range. NaN becomes
// `blank`. With reserveBlank (a format that marks blanks by a value, as FITS BLANK does)
// and NaN pixels present, values that would be stored as the blank value are moved one
// step inside and counted as clipped, so that no value is mistaken for a blank. T is the
// integer type of the storage.
template <class T>
std::vector<T> toIntegers(const std::vector<float>& pixels, IntegerRange range, T blank, bool reserveBlank,
                          IntegerConversion& what);

extern template std::vector<std::uint8_t> toIntegers(const std::vector<float>&, IntegerRange, std::uint8_t, bool,
                                                     IntegerConversion&);
extern template std::vector<std::int16_t> toIntegers(const std::vector<float>&, IntegerRange, std::int16_t, bool,
                                                     IntegerConversion&);
extern template std::vector<std::uint16_t> toIntegers(const std::vector<float>&, IntegerRange, std::uint16_t, bool,
                                                     IntegerConversion&);
extern template std::vector<std::int32_t> toIntegers(const std::vector<float>&, IntegerRange, std::int32_t, bool,
                                                     IntegerConversion&);

// What storing pixels as the integers of storage does to them, as the writers of FITS
// (blanks as BLANK) and TIFF (blanks as 0) store them; nothing for float storage.
IntegerConversion integerConversion(const std::vector<float>& pixels, const PixelStorage& storage, bool fits);

// One line for a file's history: the storage, and the rounding and clipping it cost.
std::string describeStorage(const PixelStorage& storage, const IntegerConversion& what, bool fits);

}  // namespace cli
