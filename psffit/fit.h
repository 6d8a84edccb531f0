// The fit of the dialog's five PSF fields to the stars: the PSF the engine applies,
// at each star's place, should have the star's second moments.
#pragma once

#include <string>
#include <vector>

#include "psffit/engine_psf.h"
#include "psffit/stars.h"

namespace psffit {

// The smooth model the engine's fields describe: across the line from the optical
// centre the width is `minor` everywhere; along it, (rootCenter + rootSlope r)^2.
struct SmoothModel {
  double minor = 0, rootCenter = 0, rootSlope = 0;  // slope per pixel
  double centerX = 0, centerY = 0;
  double along(double r) const { return (rootCenter + rootSlope * r) * (rootCenter + rootSlope * r); }
};

struct FitResult {
  bool ok = false;
  std::string failure;        // why there is no fit, when !ok
  FieldValues fields;         // as the tool types them (radii rounded to their texts)
  SmoothModel smooth;         // the stars' own PSF, before the engine is matched to it
  int starsUsed = 0;
  double residual = 0;        // median relative width misfit over the used stars
};

// Relative width misfit of a PSF against a star's moments: along and across the star's
// long axis, the root mean square of (engine / star - 1).
double widthMisfit(const Covariance& engine, const Covariance& star);

// Fits the fields for an image of this geometry and model to the usable stars. Marks
// stars the fit leaves far off as outliers and records every used star's residual.
FitResult fitPsf(int width, int height, Model model, std::vector<Star>& stars);

// Every used star's misfit under the engine's PSF for these fields (stored in the
// stars); returns their median, NaN without stars.
double evaluateFields(int width, int height, Model model, const FieldValues& fields,
                      std::vector<Star>& stars);

}  // namespace psffit
