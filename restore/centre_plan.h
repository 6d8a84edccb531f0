// The blur that is left to undo when the stars should end up like the optical centre's:
// per tile, a Gaussian whose covariance is the engine's PSF there less the engine's PSF
// at the optical centre (the part of it that is not positive dropped).
#pragma once

#include <cstdint>

#include "psf/blur_plan.h"

namespace restore {

struct Covariance2 {
  double xx = 0, xy = 0, yy = 0;
};

// The covariance of one tile's kernel (its weights normalised), times the plan's passes.
Covariance2 tileCovariance(const BlurPlan& plan, std::int32_t tx, std::int32_t ty);

// A nine-by-nine kernel with the given covariance (a sampled Gaussian whose parameters
// along the target's principal axes are corrected until the kernel's variances there
// match), normalised to a sum of 1; a covariance of about 0 gives the identity.
// Variances up to about 1.5 fit the window. A principal variance near 0 off the pixel
// axes cannot be met on the grid: the kernel is a little wider across there.
void gaussianKernel(const Covariance2& c, TileKernel& kernel);

// The correction plan for the engine's plan: the tiles and geometry of `engine`, as many
// passes as keep each pass's largest variance within 1.5, each tile's kernel the
// difference of its covariance from that of the tile holding (centerX, centerY).
void planCentreCorrection(const BlurPlan& engine, std::int32_t centerX, std::int32_t centerY, BlurPlan& plan);

// The optical centre's PSF everywhere: the tiles, passes and geometry of `engine`, every
// tile's kernel that of the tile holding (centerX, centerY). After the correction, it
// is the rest of the engine's PSF.
void planCentreEverywhere(const BlurPlan& engine, std::int32_t centerX, std::int32_t centerY, BlurPlan& plan);

// The largest principal variance of any tile's PSF (its passes included), in px^2: 0
// for a plan of identity kernels, such as the correction of a PSF the same everywhere.
double largestVariance(const BlurPlan& plan);

}  // namespace restore
