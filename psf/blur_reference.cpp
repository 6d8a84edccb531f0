/*
 * Convolves each tile's pixels with that tile's own kernel, reading only in and writing only out,
 * so the order of tiles and pixels cannot change the result.
 */
#include "psf/blur_reference.h"

#include <cstdint>

#include "image/plane.h"
#include "psf/blur_plan.h"

void blurPassReference(const float* in, float* out, const BlurPlan& plan) {
  const std::int32_t width = plan.width;
  const std::int32_t height = plan.height;
  for (std::int32_t ty = 0; ty < TILE_COUNT; ++ty) {
    for (std::int32_t tx = 0; tx < TILE_COUNT; ++tx) {
      const TileRect& rect = plan.tiles[ty][tx];
      const TileKernel& kernel = plan.kernels[ty][tx];
      // With width 7 the tile width is 0, so tiles 0 to 9 are empty and the last one covers
      // columns 0 to 6.
      for (std::int32_t y = rect.y0; y < rect.y1; ++y) {
        for (std::int32_t x = rect.x0; x < rect.x1; ++x) {
          // The order of the 81 terms, and the rounding to float after each, are part
          // of the result.
          float sum = 0.0f;
          for (int j = 0; j < 9; ++j) {
            for (int i = 0; i < 9; ++i) {
              // At x = 0, i = 0 to 3 ask for columns -4 to -1, which the clamped read takes from
              // column 0.
              const float v = getGridPixel(in, width, height, x + i - 4, y + j - 4);
              sum = static_cast<float>(static_cast<double>(sum) +
                                       static_cast<double>(kernel.k[i][j]) * static_cast<double>(v));
            }
          }
          putGridPixel(out, width, height, x, y, sum);
        }
      }
    }
  }
}
