/*
 * Reads the first page of a TIFF into planes of floats, and writes an image out as an uncompressed
 * TIFF. readTiff settles size, colour space and sample type from the tags before it makes room for
 * pixels; grey and RGB samples are then taken as stored, from tiles or scanlines, while other
 * colour spaces, palettes excepted, go through readTiffAsRgb. In memory each plane is contiguous,
 * whereas a file may interleave its samples, so the reader takes them apart and writeTiff weaves
 * them together. Both entry points set the error handler and clear lastTiffError first.
 */
#include "tool/input/tiff_file.h"

#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tool/job/image_limits.h"
#include "tool/output/output_files.h"

namespace cli {

namespace {

// libtiff reports through global handlers; keep the last error for the message instead
// of letting it print. A plain array: a thread_local with a destructor registers it on
// each thread's first use, which ends the process where memory has run short.
thread_local char lastTiffError[512];

void onTiffError(const char* module, const char* format, va_list args) {
  // Each error overwrites the one before, and a text longer than the buffer is cut at 511
  // characters.
  std::vsnprintf(lastTiffError, sizeof lastTiffError, format, args);
  (void)module;
}

// " (libtiff's last error)", or "" when there was none.
std::string tiffErrorNote() { return lastTiffError[0] ? std::string(" (") + lastTiffError + ")" : ""; }

// The handlers belong to the whole process, so both entry points set them again. A null warning
// handler silences warnings.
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
  T v;
  std::memcpy(&v, row + sizeof(T) * index, sizeof(T));
  // A float holds whole numbers exactly only up to 16777216, so larger 32-bit integers and most
  // doubles are rounded here: 16777217 becomes 16777216.
  return static_cast<float>(v);
}

// Relies on readTiff having refused other combinations of bits and format: whatever is not 8, 16
// or 32 bits wide is read as a double.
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

const char* colourSpaceName(uint16_t photometric) {
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE: return "white-is-zero grey";
    case PHOTOMETRIC_MINISBLACK: return "grey";
    case PHOTOMETRIC_RGB: return "RGB";
    case PHOTOMETRIC_PALETTE: return "palette";
    case PHOTOMETRIC_MASK: return "transparency mask";
    case PHOTOMETRIC_SEPARATED: return "CMYK (separated)";
    case PHOTOMETRIC_YCBCR: return "YCbCr";
    case PHOTOMETRIC_CIELAB: return "CIE L*a*b*";
    case PHOTOMETRIC_ICCLAB: return "ICC L*a*b*";
    case PHOTOMETRIC_ITULAB: return "ITU L*a*b*";
    case PHOTOMETRIC_CFA: return "colour filter array (raw Bayer)";
    case PHOTOMETRIC_LOGL: return "LogL";
    case PHOTOMETRIC_LOGLUV: return "LogLuv";
    default: return "unknown";
  }
}

// A colour space other than grey or RGB, through libtiff's RGBA interface: 8-bit RGB,
// which is what the file's colours come to on a screen. Refused when libtiff cannot
// convert it.
bool readTiffAsRgb(TIFF* tif, uint32_t width, uint32_t height, uint16_t photometric, Image& image,
                   Failure& error) {
  char why[1024] = {};
  if (!TIFFRGBAImageOK(tif, why)) {
    error = {Reason::Unsupported, std::string("a TIFF in the ") + colourSpaceName(photometric) +
                                      " colour space, which cannot be converted to RGB (" + why + ")"};
    return false;
  }
  // One packed 32-bit value a pixel; readTiff has passed the size through checkSize before it
  // calls this.
  std::vector<uint32_t> raster(static_cast<std::size_t>(width) * height);
  // Asking for the top-left orientation puts the top row first, so raster[i] and element i of each
  // plane are the same pixel.
  if (!TIFFReadRGBAImageOriented(tif, width, height, raster.data(), ORIENTATION_TOPLEFT, 0)) {
    error = {Reason::CorruptFile, std::string("the ") + colourSpaceName(photometric) +
                                      " TIFF could not be converted to RGB" + tiffErrorNote()};
    return false;
  }
  image = Image{};
  image.format = FileFormat::Tiff;
  image.width = static_cast<std::int32_t>(width);
  image.height = static_cast<std::int32_t>(height);
  image.planes = 3;
  image.pixels.resize(image.planeSize() * 3);
  for (std::size_t i = 0; i < raster.size(); ++i) {
    // Each colour is one byte of the packed value, giving 0 to 255; the alpha byte is dropped.
    image.plane(0)[i] = static_cast<float>(TIFFGetR(raster[i]));
    image.plane(1)[i] = static_cast<float>(TIFFGetG(raster[i]));
    image.plane(2)[i] = static_cast<float>(TIFFGetB(raster[i]));
  }
  char* description = nullptr;
  // The text belongs to libtiff and goes when the file is closed, so it is copied into the image.
  if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description) && description) image.description = description;
  image.warnings.push_back(std::string("a ") + colourSpaceName(photometric) +
                           " TIFF: converted to 8-bit RGB, and deconvolved as three planes");
  return true;
}

