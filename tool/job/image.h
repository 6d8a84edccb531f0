// An image as the tool holds it: 32-bit float pixels in the file's own units
// (BZERO/BSCALE applied, integer samples not normalised), plane after plane, with what
// the file said about it that a written result should carry on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

enum class FileFormat { Unknown, Fits, Tiff, Png };

// Every field crosses a pipe from the reading child process: a new one needs its place
// in sendImage and receiveImage (image_wire.cpp).
struct Image {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t planes = 0;    // 1 (grey) or 3 (colour)
  std::vector<float> pixels;  // plane after plane, each row-major
  FileFormat format = FileFormat::Unknown;
  // FITS: the header cards of the HDU that was read, 80 characters each, without the
  // ones that describe the data layout (BITPIX, NAXISn, BZERO, ...), which a writer
  // sets for itself. Empty for TIFF.
  std::vector<std::string> cards;
  int hdu = 0;              // FITS: number of the HDU read, 0 for the primary
  bool checksum = false;    // FITS: the HDU carried CHECKSUM/DATASUM, so the output does too
  // How the file stored its pixels, for a result stored alike (--bitpix same): a FITS
  // BITPIX (TIFF: the sample's bits, negative for floats), 16-bit integers unsigned where
  // the file made them so (FITS BZERO 32768, TIFF unsigned samples). An integer type the
  // result's storage has no like for (8-bit signed, scaled by a fraction, 64-bit) is
  // given as the float type that holds its values.
  int storedBitpix = -32;
  bool storedUnsigned16 = false;
  std::string description;  // TIFF: the ImageDescription tag, if any
  // What the reader noticed and the user should hear, such as a converted colour space
  // or pages left unread; the image is usable.
  std::vector<std::string> warnings;

  std::size_t planeSize() const {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  }
  const float* plane(int p) const { return pixels.data() + planeSize() * p; }
  float* plane(int p) { return pixels.data() + planeSize() * p; }
};

}  // namespace cli
