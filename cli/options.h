// The command line of deconvolve.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tool/job/job.h"
#include "tool/output/pixel_storage.h"
#include "tool/job/plugin_run.h"
#include "tool/run/run_request.h"

namespace cli {

// The command line's own choices, beside the run request that every input's run takes
// (tool/run/run_request.h: the PSF fields and the run's choices, storage, HDU, force,
// --skip-existing, --estimate).
struct Options : RunRequest {
  // INPUT OUTPUT: one job, inputs holds INPUT and output OUTPUT. INPUT... --output-dir DIR
  // (or --estimate INPUT...): one job per input, output empty.
  std::vector<std::string> inputs;
  std::string output;
  std::string outputDir;       // where a batch's outputs go
  std::string suffix;          // added to each input's stem for its output's name
  std::string format;          // a batch's output extension ("fits", "tif", "fits.fz"); "" keeps the input's
  std::string reportJson;      // --report FILE.json: the run report
  std::string reportPrefix;    // --report PREFIX: pictures of the PSF estimate (PREFIX-STEM in a batch)
  std::string progress;        // --progress: "bar", "lines", "json", or "" to choose by the stream
  std::string psfFile;         // the "PSFs" window, as FITS, TIFF or PNG
  std::string previewPrefix;   // PNGs of input, result and PSF map
  std::optional<int> threads;  // DECONV_THREADS for the plug-in
  std::string pluginPath;
  std::string makeSample;      // write the synthetic star field and stop
  bool quiet = false;
};

// Parses argv. Returns -1 when the job should run, otherwise the exit status to leave
// with at once: 0 after --help or --version, 2 after a usage error (already reported
// on stderr).
int parseOptions(int argc, char** argv, Options& options);

// A whole number of decimal digits only (no sign, no 0x; leading zeros are digits) from
// 0 to max.
bool parseDecimal(const std::string& text, long long max, long long& value);


}  // namespace cli