// Must run after the image has been reset and filled, since the reset would clear this warning.
void noteOtherPages(TIFF* tif, Image& image) {
  const tdir_t pages = TIFFNumberOfDirectories(tif);
  if (pages > 1)
    image.warnings.push_back("the TIFF holds " + std::to_string(pages) + " pages; only the first is used");
}

}  // namespace

bool readTiff(const std::string& path, Image& image, Failure& error) {
  quietTiff();
  // Without this, an error left by an earlier file on this thread could end up in this one's
  // message.
  lastTiffError[0] = 0;
  TiffCloser tif;
  tif.t = TIFFOpen(path.c_str(), "r");
  if (!tif.t) {
    error = {Reason::CorruptFile, "not a readable TIFF file" + tiffErrorNote()};
    return false;
  }
  // TIFFGetField leaves its target alone when a tag is absent, so a missing width or height
  // reaches checkSize as 0.
  uint32_t width = 0, height = 0;
  uint16_t bits = 1, spp = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  TIFFGetField(tif.t, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif.t, TIFFTAG_IMAGELENGTH, &height);
  // The Defaulted calls fill in the TIFF defaults for absent tags: one bit, one sample, unsigned,
  // interleaved.
  TIFFGetFieldDefaulted(tif.t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif.t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif.t, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif.t, TIFFTAG_PLANARCONFIG, &planar);
  // Asked for without a default, so that absence can be told: three samples are then taken as RGB,
  // any other number as grey.
  const bool photometricGiven = TIFFGetField(tif.t, TIFFTAG_PHOTOMETRIC, &photometric) == 1;
  if (!photometricGiven && spp == 3) photometric = PHOTOMETRIC_RGB;

  // Comes before the buffers below, whose sizes all depend on width and height.
  if (std::string size = checkSize(width, height); !size.empty()) {
    error = {Reason::TooLarge, std::move(size)};
    return false;
  }
  // Only grey and RGB samples are intensities as they stand; a white-is-zero grey is
  // turned over, and any other colour space goes through libtiff's conversion to RGB.
  if (photometric == PHOTOMETRIC_PALETTE) {
    error = {Reason::Unsupported, "a palette TIFF holds colour indices, not intensities"};
    return false;
  }
  // Three grey samples a pixel are three planes of intensities (tifffile writes a
  // three-channel stack so).
  const bool asStored = photometric == PHOTOMETRIC_MINISBLACK ? spp == 1 || spp == 3
                        : photometric == PHOTOMETRIC_MINISWHITE ? spp == 1
                                                                : photometric == PHOTOMETRIC_RGB && spp == 3;
  // CMYK, YCbCr, Lab and the like leave here. Grey or RGB with an unexpected number of samples
  // goes on, to be refused below with a message that names the number.
  if (!asStored && photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_RGB &&
      photometric != PHOTOMETRIC_MINISWHITE) {
    if (!readTiffAsRgb(tif.t, width, height, photometric, image, error)) return false;
    image.storedBitpix = 8;  // what libtiff's conversion makes
    noteOtherPages(tif.t, image);
    return true;
  }
  if (photometric == PHOTOMETRIC_MINISWHITE && format != SAMPLEFORMAT_UINT) {
    error = {Reason::Unsupported,
             "a white-is-zero TIFF of signed or floating-point samples has no defined white to turn over"};
    return false;
  }

  // This set must match the cases of sampleAt. It also turns away 64-bit integers, 16-bit floats
  // and 1-bit samples.
  const bool integer = format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_INT;
  const bool supported = (integer && (bits == 8 || bits == 16 || bits == 32)) ||
                         (format == SAMPLEFORMAT_IEEEFP && (bits == 32 || bits == 64));
  if (!supported) {
    error = {Reason::Unsupported, "unsupported TIFF samples (" + std::to_string(bits) + "-bit " +
                                      (format == SAMPLEFORMAT_IEEEFP ? "float" : integer ? "integer" : "other") +
                                      "); 8, 16 or 32-bit integer and 32 or 64-bit float can be read"};
    return false;
  }
  if (spp != 1 && spp != 3) {
    error = {Reason::Unsupported, planesProblem(spp)};
    return false;
  }
  // Only RGB with one sample or white-is-zero grey with three can get here, hence the two counts
  // in the message.
  if (!asStored) {
    error = {Reason::Unsupported, "a TIFF of " + std::to_string(spp) + " samples a pixel in the " +
                                      colourSpaceName(photometric) + " colour space, which has " +
                                      (photometric == PHOTOMETRIC_RGB ? "3" : "1")};
    return false;
  }

  // A refusal above leaves the caller's image as it was; from here on a failure can leave it
  // partly filled.
  image = Image{};
  image.format = FileFormat::Tiff;
  image.width = static_cast<std::int32_t>(width);
  image.height = static_cast<std::int32_t>(height);
  image.planes = spp;
  if (format == SAMPLEFORMAT_IEEEFP) {
    image.storedBitpix = bits == 64 ? -64 : -32;
  } else if (format == SAMPLEFORMAT_INT) {
    // storedBitpix follows FITS, where 8 means unsigned bytes; signed bytes need 16 to keep values
    // such as -128.
    image.storedBitpix = bits == 8 ? 16 : bits;
  } else {
    // Unsigned 32-bit samples reach 4294967295, beyond a signed 32-bit integer, so they are noted
    // as -64: a double holds each of them exactly. 16-bit samples keep 16 and set the flag.
    image.storedBitpix = bits == 32 ? -64 : bits;
    image.storedUnsigned16 = bits == 16;
  }
  image.pixels.assign(image.planeSize() * spp, 0.0f);
  char* description = nullptr;
  if (TIFFGetField(tif.t, TIFFTAG_IMAGEDESCRIPTION, &description) && description)
    image.description = description;

  // With separate planes a tile or row holds one plane's samples, otherwise all of a pixel's
  // samples side by side. With one sample the two layouts are the same.
  const bool separate = planar == PLANARCONFIG_SEPARATE && spp > 1;
  const int samplesPerChunk = separate ? 1 : spp;
  // What is left to go wrong is the file's own tiles or rows.
  auto fail = [&](const char* what) {
    error = {Reason::CorruptFile, std::string(what) + tiffErrorNote()};
    return false;
  };
  // Copies one row of a tile or strip into the planes. In interleaved RGB, x = 2 and s = 1 read
  // sample 2 * 3 + 1 = 7 and put it in plane 1 at column x0 + 2. For separate planes s is always 0
  // and plane0 picks the plane.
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
    // For a 5000 by 5000 grey image of 16 bits, imageBytes is 50,000,000 and a tile may take up to
    // 200,000,000 bytes; the 64 MiB floor decides for images under 16 MiB.
    if (tileBytes > std::max<std::uint64_t>(1ull << 26, 4 * imageBytes))
      return fail("a TIFF whose tiles are far larger than the image");
    std::vector<unsigned char> tile(static_cast<std::size_t>(tileBytes));
    // A row of a 256-wide tile of interleaved 16-bit RGB takes 256 * 3 * 16 / 8 = 1536 bytes.
    const std::size_t rowBytes = static_cast<std::size_t>(tileWidth) * samplesPerChunk * bits / 8;
    // store steps through the tile by rowBytes, not by libtiff's own size, so the buffer must hold
    // tileHeight such rows or it would read past the end.
    if (tile.size() < rowBytes * tileHeight) return fail("a TIFF with inconsistent tiles");
    // Separate planes need one pass over the tiles for each sample; interleaved ones need a single
    // pass, with s = 0.
    for (int s = 0; s < (separate ? spp : 1); ++s)
      for (uint32_t ty = 0; ty < height; ty += tileHeight)
        for (uint32_t tx = 0; tx < width; tx += tileWidth) {
          if (TIFFReadTile(tif.t, tile.data(), tx, ty, 0, static_cast<uint16_t>(s)) < 0)
            return fail("the TIFF file is truncated or damaged");
          // Tiles at the right and bottom edges overhang the image and are cut to it: at a width
          // of 300 with 256-wide tiles, the second tile gives 44 columns.
          for (uint32_t y = 0; y < tileHeight && ty + y < height; ++y)
            store(tile.data() + rowBytes * y, tileWidth, tx, ty + y,
                  std::min(tileWidth, width - tx), s);
        }
  } else {
    std::vector<unsigned char> row(static_cast<std::size_t>(TIFFScanlineSize(tif.t)));
    // The same guard as for tiles: store reads width pixels from the row, whatever size libtiff
    // gave.
    if (row.size() < static_cast<std::size_t>(width) * samplesPerChunk * bits / 8)
      return fail("a TIFF with inconsistent rows");
    // Rows are asked for in ascending order within a plane, because compressed strips are decoded
    // in sequence and many codecs cannot jump about in them.
    for (int s = 0; s < (separate ? spp : 1); ++s)
      for (uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(tif.t, row.data(), y, static_cast<uint16_t>(s)) < 0)
          return fail("the TIFF file is truncated or damaged");
        store(row.data(), width, 0, y, width, s);
      }
  }
  if (photometric == PHOTOMETRIC_MINISWHITE) {
    // The samples are known to be unsigned here, so the largest value depends on bits alone: for 8
    // bits it is 255, and a stored 200 becomes 55. The 64-bit constant keeps the shift defined for
    // 32 bits.
    const float white = static_cast<float>((1ull << bits) - 1);  // the largest sample value
    for (float& v : image.pixels) v = white - v;
    image.warnings.push_back("a white-is-zero TIFF: its samples are turned over so that bright is high");
  }
  noteOtherPages(tif.t, image);
  return true;
}

