#include "psffit/engine_psf.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>

#include "base/plugin_state.h"
#include "image/fast_path.h"
#include "psf/blur.h"
#include "psf/blur_fast.h"
#include "psf/blur_plan.h"
#include "psf/kernel_moments.h"
#include "psf/blur_reference.h"
#include "psf/params.h"

namespace psffit {

// Defined here so that the header needs none of the engine's types. The plan holds 121 kernels of
// 81 floats, about 39 KB, which the constructor puts on the heap.
struct EnginePsf::Plan {
  BlurPlan plan;
};

namespace {

// What the dialog derives from the three radius values (as floats) and the centre.
PsfParams deriveParams(const FieldValues& f, int width, int height) {
  return psfParamsFromFields(static_cast<float>(f.minorRadius), static_cast<float>(f.majorCenter),
                             static_cast<float>(f.majorCorner), static_cast<std::int32_t>(f.centerX),
                             static_cast<std::int32_t>(f.centerY), halfDiagonalOf(width, height));
}

PsfModel engineModel(Model m) { return m == Model::Tracking ? TrackingError : ComaFieldCurvature; }

Covariance kernelCovariance(const TileKernel& k, int passes) {
  const KernelMoments one = kernelMoments(k);
  return {one.xx * passes, one.xy * passes, one.yy * passes};
}

// n of the engine's passes over plane, spare taking the other side; the result in plane.
void runPasses(std::vector<float>& plane, std::vector<float>& spare, int n, const BlurPlan& plan) {
  if (computePath() == ComputePath::Fast && blurPassesFast(plane.data(), spare.data(), plane.data(), n, plan)) {
    if (n % 2 == 1) plane.swap(spare);
    return;
  }
  for (int i = 0; i < n; ++i) {
    blurPassReference(plane.data(), spare.data(), plan);
    plane.swap(spare);
  }
}

int tileIndex(const BlurPlan& plan, double v, bool horizontal) {
  // floor keeps -0.3 outside the image, as -1; a plain cast would make it pixel 0.
  const auto p = static_cast<std::int32_t>(std::floor(v));
  for (int t = 0; t < TILE_COUNT; ++t) {
    // Column bounds are read from the first row and row bounds from the first column, which relies
    // on the tiles forming a regular grid.
    const TileRect& r = horizontal ? plan.tiles[0][t] : plan.tiles[t][0];
    const std::int32_t lo = horizontal ? r.x0 : r.y0;
    const std::int32_t hi = horizontal ? r.x1 : r.y1;
    if (p >= lo && p < hi) return t;
  }
  return p < 0 ? 0 : TILE_COUNT - 1;
}

}  // namespace

Widths principalWidths(const Covariance& c) {
  const double mean = (c.xx + c.yy) / 2;
  // The eigenvalues of the matrix are mean + half and mean - half. With xx = yy = 2.5 and xy = 1.5
  // they are 4 and 1, so the widths are 2 and 1 and the angle is pi/4.
  const double half = std::sqrt((c.xx - c.yy) * (c.xx - c.yy) / 4 + c.xy * c.xy);
  Widths w;
  w.major = std::sqrt(std::max(mean + half, 0.0));
  // Rounding can push the smaller eigenvalue just below 0, where sqrt would give NaN.
  w.minor = std::sqrt(std::max(mean - half, 0.0));
  w.angle = 0.5 * std::atan2(2 * c.xy, c.xx - c.yy);
  return w;
}

double widthAlong(const Covariance& c, double ux, double uy) {
  return std::sqrt(std::max(c.xx * ux * ux + 2 * c.xy * ux * uy + c.yy * uy * uy, 0.0));
}

std::string radiusText(double radius) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", radius);
  return text;
}

EnginePsf::EnginePsf(int width, int height, Model model)
    : width_(width), height_(height), model_(model), plan_(std::make_unique<Plan>()) {}

// Must stay in this file: unique_ptr can delete a Plan only where the type is complete.
EnginePsf::~EnginePsf() = default;

int EnginePsf::passes(const FieldValues& fields) {
  planBlur(deriveParams(fields, width_, height_), width_, height_, engineModel(model_), plan_->plan);
  return plan_->plan.passes;
}

std::vector<Covariance> EnginePsf::covariances(const FieldValues& fields, const std::vector<double>& xs,
                                               const std::vector<double>& ys) {
  BlurPlan& plan = plan_->plan;
  planBlur(deriveParams(fields, width_, height_), width_, height_, engineModel(model_), plan);
  // One covariance per tile, computed when a point first needs it.
  Covariance tiles[TILE_COUNT][TILE_COUNT];
  bool done[TILE_COUNT][TILE_COUNT] = {};
  // xs sets the number of points, so ys must be at least as long.
  std::vector<Covariance> out(xs.size());
  for (std::size_t n = 0; n < xs.size(); ++n) {
    const int tx = tileIndex(plan, xs[n], true);
    const int ty = tileIndex(plan, ys[n], false);
    if (!done[ty][tx]) {
      tiles[ty][tx] = kernelCovariance(plan.kernels[ty][tx], plan.passes);
      done[ty][tx] = true;
    }
    out[n] = tiles[ty][tx];
  }
  return out;
}

