// The tool's run over its inputs: one job per input (per image HDU with --hdu all),
// each read, run and written on its own, so that one broken input does not stop the
// others; then the exit status that tells a pipeline what happened, and the run report.
#pragma once

#include <string>
#include <vector>

#include "tool/job/job.h"
#include "tool/output/job_outputs.h"
#include "cli/options.h"
#include "tool/job/plugin_run.h"

namespace cli {

// The exit statuses (2, a usage error, is also parseOptions'). kExists: nothing failed,
// but outputs that exist were refused.
constexpr int kSucceeded = 0, kFailed = 1, kUsage = 2, kExists = 3;

// Runs every job of options and returns the exit status. pluginDirs: where to look for
// the plug-in, relative to the tool (see findPlugin).
int runInputs(const Options& options, const std::string& pluginDirs);

// One input as runInputs runs it, on a plug-in the caller has loaded, for a front end
// that hands out inputs one at a time (a task of a Python batch): read, run, outputs
// written, and its record of the run report returned as JSON text. The checks that
// span a batch (two jobs or outputs that are one file, an output that is an input) are
// the caller's.
std::string runOneInput(const Options& options, const std::string& input, const JobOutputs& outputs,
                        PluginRunner& plugin);

// The choices of a run that options carry for each job (the PSF fields, --each-plane,
// --keep-blanks, --psf-from, --saturation, --scale), one way and back: the batch hands
// them to every job, and a front end holding a job's settings hands them to runOneInput.
void takeRunChoices(const Options& from, JobSettings& to);
void takeRunChoices(const JobSettings& from, Options& to);

// The checks that span a batch, made before anything runs: no input given twice, no
// output that is an input, no two outputs that are one file, however each is spelt
// (fileIdentity). outputs: every file the jobs write, and the batch's own (its report).
// The first problem found, in the tool's words; "" when there is none.
std::string batchNamesProblem(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs);

// The output a batch writes for input: DIR/STEM+SUFFIX.EXT.
std::string batchOutputName(const Options& options, const std::string& input);

}  // namespace cli
