/*
 * Resolves a request and an output name into concrete pixel storage, and words the refusal when
 * the two conflict. The check resolves storage through the same function but passes no image, so
 * it needs no pixels read.
 */
#include "tool/run/run_request.h"

#include "tool/input/file_format.h"

namespace cli {

PixelStorage storageFor(const RunRequest& o, const std::string& outputName, const Image* input) {
  PixelStorage s;
  const bool tiff = formatFromName(outputName) == FileFormat::Tiff;
  s.bitpix = o.bitpix;
  s.unsigned16 = o.unsigned16;
  if (o.bitpixSame && input) {
    s.bitpix = input->storedBitpix;
    s.unsigned16 = input->storedUnsigned16;
    if (tiff && s.bitpix == 32) s.bitpix = -32;  // TIFF holds no 32-bit integers of ours; floats keep every value
  } else if (o.bitpixSame) {
    s.bitpix = -32;
  }
  s.unsigned16 = s.unsigned16 || (s.bitpix == 16 && tiff);
  if (formatFromName(outputName) == FileFormat::Fits) {
    // An explicit compression wins over the name. Otherwise a compressed name at bitpix -32 gets
    // Gzip, or Rice once quantize is set.
    if (o.compression)
      s.compression = *o.compression;
    else if (isCompressedFitsName(outputName))
      s.compression = s.isInteger() || o.quantize ? Compression::Rice : Compression::Gzip;
    if (s.compression != Compression::None && !s.isInteger()) s.quantize = o.quantize;
  }
  return s;
}

std::string outputChoicesProblem(const RunRequest& o, const std::string& result) {
  const Wording& w = o.words;
  const FileFormat f = formatFromName(result);
  // With bitpixSame this gives -32, so the bitpix == 32 test cannot refuse a TIFF here; storageFor
  // converts such inputs once the image is known.
  const PixelStorage s = storageFor(o, result);
  if (f == FileFormat::Tiff && (o.compression || s.bitpix == 32))
    return result + ": TIFF outputs take " + w.bitpix + " 8, 16, -32 or -64 and no " + w.compress;
  if (o.hdu == "all" && f != FileFormat::Fits) return result + ": " + w.hduAll + " writes every HDU into a FITS output";
  // Only an explicit Rice gets here, since the name-based choice gives unquantised floats Gzip.
  if (s.compression == Compression::Rice && !s.isInteger() && !s.quantize)
    return result + ": Rice compresses integers; float pixels take " + w.compress + " gzip, " + w.quantize +
           " Q or an integer " + w.bitpix;
  if (o.quantize && s.compression == Compression::None)
    return result + ": " + w.quantize + " applies to compressed FITS outputs (" + w.compress +
           ", or a name ending in .fz)";
  return "";
}

}  // namespace cli
