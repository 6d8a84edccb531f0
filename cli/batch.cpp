#include "cli/batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <strings.h>

#include "tool/input/file_format.h"
#include "tool/job/plugin_path.h"
#include "tool/job/plugin_run.h"
#include "tool/output/file_identity.h"
#include "tool/output/job_outputs.h"
#include "tool/output/output_files.h"
#include "tool/report/json_out.h"
#include "tool/report/progress.h"
#include "tool/run/batch_names.h"
#include "tool/run/run_input.h"
#include "tool/job/version.h"


namespace cli {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Rounded to whole milliseconds, to keep the report short: 1.23456 s becomes 1234.56, then 1235,
// then 1.235.
double secondsSince(Clock::time_point start) {
  return std::round(std::chrono::duration<double>(Clock::now() - start).count() * 1000.0) / 1000.0;
}

// The run's progress, whose line in place is cleared before anything else is said.
BatchProgress* shownProgress = nullptr;

void tell(const std::string& file, const std::string& message) { tell(shownProgress, file, message); }


// The plug-in is loaded once and serves every job.
struct Plugin {
  std::unique_ptr<PluginRunner> runner;
  // Both are set by get() and read by run() for its message when get() returns null.
  std::string error, library;
  // Set before the first attempt, so that a failure is remembered too: later jobs get null and the
  // same error without another search.
  bool tried = false;

  PluginRunner* get(const Options& o, const std::string& builtIn, std::string& file, Failure& failure) {
    if (!tried) {
      tried = true;
      // The plug-in reads its thread count at first use.
      if (o.threads) setenv("DECONV_THREADS", std::to_string(*o.threads).c_str(), 1);
      library = findPlugin(o.pluginPath, builtIn);
      if (library.empty()) {
        library = "libdeconvolution.so";
        error = "cannot find the plug-in (give --plugin FILE or set DECONVOLVE_PLUGIN)";
      } else {
        runner = std::make_unique<PluginRunner>();
        if (!runner->load(library, error)) runner.reset();
      }
    }
    if (!runner) {
      file = library;
      failure = {Reason::NoPlugin, error};
    }
    return runner.get();
  }
};

}  // namespace

std::string batchOutputName(const Options& o, const std::string& input) {
  return batchOutputName(input, o.outputDir, o.suffix, o.format);
}

