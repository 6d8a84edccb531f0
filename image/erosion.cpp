#include "image/erosion.h"

#include "base/plugin_state.h"
#include "image/erosion_fast.h"
#include "image/fast_path.h"
#include "image/plane.h"

void minFilter3x3(const float* src, float* dst) {
  if (computePath() == ComputePath::Fast) {
    minFilter3x3Fast(src, dst, plugin.width, plugin.height);
  } else {
    minFilter3x3Reference(src, dst, plugin.width, plugin.height);
  }
}

void minFilter3x3Reference(const float* src, float* dst, std::int32_t width, std::int32_t height) {
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      // Values of 1e30 and above (infinity too) never win, so a neighbourhood of only
      // such values gives 1e30. A NaN never compares below the running minimum either:
      // NaN pixels are passed over as if they were not there.
      float m = 1e30f;
      for (std::int32_t yy = y - 1; yy <= y + 1; ++yy) {
        for (std::int32_t xx = x - 1; xx <= x + 1; ++xx) {
          if (xx < 0 || xx >= width || yy < 0 || yy >= height) continue;
          const float v = getGridPixel(src, width, height, xx, yy);
          if (v < m) m = v;
        }
      }
      putGridPixel(dst, width, height, x, y, m);
    }
  }
}
