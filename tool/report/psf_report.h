// The tool's PSF fit as --estimate shows it, beside the plug-in's own estimate: the
// fields, how well each matches the stars, and what each fails.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

#include "tool/job/job.h"

namespace cli {

// The FWHM in pixels (a Gaussian's, from the geometric mean of its two axes), the median
// over the used stars: of the stars themselves, and of the engine's PSF there for each
// set of fields a run may take (NaN where there is none).
struct FwhmSummary {
  double stars = NAN, fit = NAN, plugin = NAN, given = NAN;
};
FwhmSummary fwhmOf(const PlaneOutcome& plane);

// Lines for people, indented like the estimate table; with the plate scale in arcseconds
// a pixel (0 for none), the FWHM in arcseconds too.
std::string psfFitText(const PlaneOutcome& plane, double arcsecPerPixel = 0);
// The fit with every star used and rejected, and the plug-in's estimate's misfit and
// failed checks.
nlohmann::json psfFitJson(const PlaneOutcome& plane);

}  // namespace cli
