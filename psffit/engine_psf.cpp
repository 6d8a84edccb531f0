#include "psffit/engine_psf.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "base/plugin_state.h"
#include "psf/blur.h"
#include "psf/blur_plan.h"
#include "psf/kernel_moments.h"
#include "psf/params.h"

namespace psffit {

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

int tileIndex(const BlurPlan& plan, double v, bool horizontal) {
  const auto p = static_cast<std::int32_t>(std::floor(v));
  for (int t = 0; t < TILE_COUNT; ++t) {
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
  const double half = std::sqrt((c.xx - c.yy) * (c.xx - c.yy) / 4 + c.xy * c.xy);
  Widths w;
  w.major = std::sqrt(std::max(mean + half, 0.0));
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

std::vector<float> EnginePsf::blurDelta(const FieldValues& fields, int x, int y) {
  const PsfParams params = deriveParams(fields, width_, height_);
  // The blur reads the geometry and the model from the plug-in's state record.
  plugin.width = width_;
  plugin.height = height_;
  plugin.psfModel = engineModel(model_);
  std::vector<float> src(static_cast<std::size_t>(width_) * height_, 0.0f);
  std::vector<float> dst(src.size(), 0.0f);
  src[static_cast<std::size_t>(y) * width_ + x] = 1.0f;
  if (!blurWithPsf(src.data(), dst.data(), params)) dst.clear();
  return dst;
}

}  // namespace psffit
