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
    if (o.compression)
      s.compression = *o.compression;
    else if (isCompressedFitsName(outputName))
      s.compression = s.isInteger() || o.quantize ? Compression::Rice : Compression::Gzip;
    if (s.compression != Compression::None && !s.isInteger()) s.quantize = o.quantize;
  }
  return s;
}

}  // namespace cli
