// Richardson-Lucy restoration of one plane against a blur operator, with the sky held as
// a known background in the forward model, zero-weight pixels left out of the comparison
// with the data, vector extrapolation between iterations, and a rule that says when to
// stop. Knows nothing of files, dialogs or the plug-in's state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/large_pages.h"
#include "restore/blur_op.h"
#include "restore/sky.h"

namespace restore {

// A star whose width the stopping rule follows: where it is and the width at which the
// restoration has gone far enough there (the geometric mean of its principal widths,
// in pixels; see starWidth).
struct WidthGoal {
  double x = 0, y = 0;
  double width = 0;
  bool major = false;  // follow the major width rather than the mean of the two
  // Above 0: follow instead how much of the star's light lies in its core (coreWidth),
  // until that is as much as a Gaussian of this sigma, drawn on the same pixels, holds.
  double coreSigma = 0;
};

struct Options {
  std::int32_t iterations = 0;       // blur pairs to run; 0: until the stopping rule holds
  std::int32_t maxIterations = 100;  // the most the stopping rule lets run
  std::int32_t fallbackIterations = 20;  // run when the rule has no stars to follow
  bool accelerate = true;            // vector extrapolation (Biggs and Andrews)
  // The background the comparison with the data sees: the data less the sky plus this
  // level is compared with the blurred estimate plus it (kappa, in noise sigmas). Below
  // the sky's own level the step is less damped where the estimate is faint, and
  // Richardson-Lucy's gain of light before it has converged (kappa times the sum of
  // (model - data) / model) is smaller in proportion. Negative: the sky itself, the
  // data compared as they are.
  double damping = 3.0;
  // The result is the estimate, the sky, and the data's residual from the model where
  // the data count, smoothed over boxes of this radius (three passes; as CLEAN hands
  // back its residuals, but smoothed): the image's light and any sky structure wider
  // than that which the smooth sky misses are the data's, the upward half of the noise
  // that the estimate took is given back, and no star-sized misfit returns (handed
  // back whole, a bright star's misfit made a dark ring of 10 sigma). 0: the level
  // below is taken off instead.
  std::int32_t residualRadius = 8;
  // Before the residual is handed back, the estimate is scaled by the comparison's data
  // over its model, each smoothed over boxes of this radius (three passes) where the
  // data count: Richardson-Lucy gains light about the stars before it has converged
  // (kappa times the sum of (model - data) / model), and this gives each star the light
  // its neighbourhood holds in the data. The comparison's background in both sums keeps
  // the factor near 1 where there is only sky. 0 leaves the estimate as it is.
  std::int32_t lightRadius = 0;
  // The estimate's own level in the sky taken off at the end: held non-negative, the
  // estimate takes the upward half of the sky's noise as light, a level that is the
  // same under the stars as between them. Measured as the model's excess over the data
  // (a clipped mean on a mesh of boxes of levelBox pixels; 0 leaves it).
  std::int32_t levelBox = 64;
  std::vector<WidthGoal> goals;      // the stopping rule's stars
  // The rule also stops where the goals' median ratio changes by less than this share
  // in an iteration.
  double settled = 1e-3;
  // Called after every iteration with its number and the total (0 while the rule decides).
  std::function<void(std::int32_t, std::int32_t)> progress;
};

struct Outcome {
  std::int32_t iterations = 0;  // run
  std::string stoppedBy;        // "count", "width", "converged", "limit", "no stars"
  double widthRatio = 0;        // the goals' median width over goal at the end, core goals pooled (0: none)
  double level = 0;             // the estimate's level taken off, at the plane's middle
};

// out = the restored plane, sky included: estimate + sky + the smoothed residual
// (data - model where the weight is not 0), or estimate - level + sky, the estimate
// first scaled to its neighbourhood's light where lightRadius asks. data holds the
// observation (any value where weight is 0), weight 0 or 1 per pixel (null: all 1), sky
// the known background, noise the per-pixel noise about it. Every plane has the blur's
// geometry; out is none of the inputs, and serves as a working plane meanwhile (what it
// holds after a false return means nothing). Beside the inputs and out it holds three
// planes of its own, and the weights' transpose blur as runs of equal values. False when
// memory runs out.
bool restorePlane(const float* data, const float* weight, const float* sky, double noise, BlurOperator& blur,
                  const Options& options, float* out, Outcome& outcome);
// The same with the sky as its mesh, read where it is used: the same bits, a plane fewer.
bool restorePlane(const float* data, const float* weight, const SkyMesh& sky, double noise, BlurOperator& blur,
                  const Options& options, float* out, Outcome& outcome);

// The three planes of its own, kept for the next restoration of the same size: a second
// stage works in the first one's pages instead of having fresh ones cleared (and the
// first one's handed back) in between. Every pixel of them is written before it is read,
// so what a call leaves in them changes nothing.
using LargePlane = LargeArray<float>;
class Workspace {
 public:
  // False when memory runs out.
  bool ready(std::int64_t pixels);
  LargePlane z, p, g;

 private:
  std::int64_t pixels_ = 0;
};
bool restorePlane(const float* data, const float* weight, const SkyMesh& sky, double noise, BlurOperator& blur,
                  const Options& options, float* out, Outcome& outcome, Workspace& workspace);

// The width of a star at (x, y) in a plane from which the sky has been taken (adaptive
// Gaussian-weighted second moments in a window of 2 * 8 + 1 pixels, the weight's own
// share taken out so that a core sharper than the weight still measures): the geometric
// mean of the principal widths (standard deviations), and the major and minor widths. False when the moments do not
// settle or the window leaves the plane or holds a zero-weight pixel.
struct StarWidth {
  double width = 0, major = 0, minor = 0;
};
bool starWidth(const float* plane, const float* weight, std::int32_t width, std::int32_t height, double x, double y,
               StarWidth& result);

// How compact a star at (x, y) is: its light within 2 px of its centroid and within
// 8 px (the median of the ring from 9 to 12 px taken off as its local level each time),
// and the share of its light within 2 px that a Gaussian of sigma `sigma`, sampled on
// this star's pixels, holds (0 when sigma is 0). False when the ring leaves the plane,
// a pixel within 8 px has no weight, or the star has no light above its ring.
struct CoreLight {
  double core = 0, whole = 0;
  double referenceShare = 0;
};
bool coreLight(const float* plane, const float* weight, std::int32_t width, std::int32_t height, double x, double y,
               double sigma, CoreLight& result);

// The sigma of a round Gaussian (unsampled) that holds `share` of its light within the
// core's 2 px: a width that the share of light in the core stands for.
double coreSigmaOf(double share);

}  // namespace restore
