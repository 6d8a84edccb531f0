// Point sources for the PSF fit: found, measured by adaptive second moments, and kept
// only when they show the PSF and nothing else.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "psffit/engine_psf.h"

namespace psffit {

// A single-channel image, row-major; blanks are NaN. Every pixel is read as
// pixels[i] * factor: the image in its own units where `pixels` hold it times 2^k and
// factor is 2^-k, which gives back each value exactly when the scaling lost no bit (the
// search then finds what it finds on the image itself). Two raw values compare as the
// values they stand for, so comparisons between pixels read them as they are.
struct ImageView {
  const float* pixels = nullptr;
  int width = 0, height = 0;
  float factor = 1.0f;
  float at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x] * factor; }
};

enum class Rejection {
  None,       // used
  NearEdge,   // its measuring window leaves the image
  NearBlank,  // blank or masked pixels in its window
  Saturated,  // at or above the saturation level
  FlatTop,    // a clipped, flat-topped core
  Crowded,    // another source close enough to bias its moments
  Faint,      // too little signal over the local sky to measure
  Unmeasured, // the moments did not settle
  Extended,   // much wider than the typical star: a galaxy or a blend
  Sharp,      // much narrower than the typical star: a hot pixel or a cosmic ray
  Outlier,    // far from the fitted PSF where its neighbours agree with it
};
const char* rejectionName(Rejection r);

struct Star {
  double x = 0, y = 0;   // centroid, pixels
  double peak = 0;       // peak above the local sky
  double sky = 0;        // the local sky
  double snr = 0;        // peak over the noise
  Covariance moments;    // adaptive second moments (for a Gaussian, its covariance)
  Rejection why = Rejection::None;
  double residual = 0;   // relative width misfit of the fitted PSF here (used stars)
  bool used() const { return why == Rejection::None; }
};

struct StarOptions {
  std::optional<double> saturation;  // the level at and above which pixels are clipped
  double detectSigma = 10;           // a source's peak over the sky, in noise units
  int maxStars = 2000;               // brightest sources measured at most
};

struct StarSearch {
  double noise = 0;         // per pixel, robust
  std::vector<Star> stars;  // every source measured, used and rejected, brightest first
};

// The measuring window's radius: the moments and the sky stay inside 2 * it + 1 pixels.
constexpr int WINDOW_RADIUS = 10;

// The sums of (pixel - sky) over the window about (px, py), each pixel weighted by the
// Gaussian of inverse covariance (ixx, ixy, iyy) about (x, y): s0 and the first and
// second moments about (x, y). The window must lie inside the image.
struct WindowSums {
  double s0 = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
};
WindowSums weightedWindowSums(const ImageView& image, double sky, int px, int py, double x, double y, double ixx,
                              double ixy, double iyy);

// The per-pixel noise: the spread of the values in each whole 32 x 32 box (their median
// absolute deviation, as a standard deviation), in the median over the boxes. A gradient,
// a galaxy or the stars move few boxes, and noise correlated between neighbouring pixels
// (resampled or compressed frames) is seen whole.
double robustNoise(const ImageView& image);

StarSearch findStars(const ImageView& image, const StarOptions& options);

// Adaptive (Gaussian-weighted) second moments around (x, y), the sky subtracted;
// refines (x, y). False when they do not settle inside the window.
bool adaptiveMoments(const ImageView& image, double sky, double& x, double& y, Covariance& moments);

}  // namespace psffit
