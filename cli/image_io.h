// Reading and writing the images the command-line tool works on: FITS through cfitsio,
// TIFF through libtiff. Pixels are always held as 32-bit floats in the file's own units
// (BZERO/BSCALE applied, integer samples not normalised), plane after plane.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

enum class FileFormat { Unknown, Fits, Tiff, Png };

// Every field crosses a pipe from the reading child process: a new one needs its place
// in sendImage and receiveImage (image_io.cpp).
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
  std::string description;  // TIFF: the ImageDescription tag, if any

  std::size_t planeSize() const {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  }
  const float* plane(int p) const { return pixels.data() + planeSize() * p; }
  float* plane(int p) { return pixels.data() + planeSize() * p; }
};

// The format of an existing file from its first bytes; Unknown when it is neither FITS
// nor TIFF (or cannot be read).
FileFormat sniffFormat(const std::string& path);
// The format to write from the file name's extension (.fits .fit .fts .tif .tiff .png,
// any letter case); Unknown otherwise.
FileFormat formatFromName(const std::string& path);

// Reads a grey or colour image. hdu selects a FITS HDU: a number (0 = primary) or an
// EXTNAME; empty means the first HDU that holds an image. FITS blanks (BLANK in integer
// data, NaN in float data) arrive as NaN. On failure returns false and sets error to a
// message that does not repeat the file name.
// The readers run in a child process, so that a file that crashes the FITS or TIFF
// library fails as a damaged file instead of ending the tool.
bool readImage(const std::string& path, const std::string& hdu, Image& image, std::string& error);
// The same, in this process: for the fuzzer, which needs the readers' coverage.
bool readImageInProcess(const std::string& path, const std::string& hdu, Image& image, std::string& error);

// Writes 32-bit float pixels, so that every value is stored exactly as given. FITS:
// image.cards are copied into the primary header, followed by one HISTORY card per line
// of history, and a fresh checksum when image.checksum. TIFF: the history goes into
// ImageDescription. The same image gives the same bytes on every run (a checksum card
// carries the time, hence only on request). The file must not exist.
bool writeFits(const std::string& path, const Image& image, const std::vector<std::string>& history,
               std::string& error);
bool writeTiff(const std::string& path, const Image& image, const std::vector<std::string>& history,
               std::string& error);

}  // namespace cli
