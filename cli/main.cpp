// deconvolve: the plug-in for scripts and pipelines. The tool is the plug-in's host and
// the user of its dialog; everything the image goes through happens in the plug-in.
// This file is the tool's front end: it reads, runs the job, prints and writes.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <string>

#include "cli/file_format.h"
#include "cli/fits_file.h"
#include "cli/estimate_report.h"
#include "cli/job.h"
#include "cli/job_outputs.h"
#include "cli/options.h"
#include "cli/output_files.h"
#include "cli/plugin_path.h"
#include "cli/plugin_run.h"
#include "cli/progress.h"
#include "cli/read_image.h"
#include "cli/sample_image.h"
#include "cli/tiff_file.h"

#ifndef DECONV_DEFAULT_PLUGIN
#define DECONV_DEFAULT_PLUGIN ""
#endif

namespace {

using namespace cli;

int fail(const std::string& file, const std::string& problem) {
  std::fprintf(stderr, "deconvolve: %s: %s\n", file.c_str(), problem.c_str());
  return 1;
}

std::string baseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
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

int run(const Options& o) {
  if (!o.output.empty() && sameFile(o.input, o.output))
    return std::fprintf(stderr, "deconvolve: %s: OUTPUT is the input file, which is never modified\n",
                        o.output.c_str()),
           2;
  JobOutputs outputs;
  outputs.result = o.output;
  outputs.psf = o.psfFile;
  outputs.previewPrefix = o.previewPrefix;
  std::string badName;
  if (!o.estimate) {
    const std::string clash = findClashes(o.input, outputs, badName);
    if (!clash.empty()) return fail(badName, clash), 2;
  }

  Image image;
  std::string error;
  if (!readImage(o.input, o.hdu, image, error)) return fail(o.input, error);

  // Check every output before the long run, not after it.
  if (!o.estimate) {
    const std::string problem = checkOutputs(o.input, outputs, o.force, badName);
    if (!problem.empty()) return fail(badName, problem);
  }

  // The plug-in reads its thread count at first use.
  if (o.threads) setenv("DECONV_THREADS", std::to_string(*o.threads).c_str(), 1);
  const std::string library = findPlugin(o.pluginPath, DECONV_DEFAULT_PLUGIN);
  if (library.empty())
    return fail("libdeconvolution.so", "cannot find the plug-in (give --plugin FILE or set DECONVOLVE_PLUGIN)");
  PluginRunner runner;
  if (!runner.load(library, error)) return fail(library, error);

  Progress progress(stderr, !o.quiet && !o.estimate && isatty(STDERR_FILENO), image.planes);
  JobSettings settings;
  settings.fields = o.fields;
  settings.eachPlane = o.eachPlane;
  settings.keepBlanks = o.keepBlanks;
  settings.wantPsf = outputs.wantPsf();
  settings.estimateOnly = o.estimate;
  settings.inputName = baseName(o.input);
  settings.onPlaneStart = [&](int plane) { progress.startPlane(plane); };
  settings.onTitle = [&](const std::string& title) { progress.onTitle(title); };
  const JobResult job = runJob(image, settings, runner);
  progress.finish();
  for (const std::string& warning : job.warnings)
    std::fprintf(stderr, "deconvolve: %s: %s\n", o.input.c_str(), warning.c_str());
  if (!job.ok()) {
    std::fprintf(stderr, "deconvolve: %s: %s\n", o.input.c_str(), job.error.c_str());
    return job.failure == JobResult::Failure::Usage ? 2 : 1;
  }

  if (o.estimate) {
    const std::string report = estimateReport(o.input, image, job.planes, o.json);
    std::fwrite(report.data(), 1, report.size(), stdout);
    return 0;
  }

  if (!writeOutputs(image, job, outputs, o.force, badName, error)) return fail(badName, error);
  return 0;
}

// What went to standard output (--help, --version, --estimate) counts only if it
// arrived: a full disk or a closed pipe is a failure like any other.
int checkStandardOutput(int status) {
  errno = 0;
  std::cout.flush();
  const bool flushed = std::fflush(stdout) == 0 && !std::ferror(stdout) && std::cout.good();
  const int flushErrno = errno;
  const bool closed = std::fclose(stdout) == 0;
  if (flushed && closed) return status;
  std::fprintf(stderr, "deconvolve: standard output: cannot write%s%s\n", flushErrno || !closed ? ": " : "",
               flushErrno ? std::strerror(flushErrno) : !closed ? std::strerror(errno) : "");
  return status == 0 ? 1 : status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int status = parseOptions(argc, argv, options);
  try {
    if (status < 0) status = options.makeSample.empty() ? run(options) : makeSample(options);
  } catch (const std::bad_alloc&) {
    // Each stage says so itself and names its file; this is what lies between them.
    status = fail(options.makeSample.empty() ? options.input : options.makeSample,
                  "memory ran short: not enough memory to go on");
  }
  return checkStandardOutput(status);
}
