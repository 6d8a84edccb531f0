/*
 * Treats a blur plan as a grid of covariances, each tile's being its kernel's second moments times
 * the plan's passes. The correction takes the centre tile's covariance from every tile's, drops
 * what is negative through the eigenvalues, and fits a sampled Gaussian to one pass's share of the
 * rest. The pass count belongs to the whole plan, so the largest remainder over the grid has to be
 * known before any kernel is fitted. Nothing is kept between calls.
 */
#include "restore/centre_plan.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "psf/kernel_moments.h"

namespace restore {

namespace {

constexpr double MAX_PASS_VARIANCE = 1.5;

Covariance2 covarianceOf(const TileKernel& k) {
  const KernelMoments m = kernelMoments(k);
  // A sum of exactly 0 gives a zero covariance; a NaN sum gets past this test, since NaN != 0
  // holds.
  if (!(m.sum != 0)) return {};
  return {m.xx, m.xy, m.yy};
}

// Eigenvalues (l1 >= l2) and the unit eigenvector (ux, uy) of l1.
void eigen(const Covariance2& c, double& l1, double& l2, double& ux, double& uy) {
  const double mean = (c.xx + c.yy) / 2;
  const double half = std::sqrt((c.xx - c.yy) * (c.xx - c.yy) / 4 + c.xy * c.xy);
  l1 = mean + half;
  l2 = mean - half;
  // The major axis lies at half the angle of (xx - yy, 2 xy). For a round covariance both are 0,
  // atan2 gives 0 and the axis is x.
  const double angle = 0.5 * std::atan2(2 * c.xy, c.xx - c.yy);
  ux = std::cos(angle);
  uy = std::sin(angle);
}

Covariance2 fromEigen(double l1, double l2, double ux, double uy) {
  return {l1 * ux * ux + l2 * uy * uy, (l1 - l2) * ux * uy, l1 * uy * uy + l2 * ux * ux};
}

// The positive part: negative eigenvalues raised to `floor`.
Covariance2 clampedBelow(const Covariance2& c, double floor) {
  double l1, l2, ux, uy;
  eigen(c, l1, l2, ux, uy);
  return fromEigen(std::max(l1, floor), std::max(l2, floor), ux, uy);
}

// Both eigenvalues of s must be above 0, since det divides; FLOOR in gaussianKernel sees to that.
// The kernel's first index runs along x.
void sampleGaussian(const Covariance2& s, TileKernel& kernel) {
  const double det = s.xx * s.yy - s.xy * s.xy;
  const double ixx = s.yy / det, ixy = -s.xy / det, iyy = s.xx / det;
  double w[9][9];
  double sum = 0;
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j < 9; ++j) {
      const double dx = i - 4, dy = j - 4;
      w[i][j] = std::exp(-0.5 * (ixx * dx * dx + 2 * ixy * dx * dy + iyy * dy * dy));
      sum += w[i][j];
    }
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j < 9; ++j) kernel.k[i][j] = static_cast<float>(w[i][j] / sum);
}

// The tile holding (centerX, centerY).
void centreTile(const BlurPlan& engine, std::int32_t centerX, std::int32_t centerY, std::int32_t& tx, std::int32_t& ty) {
  auto tileOf = [](std::int32_t v, std::int32_t tile) {
    if (tile == 0) return TILE_COUNT - 1;
    // Pixels left over past the last whole tile go to the last one.
    return std::clamp(v / tile, 0, TILE_COUNT - 1);
  };
  tx = tileOf(std::clamp(centerX, 0, std::max(engine.width - 1, 0)), engine.tileWidth);
  ty = tileOf(std::clamp(centerY, 0, std::max(engine.height - 1, 0)), engine.tileHeight);
}

}  // namespace

// Covariances add when blurs follow one another, hence the factor of passes.
Covariance2 tileCovariance(const BlurPlan& plan, std::int32_t tx, std::int32_t ty) {
  Covariance2 c = covarianceOf(plan.kernels[ty][tx]);
  c.xx *= plan.passes;
  c.xy *= plan.passes;
  c.yy *= plan.passes;
  return c;
}

