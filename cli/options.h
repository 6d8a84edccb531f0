// The command line of deconvolve.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tool/job/job.h"
#include "tool/output/pixel_storage.h"
#include "tool/job/plugin_run.h"

namespace cli {

struct Options {
  // INPUT OUTPUT: one job, inputs holds INPUT and output OUTPUT. INPUT... --output-dir DIR
  // (or --estimate INPUT...): one job per input, output empty.
  std::vector<std::string> inputs;
  std::string output;
  std::string outputDir;       // where a batch's outputs go
  std::string suffix;          // added to each input's stem for its output's name
  std::string format;          // a batch's output extension ("fits", "tif", "fits.fz"); "" keeps the input's
  bool skipExisting = false;   // pass over inputs whose output exists
  std::string reportJson;      // --report FILE.json: the run report
  std::string reportPrefix;    // --report PREFIX: pictures of the PSF estimate
  // How the result is stored: --bitpix, --compress, --quantize. A name ending in .fz
  // asks for compression too.
  int bitpix = -32;
  bool unsigned16 = false;
  bool bitpixSame = false;     // --bitpix same: each result stored as its input was
  std::optional<Compression> compression;
  std::optional<float> quantize;
  DialogFields fields;         // what to type into the dialog
  std::string progress;        // --progress: "bar", "lines", "json", or "" to choose by the stream
  bool estimate = false;       // print the estimate and stop
  bool json = false;           // ... as JSON
  bool eachPlane = false;      // colour: estimate every plane on its own
  bool keepBlanks = false;     // hand blank (non-finite) pixels to the plug-in as they are
  bool ignoreChecksums = false;  // read an HDU whose CHECKSUM/DATASUM do not verify, with a warning
  std::string psfFile;         // the "PSFs" window, as FITS, TIFF or PNG
  std::string previewPrefix;   // PNGs of input, result and PSF map
  std::optional<int> threads;  // DECONV_THREADS for the plug-in
  std::string hdu;             // FITS HDU to read
  std::string pluginPath;
  std::string makeSample;      // write the synthetic star field and stop
  bool force = false;
  bool quiet = false;
  PsfSource psfFrom = PsfSource::Fit;  // where the empty PSF fields come from
  std::optional<double> saturation;    // the detector's clip level, over the header's SATURATE
  std::optional<int> scaleExponent;    // --scale 2^k; chosen from the data when empty
  RestoreChoice restoration;           // --method, --target, and -n for --method rl
};

// How the result written to outputName is stored.
// With --bitpix same, `input` (an input's image, or a result made from one) gives the
// type; without it that type is not known yet and the storage is the float default.
PixelStorage storageFor(const Options& options, const std::string& outputName, const Image* input = nullptr);

// Parses argv. Returns -1 when the job should run, otherwise the exit status to leave
// with at once: 0 after --help or --version, 2 after a usage error (already reported
// on stderr).
int parseOptions(int argc, char** argv, Options& options);

// A whole number of decimal digits only (no sign, no 0x; leading zeros are digits) from
// 0 to max.
bool parseDecimal(const std::string& text, long long max, long long& value);

// A radius text the dialog reads as the number the user meant: a plain decimal number,
// optionally with a sign and an exponent, short enough for the field's 19 characters.
bool isDecimalNumber(const std::string& text);

}  // namespace cli