EnginePsf::Gain EnginePsf::gain(const FieldValues& fields) {
  BlurPlan& plan = plan_->plan;
  planBlur(deriveParams(fields, width_, height_), width_, height_, engineModel(model_), plan);
  Gain g;
  g.passes = plan.passes;
  // A pass scales what a tile reads by at most the sum of its kernel's tap magnitudes and,
  // where no tap is negative, by at least the kernel's sum: per pass, log2 of the largest
  // of the one and of the smallest of the other.
  constexpr double inf = std::numeric_limits<double>::infinity();
  double most = -inf, least = inf;
  bool noNegativeTap = true;
  for (const auto& row : plan.kernels)
    for (const TileKernel& k : row) {
      double sum = 0, magnitude = 0;
      for (const auto& taps : k.k)
        for (const float tap : taps) {
          sum += tap;
          magnitude += std::fabs(tap);
          noNegativeTap = noNegativeTap && tap >= 0;
        }
      most = std::max(most, std::log2(magnitude));
      least = std::min(least, sum > 0 ? std::log2(sum) : -inf);
    }
  // The passes round each of a pixel's 81 terms to float: at most 81 * 2^-24 a pass, in
  // log2 less than 1e-5.
  most += 1e-5;
  least -= 1e-5;
  constexpr double bounded = 64;
  if (noNegativeTap && plan.passes * most < bounded && plan.passes * least > -bounded) {
    g.largest = plan.passes * most;
    g.smallest = plan.passes * least;
    return g;
  }

  // Beyond: the engine's passes on a plane of ones, brought back to a largest magnitude in
  // [1, 2) by a power of two (exact in floats) before they could grow past 2^48. They are
  // the engine's own values times that power, where the engine's would leave the float range.
  const std::size_t count = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
  std::vector<float> plane, spare;
  try {
    plane.assign(count, 1.0f);
    spare.resize(count);
  } catch (const std::bad_alloc&) {
    g.largest = plan.passes * most;
    g.smallest = noNegativeTap ? plan.passes * least : -inf;
    return g;  // the bounds only
  }
  g.measured = true;
  const double perPass = std::max({most, least == -inf ? 0.0 : -least, 1.0 / 1024});
  const int batch = static_cast<int>(std::clamp(48 / perPass, 1.0, static_cast<double>(plan.passes)));
  double exponent = 0;
  for (int done = 0; done < plan.passes;) {
    const int n = std::min(batch, plan.passes - done);
    runPasses(plane, spare, n, plan);
    done += n;
    float top = 0;
    for (const float v : plane) {
      if (!std::isfinite(v)) {
        g.largest = inf;
        g.smallest = -inf;
        return g;
      }
      top = std::max(top, std::fabs(v));
    }
    if (top == 0) {
      g.largest = g.smallest = -inf;
      return g;
    }
    const int e = std::ilogb(top);
    const double back = std::ldexp(1.0, -e);
    for (float& v : plane) v = static_cast<float>(v * back);
    exponent += e;
  }
  float top = 0, bottom = std::numeric_limits<float>::infinity();
  for (const float v : plane) {
    top = std::max(top, std::fabs(v));
    bottom = std::min(bottom, std::fabs(v));
  }
  g.largest = exponent + std::log2(static_cast<double>(top));
  // A pixel that came out 0 is below what the measure holds beside its largest.
  g.smallest = exponent + std::log2(static_cast<double>(bottom > 0 ? bottom : std::numeric_limits<float>::denorm_min()));
  return g;
}

std::vector<float> EnginePsf::blurDelta(const FieldValues& fields, int x, int y) {
  const PsfParams params = deriveParams(fields, width_, height_);
  // The blur reads the geometry and the model from the plug-in's state record.
  plugin.width = width_;
  plugin.height = height_;
  plugin.psfModel = engineModel(model_);
  std::vector<float> src(static_cast<std::size_t>(width_) * height_, 0.0f);
  std::vector<float> dst(src.size(), 0.0f);
  src[static_cast<std::size_t>(y) * width_ + x] = 1.0f;
  // An empty result tells the caller that the blur could not allocate its temporary plane.
  if (!blurWithPsf(src.data(), dst.data(), params)) dst.clear();
  return dst;
}

}  // namespace psffit
