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
  // Of the sources measured whole (used, or left out for their shape: too wide, far from
  // the fitted PSF, moments that did not settle), the share used at least.
  double minShapeShare = 0.5;
  // How much wider than the faintest third of the used stars the PSF may be, and the
  // used stars that check needs.
  double maxFaintExcess = 0.08;
  int minStarsForBrightness = 15;
};

// The failed checks, each a sentence; empty when the estimate passes. `residual` is the
// median misfit of the fields' engine PSF over the used stars (NaN without stars).
std::vector<std::string> checkEstimate(const FieldValues& fields, int width, int height,
                                       const std::vector<Star>& stars, double residual,
                                       const CheckLimits& limits = {});

// A fit's engine PSF against the faintest third of the used stars: on a frame whose
// response rolls off below saturation the brighter stars come out wider, the widths
// grow with the peaks, and a PSF fitted to them all is too wide for the faint stars,
// which show the PSF best. For fitted fields only: other fields (the plug-in's, the
// user's) that miss every star alike are no sign of it. The failure, or "" (also for
// too few stars or radii that are no numbers, which checkEstimate names).
std::string checkBrightnessTrend(const FieldValues& fields, int width, int height, Model model,
                                 const std::vector<Star>& stars, const CheckLimits& limits = {});

// The rounding of a dialog text: 10^-(its decimals), 1 for an integer text.
double textRounding(const std::string& text);

}  // namespace psffit
