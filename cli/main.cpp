// deconvolve: the plug-in for scripts and pipelines. The tool is the plug-in's host and
// the user of its dialog; everything the image goes through happens in the plug-in.
// This file is the tool's front end: it reads, runs the job, prints and writes.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <string>

#include "cli/batch.h"
#include "tool/report/progress.h"
#include "tool/input/file_format.h"
#include "tool/input/fits_file.h"
#include "cli/options.h"
#include "tool/output/output_files.h"
#include "cli/sample_image.h"
#include "tool/input/tiff_file.h"
#include "platform/large_pages.h"

#ifndef DECONV_PLUGIN_DIRS
#define DECONV_PLUGIN_DIRS "../lib"
#endif

namespace {

using namespace cli;

int fail(const std::string& file, const std::string& problem) {
  std::fprintf(stderr, "deconvolve: %s: %s\n", printableName(file).c_str(), printableName(problem).c_str());
  return 1;
}

int makeSample(const Options& o) {
  const Failure problem = checkOutputPath(o.makeSample, o.force);
  if (problem.reason != Reason::None) return fail(o.makeSample, withHint(problem, o.words).message);
  const Image sample = sampleImage();
  PendingFiles pending;
  const std::string tmp = pending.reserve(o.makeSample);
  std::string error, failed;
  const bool ok = formatFromName(o.makeSample) == FileFormat::Fits ? writeFits(tmp, sample, sampleHistory(), error)
                                                                   : writeTiff(tmp, sample, sampleHistory(), error);
  if (!ok) return fail(o.makeSample, error);
  Failure commitError;
  if (!pending.commit(o.force, failed, commitError)) return fail(failed, withHint(commitError, o.words).message);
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
  // The tool's own large buffers are backed by as many threads as the plug-in uses: by
  // default the plug-in's count, every processor the process may run on.
  cpu_set_t allowed;
  const int usable = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  largeBufferThreads() = options.threads ? *options.threads : (usable > 0 ? usable : 1);
  try {
    if (status < 0) status = options.makeSample.empty() ? runInputs(options, DECONV_PLUGIN_DIRS) : makeSample(options);
  } catch (const std::bad_alloc&) {
    // Each job says so itself and names its file; this is what lies between them.
    status = fail(!options.makeSample.empty() ? options.makeSample
                  : options.inputs.size() == 1 ? options.inputs[0] : std::string("deconvolve"),
                  "memory ran short: not enough memory to go on");
  }
  return checkStandardOutput(status);
}
