// What a front end asks of the run of one input, in the tool's own terms: the command
// line builds it from its options, the Python package from its keywords, and neither
// sees the other's type. The per-input run (run_input.h) takes it as it is.
#pragma once

#include <optional>
#include <string>

#include "tool/job/image.h"
#include "tool/job/job.h"
#include "tool/output/pixel_storage.h"

namespace cli {

struct RunRequest : RunChoices {
  // How the result is stored: bits per pixel as FITS counts them (8, 16, 32, -32, -64),
  // 16 unsigned, or each result in its input's own type (bitpixSame); compression and
  // its quantisation (a FITS name ending in .fz asks for compression too).
  int bitpix = -32;
  bool unsigned16 = false;
  bool bitpixSame = false;
  std::optional<Compression> compression;
  std::optional<float> quantize;
  std::string hdu;             // the FITS HDU to read: a number, an EXTNAME, "all", or "" for the first image
  bool ignoreChecksums = false;  // read an HDU whose CHECKSUM/DATASUM do not verify, with a warning
  bool force = false;          // replace outputs that exist
  bool skipExisting = false;   // pass over an input whose output exists
  bool estimate = false;       // print the estimate (no outputs) and stop
  bool json = false;           // ... as JSON
};

// How the result written to outputName is stored. With bitpixSame, `input` (an input's
// image, or a result made from one) gives the type; without it that type is not known
// yet and the storage is the float default.
PixelStorage storageFor(const RunRequest& request, const std::string& outputName, const Image* input = nullptr);

// What the storage choices (bitpix, compression, quantisation, every HDU) cannot do for
// a result written to `result`, in the request's words; "" when they can. Every front
// end asks it of each output before anything runs.
std::string outputChoicesProblem(const RunRequest& request, const std::string& result);

}  // namespace cli
