// What a PSF estimate must pass before the tool runs the plug-in on it.
#pragma once

#include <string>
#include <vector>

#include "psffit/engine_psf.h"
#include "psffit/stars.h"

namespace psffit {

struct CheckLimits {
  int minStars = 8;               // used stars at least
  int minQuadrants = 3;           // of the four about the image centre, holding a used star
  double maxResidual = 0.15;      // median relative width misfit
  double fieldRounding = 0.001;   // how far apart two radii may be and still count equal
};

// The failed checks, each a sentence; empty when the estimate passes. `residual` is the
// median misfit of the fields' engine PSF over the used stars (NaN without stars).
std::vector<std::string> checkEstimate(const FieldValues& fields, int width, int height,
                                       const std::vector<Star>& stars, double residual,
                                       const CheckLimits& limits = {});

// The rounding of a dialog text: 10^-(its decimals), 1 for an integer text.
double textRounding(const std::string& text);

}  // namespace psffit