void gaussianKernel(const Covariance2& target, TileKernel& kernel) {
  constexpr double FLOOR = 0.02;
  double l1, l2, ux, uy;
  eigen(target, l1, l2, ux, uy);
  l1 = std::max(l1, 0.0);
  l2 = std::max(l2, 0.0);
  if (l1 + l2 < 1e-6) {
    for (auto& column : kernel.k) std::fill(std::begin(column), std::end(column), 0.0f);
    kernel.k[4][4] = 1.0f;
    return;
  }
  // A sampled Gaussian's variance falls short of its parameter's for widths under about
  // a pixel: along each principal axis of the target, raise the parameter by what is
  // missing until the kernel's own variance there agrees.
  double p1 = std::max(l1, FLOOR), p2 = std::max(l2, FLOOR);
  for (int round = 0; round < 60; ++round) {
    sampleGaussian(fromEigen(p1, p2, ux, uy), kernel);
    const Covariance2 got = covarianceOf(kernel);
    // The kernel's variances along (ux, uy) and (-uy, ux), the target's axes and not its own, so
    // that each parameter is moved by its own shortfall.
    const double g1 = got.xx * ux * ux + 2 * got.xy * ux * uy + got.yy * uy * uy;
    const double g2 = got.xx * uy * uy - 2 * got.xy * ux * uy + got.yy * ux * ux;
    if (std::abs(l1 - g1) + std::abs(l2 - g2) < 1e-5) break;
    p1 = std::max(p1 + (l1 - g1), FLOOR);
    p2 = std::max(p2 + (l2 - g2), FLOOR);
  }
}

void planCentreCorrection(const BlurPlan& engine, std::int32_t centerX, std::int32_t centerY, BlurPlan& plan) {
  plan = engine;
  std::int32_t cx, cy;
  centreTile(engine, centerX, centerY, cx, cy);
  const Covariance2 centre = tileCovariance(engine, cx, cy);
  Covariance2 rest[TILE_COUNT][TILE_COUNT];
  double largest = 0;
  for (std::int32_t ty = 0; ty < TILE_COUNT; ++ty)
    for (std::int32_t tx = 0; tx < TILE_COUNT; ++tx) {
      const Covariance2 c = tileCovariance(engine, tx, ty);
      // With xy 0, a tile of xx 1.0, yy 2.0 against a centre of 1.4 in both leaves -0.4 and 0.6,
      // which become 0 and 0.6.
      rest[ty][tx] = clampedBelow({c.xx - centre.xx, c.xy - centre.xy, c.yy - centre.yy}, 0.0);
      double l1, l2, ux, uy;
      eigen(rest[ty][tx], l1, l2, ux, uy);
      if (std::isfinite(l1)) largest = std::max(largest, l1);
    }
  // Truncating and adding 1 keeps each pass below the limit: a largest of 4 gives 2.67, so 3
  // passes of 1.33, and 0 gives a single pass. The cap keeps the conversion within int32 range.
  plan.passes = static_cast<std::int32_t>(std::min(largest / MAX_PASS_VARIANCE, 1e6)) + 1;
  for (std::int32_t ty = 0; ty < TILE_COUNT; ++ty)
    for (std::int32_t tx = 0; tx < TILE_COUNT; ++tx) {
      const Covariance2& r = rest[ty][tx];
      gaussianKernel({r.xx / plan.passes, r.xy / plan.passes, r.yy / plan.passes}, plan.kernels[ty][tx]);
    }
}

void planCentreEverywhere(const BlurPlan& engine, std::int32_t centerX, std::int32_t centerY, BlurPlan& plan) {
  plan = engine;
  std::int32_t cx, cy;
  centreTile(engine, centerX, centerY, cx, cy);
  // The passes stay the engine's, so each tile's total covariance equals the centre tile's.
  for (auto& row : plan.kernels)
    for (TileKernel& k : row) k = engine.kernels[cy][cx];
}

double largestVariance(const BlurPlan& plan) {
  double largest = 0;
  for (std::int32_t ty = 0; ty < TILE_COUNT; ++ty)
    for (std::int32_t tx = 0; tx < TILE_COUNT; ++tx) {
      double l1, l2, ux, uy;
      eigen(tileCovariance(plan, tx, ty), l1, l2, ux, uy);
      if (std::isfinite(l1)) largest = std::max(largest, l1);
    }
  return largest;
}

}  // namespace restore
