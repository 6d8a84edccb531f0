#include "psf/blur_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/plugin_state.h"
#include "psf/kernel.h"
#include "psf/params.h"

namespace {

// The number of passes for the largest variance the blur has to reach: each pass then
// stays below variance 2, the top of the kernel's anchors.
std::int32_t passCount(float maxVariance) {
  const double half = static_cast<double>(maxVariance) / 2;
  // A variance that is not a number, or infinite, cannot be split into passes and leaves
  // no meaningful result anyway: one pass, rather than a conversion without a value.
  if (!std::isfinite(half)) return 1;
  // Only a negative minor variance can go below 0 here; a blur always makes a pass.
  if (half < 0) return 1;
  if (half >= static_cast<double>(std::numeric_limits<std::int32_t>::max() - 1)) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(half) + 1;
}

// dx^2 + dy^2 of an offset from the optical centre. Wider than the 32 bits of the
// original arithmetic, which overflows for offsets beyond about 32768 pixels; the same
// value wherever that did not overflow. Saturates only for offsets no plane can have.
std::uint64_t squaredDistance(std::int64_t dx, std::int64_t dy) {
  constexpr std::uint64_t maxSide = 0xFFFFFFFFu;
  const std::uint64_t ax = static_cast<std::uint64_t>(dx < 0 ? -dx : dx);
  const std::uint64_t ay = static_cast<std::uint64_t>(dy < 0 ? -dy : dy);
  constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();
  if (ax > maxSide || ay > maxSide) return saturated;
  const std::uint64_t sx = ax * ax;
  const std::uint64_t sy = ay * ay;
  return sx > saturated - sy ? saturated : sx + sy;
}

// The tile kernel where the major axis runs along the direction (ux, uy): the separable
// product laid on a grid with two rings of zeros and sampled bilinearly at each tap's
// offset turned into the (along, across) frame.
void buildRotatedKernel(const KernelWeights& major, const KernelWeights& minor, float ux,
                        float uy, TileKernel& kernel) {
  float grid[13][13] = {};
  for (int m = 2; m <= 10; ++m) {
    for (int n = 2; n <= 10; ++n) grid[m][n] = major.w[m - 2] * minor.w[n - 2];
  }
  const double dux = ux;
  const double duy = uy;
  for (int i = 0; i < 9; ++i) {
    for (int j = 0; j < 9; ++j) {
      const double dx = i - 4;
      const double dy = j - 4;
      const float u = static_cast<float>((dx * dux + 6) + dy * duy);
      const float w = static_cast<float>((6 - dx * duy) + dy * dux);
      // trunc(v + 10) - 10 is the floor for every v above -10, and u, w stay within
      // 6 +- sqrt(32).
      const int u0 = static_cast<int>(static_cast<double>(u) + 10) - 10;
      const int w0 = static_cast<int>(static_cast<double>(w) + 10) - 10;
      const int u1 = u0 + 1;
      const int w1 = w0 + 1;
      const double fu = static_cast<float>(static_cast<double>(u) - u0);
      const double gu = static_cast<float>(u1 - static_cast<double>(u));
      const double fw = static_cast<float>(static_cast<double>(w) - w0);
      const double gw = static_cast<float>(w1 - static_cast<double>(w));
      kernel.k[i][j] = static_cast<float>(
          fu * fw * grid[u1][w1] + fu * gw * grid[u1][w0] + gu * fw * grid[u0][w1] +
          gu * gw * grid[u0][w0]);
    }
  }
}

}  // namespace

void planBlur(const PsfParams& params, std::int32_t width, std::int32_t height, PsfModel model,
              BlurPlan& plan) {
  const double a = params.majorRootAtCenter;
  const double b = params.majorRootSlope;
  const float c = params.minorVariance;

  plan.width = width;
  plan.height = height;

  // The major variance at the half-diagonal decides the passes, unless the minor one is
  // larger.
  // b * diagonal / 2 in double is exactly b times the float half-diagonal: halving is
  // exact in both precisions.
  float t = static_cast<float>(b * halfDiagonalOf(width, height) + a);
  t = t * t;
  const float maxMajor = t * t;
  const float maxVariance = maxMajor > c ? maxMajor : c;
  const std::int32_t passes = passCount(maxVariance);
  plan.passes = passes;

  KernelWeights minor;
  fillKernelWeights(minor, static_cast<float>(static_cast<double>(c) / passes));

  const std::int32_t tileWidth = width / TILE_DIVISOR;
  const std::int32_t tileHeight = height / TILE_DIVISOR;
  plan.tileWidth = tileWidth;
  plan.tileHeight = tileHeight;

  for (std::int32_t ty = 0; ty < TILE_COUNT; ++ty) {
    for (std::int32_t tx = 0; tx < TILE_COUNT; ++tx) {
      // The last row and column of tiles run to the image edge: ten tiles plus one more
      // of the same size leave pixels unwritten whenever a side's remainder is larger
      // than its tile (every side below 90 pixels, e.g. 15 or 169), and all of them
      // when the side is below 10.
      TileRect& rect = plan.tiles[ty][tx];
      rect.x0 = tx * tileWidth;
      rect.y0 = ty * tileHeight;
      rect.x1 = tx == TILE_COUNT - 1 ? width : std::min((tx + 1) * tileWidth, width);
      rect.y1 = ty == TILE_COUNT - 1 ? height : std::min((ty + 1) * tileHeight, height);

      const auto cx = static_cast<std::int32_t>((tx + 0.5) * tileWidth);
      const auto cy = static_cast<std::int32_t>((ty + 0.5) * tileHeight);
      const std::int64_t dx0 = static_cast<std::int64_t>(cx) - params.centerX;
      const std::int64_t dy0 = static_cast<std::int64_t>(cy) - params.centerY;
      const float r = static_cast<float>(std::sqrt(static_cast<double>(squaredDistance(dx0, dy0))));

      float tr = static_cast<float>(a + b * r);
      tr = tr * tr;
      const float variance = tr * tr;
      KernelWeights major;
      fillKernelWeights(major, static_cast<float>(static_cast<double>(variance) / passes));

      TileKernel& kernel = plan.kernels[ty][tx];
      if (model == ComaFieldCurvature) {
        float ux = 1.0f;
        float uy = 0.0f;
        if (r != 0.0f) {
          ux = static_cast<float>(static_cast<double>(dx0) / r);
          uy = static_cast<float>(static_cast<double>(dy0) / r);
        }
        buildRotatedKernel(major, minor, ux, uy, kernel);
      } else {
        // Any model but coma keeps the major axis horizontal.
        for (int i = 0; i < 9; ++i) {
          for (int j = 0; j < 9; ++j) kernel.k[i][j] = major.w[i] * minor.w[j];
        }
      }
    }
  }
}