// A failure returns false with error set, but this function does not remove what it has already
// put at path.
bool writeTiff(const std::string& path, const Image& image, const std::vector<std::string>& history,
               std::string& error, const PixelStorage& storage) {
  quietTiff();
  lastTiffError[0] = 0;
  const int fd = createReserved(path);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  // The descriptor passes to libtiff only if this succeeds: TIFFClose then closes it, while on
  // failure it has to be closed here.
  TIFF* tif = TIFFFdOpen(fd, path.c_str(), "w");
  if (!tif) {
    close(fd);
    error = "cannot start a TIFF file" + tiffErrorNote();
    return false;
  }
  const uint32_t width = static_cast<uint32_t>(image.width);
  const uint32_t height = static_cast<uint32_t>(image.height);
  const uint16_t spp = static_cast<uint16_t>(image.planes);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  // A negative bitpix means floating point, as in FITS, so -32 gives 32 bits and the sign only
  // picks the sample format.
  const int bits = storage.bitpix < 0 ? -storage.bitpix : storage.bitpix;
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, storage.isInteger() ? SAMPLEFORMAT_UINT : SAMPLEFORMAT_IEEEFP);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  // libtiff works the default strip size out from the length of a row, so width, samples and bits
  // must be set before this.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  // Integer samples: every plane rounded and clipped at once, so the count is the image's.
  IntegerConversion what;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint16_t> shorts;
  // The conversion runs before the description is put together, because describeStorage is given
  // what it recorded in what. The results are indexed like image.pixels; for float output both
  // vectors stay empty.
  if (bits == 8) bytes = toIntegers<std::uint8_t>(image.pixels, {0, 255}, 0, false, what);
  if (bits == 16) shorts = toIntegers<std::uint16_t>(image.pixels, {0, 65535}, 0, false, what);
  // The description is the tool's own: the input's may be another program's structured
  // metadata (tifffile's JSON shape, ImageJ's settings), which would describe a file
  // this one is not, or no longer parse with lines added.
  std::string description;
  for (const std::string& line : history) description += line + "\n";
  // Plain 32-bit float output gets no storage line.
  if (storage.bitpix != -32) description += describeStorage(storage, what, false) + "\n";
  if (!description.empty()) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
  TIFFSetField(tif, TIFFTAG_SOFTWARE, "deconvolve");

  bool ok = true;
  const std::size_t bytesPerSample = static_cast<std::size_t>(bits / 8);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * spp * bytesPerSample);
  for (uint32_t y = 0; y < height && ok; ++y) {
    for (uint32_t x = 0; x < width; ++x)
      for (uint16_t s = 0; s < spp; ++s) {
        // The planes lie one after another: in an image 100 wide and 50 high, plane 2 at x = 3, y
        // = 1 is at 2 * 5000 + 3 + 100 = 10103. As 16-bit RGB it goes to byte (3 * 3 + 2) * 2 = 22
        // of the row.
        const std::size_t at = s * image.planeSize() + x + static_cast<std::size_t>(y) * width;
        unsigned char* out = row.data() + (static_cast<std::size_t>(x) * spp + s) * bytesPerSample;
        if (bits == 8) {
          *out = bytes[at];
        } else if (bits == 16) {
          std::memcpy(out, &shorts[at], 2);
        } else if (bits == 64) {
          // Widened to a double first, since eight bytes are copied and the pixel itself has only
          // four.
          const double v = image.pixels[at];
          std::memcpy(out, &v, 8);
        } else {
          std::memcpy(out, &image.pixels[at], 4);
        }
      }
    ok = TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
  }
  // TIFFClose returns nothing, so flushing first is what lets a failed last write, as on a full
  // disk, turn into an error.
  ok = ok && TIFFFlush(tif) == 1;
  // Runs after failures too, so the descriptor is released either way; the error text is in
  // lastTiffError and outlives the handle.
  TIFFClose(tif);
  if (!ok) {
    error = "cannot write the TIFF file" + tiffErrorNote();
    return false;
  }
  return true;
}

}  // namespace cli
