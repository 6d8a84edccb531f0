// deconvolve: the plug-in for scripts and pipelines. The tool is the plug-in's host and
// the user of its dialog; everything the image goes through happens in the plug-in.
// This file is the tool's front end: it reads, runs the job, prints and writes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/batch.h"
#include "cli/file_format.h"
#include "cli/fits_file.h"
#include "cli/options.h"
#include "cli/output_files.h"
#include "cli/sample_image.h"
#include "cli/tiff_file.h"

#ifndef DECONV_PLUGIN_DIRS
#define DECONV_PLUGIN_DIRS "../lib"
#endif

namespace {

using namespace cli;

int fail(const std::string& file, const std::string& problem) {
  std::fprintf(stderr, "deconvolve: %s: %s\n", file.c_str(), problem.c_str());
  return 1;
}

int makeSample(const Options& o) {
  const std::string problem = checkOutputPath(o.makeSample, o.force);
  if (!problem.empty()) return fail(o.makeSample, problem);
  const Image sample = sampleImage();
  PendingFiles pending;
  const std::string tmp = pending.reserve(o.makeSample);
  std::string error, failed;
  const bool ok = formatFromName(o.makeSample) == FileFormat::Fits ? writeFits(tmp, sample, sampleHistory(), error)
                                                                   : writeTiff(tmp, sample, sampleHistory(), error);
  if (!ok) return fail(o.makeSample, error);
  if (!pending.commit(o.force, failed, error)) return fail(failed, error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int status = parseOptions(argc, argv, options);
  if (status >= 0) return status;
  if (!options.makeSample.empty()) return makeSample(options);
  return runInputs(options, DECONV_PLUGIN_DIRS);
}
