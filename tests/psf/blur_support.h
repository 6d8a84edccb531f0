// What the blur's tests share: plans of a geometry and parameters as the dialog gives
// them.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>

#include "base/plugin_state.h"
#include "psf/blur_plan.h"
#include "psf/params.h"

namespace blurtest {

// A plan held off the stack: its kernels take about 40 KB.
inline std::unique_ptr<BlurPlan> plan(const PsfParams& p, std::int32_t width, std::int32_t height,
                                      PsfModel model) {
  auto result = std::make_unique<BlurPlan>();
  planBlur(p, width, height, model, *result);
  return result;
}

// Parameters as the dialog gives them for the minor radius and the major radii at the
// centre and at the corner of a width x height image.
inline PsfParams fromRadii(double minor, double atCenter, double atCorner, int cx, int cy,
                           int width, int height) {
  const float m = static_cast<float>(minor);
  const float a = static_cast<float>(std::sqrt(atCenter));
  const float corner = static_cast<float>(std::sqrt(atCorner));
  const float half = static_cast<float>(std::sqrt(double(width) * width + double(height) * height) * 0.5);
  return {a, static_cast<float>((static_cast<double>(corner) - a) / half),
          static_cast<float>(static_cast<double>(m) * m), cx, cy};
}

// The sum of a kernel's 81 weights, in double.
inline double kernelSum(const TileKernel& k) {
  double sum = 0;
  for (const auto& column : k.k)
    for (float v : column) sum += v;
  return sum;
}

}  // namespace blurtest
