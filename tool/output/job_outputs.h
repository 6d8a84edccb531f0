// The files one run writes: the result, the "PSFs" window (--psf) and the PNG previews
// (--preview), all checked before the long run and committed together after it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tool/job/image.h"
#include "tool/job/job.h"

namespace cli {

struct JobOutputs {
  std::string result;
  std::string psf;            // "" for none
  std::string previewPrefix;  // "" for none; PREFIX-input.png, -result.png, -psf.png

  std::vector<std::string> names() const;  // every file, the result first
  bool wantPsf() const { return !psf.empty() || !previewPrefix.empty(); }
};

// A usage error before anything is read or run: an output that is the input, or two
// outputs that are one file however they are spelt. Returns the problem (Usage, or None
// for none), with badName set to the file concerned.
Failure findClashes(const std::string& input, const JobOutputs& outputs, std::string& badName);
// Before anything is run: no clash (above), and every output can be written (see
// checkOutputPath). Returns the problem, with badName set to the file concerned.
Failure checkOutputs(const std::string& input, const JobOutputs& outputs, bool force, std::string& badName);

// Writes every output of a finished job under temporary names and renames them into
// place together. On failure returns false with the file concerned and the problem
// (Exists, WriteFailed, Memory);
// nothing is left behind. writeResult, when given, writes the result to the temporary
// name it is handed in place of the plain writer of its format (a whole FITS file, say,
// or integer pixels).
using ResultWriter = std::function<bool(const std::string& temporary, std::string& error)>;
bool writeOutputs(const Image& input, const JobResult& job, const JobOutputs& outputs, bool force,
                  std::string& badName, Failure& error, const ResultWriter& writeResult = {});

}  // namespace cli
