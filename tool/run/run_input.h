// One input run as the tool runs it, for every front end: read (in a child process), the
// job, the outputs written together, and the input's record of the run report. The
// command line runs its inputs through it one after another; the Python package runs one
// a task. What spans several inputs (two jobs or outputs that are one file, an output
// that is an input, the exit status, the report file) is the front end's.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "tool/job/failure.h"
#include "tool/job/plugin_run.h"
#include "tool/output/job_outputs.h"
#include "tool/report/progress.h"
#include "tool/run/run_request.h"

namespace cli {

// How an input's run ended: its record's status.
enum class Outcome { Ok, Skipped, Exists, Failed, Usage };
const char* outcomeName(Outcome outcome);  // "ok", "skipped", "exists", "failed", "usage"

// One input and what its run writes.
struct InputPlan {
  std::string input;
  JobOutputs outputs;          // ignored for an estimate
  std::string picturePrefix;   // pictures of the PSF estimate, PREFIX-stars.png and -widths.png; "" for none
};

class InputRunner {
 public:
  // The plug-in, loaded on the first run that needs it: null where it cannot be, with
  // the failure and the library it concerns.
  using PluginSource = std::function<PluginRunner*(std::string& library, Failure& failure)>;

  // request and the progress must outlive the runner. Problems and warnings are told on
  // stderr as "deconvolve: FILE: MESSAGE", after progress clears its line.
  InputRunner(const RunRequest& request, PluginSource plugin, BatchProgress* progress = nullptr);

  // Runs the plan's input and fills its record: input, hdu, output, status, reason,
  // message, warnings, timings and what the run found. Nothing throws for the input's
  // own faults.
  Outcome run(const InputPlan& plan, nlohmann::json& record);

 private:
  class Run;  // one input's run, step by step
  Outcome runSteps(const InputPlan& plan, nlohmann::json& record);
  Outcome fail(nlohmann::json& record, const std::string& file, const Failure& failure);
  // With skipExisting, a result another run (an overlapping batch) wrote while this one
  // ran is work done, as it would have been at the start.
  bool appearedMeanwhile(const Failure& failure, const std::string& file, const InputPlan& plan) const;
  Outcome skipped(nlohmann::json& record, const std::string& message);
  void warn(nlohmann::json& record, const std::string& file, const Warning& warning);

  const RunRequest& request_;
  PluginSource plugin_;
  BatchProgress quiet_;
  BatchProgress* progress_;
  std::string currentInput_;
};

// Says something about file on stderr, after the progress line is cleared.
void tell(BatchProgress* progress, const std::string& file, const std::string& message);

}  // namespace cli