int runInputs(const Options& o, const std::string& builtInPlugin) {
  std::vector<InputPlan> jobs;
  for (const std::string& input : o.inputs) {
    InputPlan p;
    p.input = input;
    if (!o.estimate) {
      p.outputs.result = o.output.empty() ? batchOutputName(o, input) : o.output;
      p.outputs.psf = o.psfFile;
      p.outputs.previewPrefix = o.previewPrefix;
    }
    jobs.push_back(p);
  }

  // Before anything runs: no two jobs or outputs are one file, no output is an input,
  // and every output can hold what is asked of it.
  auto usage = [](const std::string& message) {
    std::fprintf(stderr, "deconvolve: %s\nRun with --help for more information.\n", printableName(message).c_str());
    return kUsage;
  };
  if (!o.outputDir.empty()) {
    struct stat st;
    if (stat(o.outputDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return usage("--output-dir " + o.outputDir + ": no such directory");
  }
  for (InputPlan& p : jobs)
    if (!o.reportPrefix.empty()) p.picturePrefix = picturePrefixFor(o.reportPrefix, p.input, jobs.size());
  if (jobs.size() > 1 && !o.estimate && (!o.psfFile.empty() || !o.previewPrefix.empty()))
    return usage(std::string(o.psfFile.empty() ? "--preview" : "--psf") +
                 " writes the files of one input, and this batch has " + std::to_string(jobs.size()) +
                 "; give each input a run of its own for them");
  std::vector<std::string> inputNames, names;
  for (const InputPlan& p : jobs) {
    inputNames.push_back(p.input);
    if (!o.estimate)
      for (const std::string& name : p.outputs.names()) names.push_back(name);
  }
  if (!o.reportJson.empty()) names.push_back(o.reportJson);
  for (const InputPlan& p : jobs)
    if (!p.picturePrefix.empty())
      for (const std::string& name : picturesOf(p.picturePrefix, o.estimate)) names.push_back(name);
  if (const std::string problem = batchNamesProblem(inputNames, names); !problem.empty()) return usage(problem);
  for (const InputPlan& p : jobs) {
    if (o.estimate) break;
    if (const std::string problem = outputChoicesProblem(o, p.outputs.result); !problem.empty()) return usage(problem);
  }
  // An output refused before the run: 3 where it exists, else 1.
  auto refuse = [&o](const std::string& name, const Failure& problem) {
    tell(name, withHint(problem, o.words).message);
    return problem.reason == Reason::Exists ? kExists : kFailed;
  };
  if (!o.reportJson.empty()) {
    const Failure problem = checkOutputPath(o.reportJson, o.force || o.skipExisting);
    if (problem.reason != Reason::None) return refuse(o.reportJson, problem);
  }

  // The pictures are checked before the run, like every other output.
  for (const InputPlan& p : jobs)
    if (!p.picturePrefix.empty()) {
      for (const std::string& name : picturesOf(p.picturePrefix, o.estimate)) {
        const Failure problem = checkOutputPath(name, o.force);
        if (problem.reason != Reason::None) return refuse(name, problem);
      }
    }

  Plugin plugin;
  // --estimate prints its report on stdout; its progress is told only when asked for.
  const bool quiet = o.quiet || (o.estimate && o.progress.empty());
  BatchProgress progress(stderr, progressStyleFor(quiet, o.progress, isatty(STDERR_FILENO)),
                         static_cast<int>(jobs.size()));
  shownProgress = &progress;
  InputRunner runner(
      o, [&](std::string& file, Failure& failure) { return plugin.get(o, builtInPlugin, file, failure); },
      &progress);
  const Clock::time_point batchStart = Clock::now();
  Json records = Json::array();
  // The report is there from the start and replaced whole after every job, the inputs
  // not yet done marked "pending": a batch ended by a signal leaves the record of what
  // it did. Only the last one says the batch ended ("complete") and with what status.
  // Each writing holds every record, so its cost grows with the batch (2000 inputs that
  // fail at once: 4 s alone, 51 s rewriting the report after each): after a job it is
  // written again only once ten times what the last writing took has passed since, which
  // keeps it to about a tenth of the batch's time.
  bool reportFailed = false;
  Clock::time_point lastWritten = Clock::now();
  double lastCost = 0;
  const auto writeReport = [&](std::optional<int> status) {
    if (o.reportJson.empty() || reportFailed) return;
    const Clock::time_point start = Clock::now();
    Json all = records;
    for (std::size_t i = records.size(); i < jobs.size(); ++i) {
      Json pending = Json::object();
      putFileName(pending, "input", jobs[i].input);
      pending["hdu"] = nullptr;
      pending["output"] = nullptr;
      if (!o.estimate) putFileName(pending, "output", jobs[i].outputs.result);
      pending["status"] = "pending";
      pending["reason"] = nullptr;
      pending["message"] = "not run yet";
      all.push_back(pending);
    }
    Json report = {{"schema_version", kReportSchemaVersion},
                   {"tool", "deconvolve"},
                   {"version", DECONV_VERSION},
                   {"complete", status.has_value()},
                   {"exit_status", status ? Json(*status) : Json(nullptr)},
                   {"records", all}};
    PendingFiles pending;
    const std::string tmp = pending.reserve(o.reportJson);
    std::string badName;
    Failure error{Reason::WriteFailed, ""};
    if (!writeJsonFile(tmp, report, error.message) || !pending.commit(true, badName, error)) {
      tell(o.reportJson, error.message);
      reportFailed = true;
    }
    lastWritten = Clock::now();
    lastCost = std::chrono::duration<double>(lastWritten - start).count();
  };
  writeReport(std::nullopt);
  bool failed = false, refused = false, usageFailure = false;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const InputPlan& job = jobs[i];
    Json record = Json::object();
    progress.inputStarted(static_cast<int>(i), job.input);
    const Outcome outcome = runner.run(job, record);
    progress.inputEnded(outcome == Outcome::Ok && !o.estimate ? job.outputs.result : "", outcomeName(outcome),
                        record.value("message", ""), record["timings"].value("total_s", 0.0));
    records.push_back(record);
    failed = failed || outcome == Outcome::Failed || outcome == Outcome::Usage;
    usageFailure = usageFailure || outcome == Outcome::Usage;
    refused = refused || outcome == Outcome::Exists;
    if (i + 1 < jobs.size() && std::chrono::duration<double>(Clock::now() - lastWritten).count() >= 10 * lastCost)
      writeReport(std::nullopt);
  }
  progress.finished(secondsSince(batchStart));
  shownProgress = nullptr;
  // A single job the settings could not make is a usage error, as it always was.
  int status = failed ? (jobs.size() == 1 && usageFailure ? kUsage : kFailed) : refused ? kExists : kSucceeded;

  writeReport(status);
  if (reportFailed) status = kFailed;
  return status;
}

}  // namespace cli
