/*
 * Fits float pixels into the integers of a storage, counts what that costs and puts the cost into
 * words. The limits from rangeOf steer toIntegers, which makes the pixels and the counts in one
 * go. integerConversion runs the same conversion for the counts alone and drops the pixels.
 * describeStorage only reports, so it has to be given the counts made with the same storage and
 * the same fits flag.
 */
#include "tool/output/pixel_storage.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>

namespace cli {

IntegerRange rangeOf(const PixelStorage& storage) {
  switch (storage.bitpix) {
    case 8:
      return {0, 255};
    case 16:
      return storage.unsigned16 ? IntegerRange{0, 65535} : IntegerRange{-32768, 32767};
    case 32:
      return {-2147483648.0, 2147483647.0};
    // Float storage gets limits without end, so a comparison against them clips nothing.
    default:
      return {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  }
}

template <class T>
std::vector<T> toIntegers(const std::vector<float>& pixels, IntegerRange range, T blank, bool reserveBlank,
                          IntegerConversion& what) {
  what = {};
  for (float v : pixels)
    if (std::isnan(v)) ++what.blanks;
  // Keep the blank value for blanks alone.
  double low = range.low, high = range.high;
  // Without NaN pixels the full range stays in use. With them, a 16-bit blank of -32768 raises low
  // to -32767, so a pixel of exactly -32768 is stored as -32767 and counted as clipped.
  if (what.blanks && reserveBlank) {
    if (blank == low) low += 1;
    if (blank == high) high -= 1;
  }
  std::vector<T> out(pixels.size());
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    // Compared as double because 2147483647 has no exact float: as a float the limit would become
    // 2147483648, one more than the integer can hold.
    const double v = pixels[i];
    if (std::isnan(v)) {
      out[i] = blank;
      continue;
    }
    double r = std::round(v);
    // The test comes after rounding: for bytes 255.4 becomes 255 and is not counted, while 255.5
    // becomes 256 and is clipped. Infinities pass through std::round unchanged and end at a limit
    // here.
    if (r < low || r > high) {
      ++what.clipped;
      r = r < low ? low : high;
    }
    out[i] = static_cast<T>(r);
  }
  return out;
}

// The template's body is in this source file alone, so a further integer type needs a line here
// and an extern one in the header, or its callers will not link.
template std::vector<std::uint8_t> toIntegers(const std::vector<float>&, IntegerRange, std::uint8_t, bool,
                                              IntegerConversion&);
template std::vector<std::int16_t> toIntegers(const std::vector<float>&, IntegerRange, std::int16_t, bool,
                                              IntegerConversion&);
template std::vector<std::uint16_t> toIntegers(const std::vector<float>&, IntegerRange, std::uint16_t, bool,
                                              IntegerConversion&);
template std::vector<std::int32_t> toIntegers(const std::vector<float>&, IntegerRange, std::int32_t, bool,
                                              IntegerConversion&);

IntegerConversion integerConversion(const std::vector<float>& pixels, const PixelStorage& storage, bool fits) {
  IntegerConversion what;
  const IntegerRange range = rangeOf(storage);
  switch (storage.bitpix) {
    case 8:
      // The blank 0 is also the low end of the range: with fits and a NaN present, pixels that
      // round to 0 are moved to 1 and counted.
      toIntegers<std::uint8_t>(pixels, range, 0, fits, what);
      break;
    case 16:
      if (storage.unsigned16 || !fits)
        toIntegers<std::uint16_t>(pixels, range, 0, fits, what);
      else
        toIntegers<std::int16_t>(pixels, range, -32768, fits, what);
      break;
    case 32:
      toIntegers<std::int32_t>(pixels, range, INT32_MIN, fits, what);
      break;
    default:
      break;
  }
  return what;
}

std::string describeStorage(const PixelStorage& storage, const IntegerConversion& what, bool fits) {
  std::string line = "deconvolve: stored as ";
  switch (storage.bitpix) {
    case -64:
      line += "64-bit float (every value exact)";
      break;
    case -32:
      line += "32-bit float";
      line += storage.exact() ? " (every value exact)" : "";
      break;
    default: {
      const IntegerRange r = rangeOf(storage);
      char range[64];
      std::snprintf(range, sizeof range, "%.0f to %.0f", r.low, r.high);
      line += std::to_string(storage.bitpix) + "-bit " +
              (storage.bitpix == 8 || storage.unsigned16 ? "unsigned" : "signed") + " integers" +
              (fits && storage.unsigned16 ? " (BZERO 32768)" : "") + ", rounded to the nearest; " +
              std::to_string(what.clipped) + " pixels clipped to " + range;
      if (what.blanks)
        line += "; " + std::to_string(what.blanks) + (fits ? " blank pixels as BLANK" : " blank pixels as 0");
    }
  }
  if (storage.compression != Compression::None) {
    line += storage.compression == Compression::Rice ? "; tile-compressed, Rice" : "; tile-compressed, gzip";
    // The level matters to floats only; integers are called lossless here even when quantize is
    // set, as their rounding is already told above.
    if (!storage.isInteger() && storage.quantize) {
      char q[32];
      std::snprintf(q, sizeof q, "%g", static_cast<double>(*storage.quantize));
      line += std::string(", floats quantised (q = ") + q + "), not exact";
    } else {
      line += ", lossless";
    }
  }
  return line;
}

}  // namespace cli
