// The command line of deconvolve.
#pragma once

#include <optional>
#include <string>

#include "cli/plugin_run.h"

namespace cli {

struct Options {
  std::string input, output;
  DialogFields fields;         // what to type into the dialog
  bool estimate = false;       // print the estimate and stop
  bool json = false;           // ... as JSON
  bool eachPlane = false;      // colour: estimate every plane on its own
  bool keepBlanks = false;     // hand blank (non-finite) pixels to the plug-in as they are
  std::string psfFile;         // the "PSFs" window, as FITS, TIFF or PNG
  std::string previewPrefix;   // PNGs of input, result and PSF map
  std::optional<int> threads;  // DECONV_THREADS for the plug-in
  std::string hdu;             // FITS HDU to read
  std::string pluginPath;
  std::string makeSample;      // write the synthetic star field and stop
  bool force = false;
  bool quiet = false;
};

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
