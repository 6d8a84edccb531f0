// The tool's own restoration of a plane (--method rl), run on the fields the dialog
// holds when Ok would be pressed: the PSF the plug-in's engine applies for them, the
// sky and its noise estimated from the plane, the clipped and blank pixels left out of
// the comparison with the data, and the fit's stars for the stopping rule.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "psffit/estimate.h"
#include "tool/job/failure.h"
#include "tool/job/plugin_run.h"

namespace cli {

// What runs on the typed fields: the plug-in's Ok, or the tool's restoration.
enum class Method { Plugin, Rl };
// How far the restoration goes: the stars as points (as far as the stopping rule lets
// it), or every star like the optical centre's, the centre left as it was.
enum class RestoreTarget { Point, Centre };
// The blur the restoration iterates with: its own float32 Gaussians of the same moments
// (restore/blur_f32.h, the default), or the engine's tile kernels as the plug-in applies
// them, for comparison.
enum class RestoreBlur { Float32, Exact };
const char* methodName(Method method);
const char* targetName(RestoreTarget target);
const char* blurName(RestoreBlur blur);

struct RestoreChoice {
  Method method = Method::Plugin;
  RestoreTarget target = RestoreTarget::Point;
  int iterations = 0;  // blur pairs; 0: -n auto, the stopping rule decides
  RestoreBlur blur = RestoreBlur::Float32;
};

// What a plane's restoration did, for HISTORY and the run report.
struct RestoreReport {
  bool ran = false;
  int iterations = 0;     // in all, the first stage's included
  int firstStage = 0;     // point target: those run first against the PSF beyond the centre's
  std::string stoppedBy;  // "count", "width", "converged", "limit", "no stars"
  int goalStars = 0;      // the stars the stopping rule followed
  double widthRatio = 0;  // their width over its goal at the end (point: their cores' pooled; 0: none)
  double noise = 0;       // the sky's noise per pixel, in the image's units
  int clipped = 0;        // pixels at or above the saturation level, left out
};

// The longest -n auto runs, and what it runs when the fit leaves no stars to follow.
// The point target's own limit and fallback: its rule stopped at 4 to 9 on every field
// measured, and past 15 the error against the truth was 1.4 to 2.4 times its least.
constexpr int AUTO_ITERATION_LIMIT = 100;
constexpr int AUTO_LIMIT_POINT = 30;
constexpr int AUTO_FALLBACK_POINT = 8;
constexpr int AUTO_FALLBACK_CENTRE = 30;

// Restores `pixels` (width x height, the image's own units, NaN blank) into out.
// progress(i, n) after each iteration (n 0 under -n auto). fit may be null (no stars
// to follow). False with error set when it cannot run.
bool restoreOnPlane(const float* pixels, int width, int height, const FieldTexts& used, const RestoreChoice& choice,
                    const psffit::PsfEstimate* fit, std::optional<double> saturation,
                    const std::function<void(int, int)>& progress, std::vector<float>& out, RestoreReport& report,
                    Failure& error);

// The HISTORY line of a plane's restoration.
std::string describeRestoration(const RestoreChoice& choice, const RestoreReport& report);

}  // namespace cli
