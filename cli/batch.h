// The tool's run over its inputs: one job per input (per image HDU with --hdu all),
// each read, run and written on its own (tool/run), so that one broken input does not
// stop the others; then the exit status that tells a pipeline what happened, and the
// run report.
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

// The output a batch writes for input: DIR/STEM+SUFFIX.EXT (tool/run/batch_names.h).
std::string batchOutputName(const Options& options, const std::string& input);

}  // namespace cli
