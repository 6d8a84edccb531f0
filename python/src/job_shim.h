// Interim copy of the tool's in-memory job until cli/ provides it; same interface.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "cli/image_io.h"
#include "cli/plugin_run.h"

namespace cli {

struct JobSettings {
  DialogFields fields;
  bool eachPlane = false;
  // When set, blank pixels are neither filled before the run nor restored as NaN after it.
  bool keepBlanks = false;
  bool wantPsf = false;
  bool estimateOnly = false;
  std::string inputName;
  std::function<void(int plane)> onPlaneStart;
  std::function<void(const std::string& title)> onTitle;
};

struct PlaneOutcome {
  FieldTexts estimate;
  FieldTexts used;
  // Count of pixels replaced by fill; both stay zero when the plane had no blanks or keepBlanks
  // was set.
  std::size_t blanks = 0;
  float fill = 0.0f;
};

struct JobResult {
  enum class Failure { None, Usage, Run };
  Failure failure = Failure::None;
  std::string error;
  std::vector<PlaneOutcome> planes;
  // Has no pixels after a failure or an estimate-only job; psf also needs wantPsf.
  Image result;
  Image psf;
  std::vector<std::string> history;
  std::vector<std::string> warnings;
  bool ok() const { return failure == Failure::None; }
};

JobResult runJob(const Image& image, const JobSettings& settings, PluginRunner& runner);

}  // namespace cli
