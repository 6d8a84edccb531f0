// The tool's PSF fit as --estimate shows it, beside the plug-in's own estimate: the
// fields, how well each matches the stars, and what each fails.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "tool/job/job.h"

namespace cli {

// Lines for people, indented like the estimate table.
std::string psfFitText(const PlaneOutcome& plane);
// The fit with every star used and rejected, and the plug-in's estimate's misfit and
// failed checks.
nlohmann::json psfFitJson(const PlaneOutcome& plane);

}  // namespace cli
