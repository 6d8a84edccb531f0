#include "image/filters.h"

#include "base/plugin_state.h"
#include "image/fast_path.h"
#include "image/filters_fast.h"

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

void sortFloats(float* array, std::int32_t lo, std::int32_t hi) {
  // Elements equal to the pivot all go to the right part, so n equal values would nest
  // n calls deep. Recursing only into the smaller part and looping on the larger keeps
  // the depth below log2 of the count; every partition step is unchanged.
  //
  // A NaN compares smaller than nothing: as pivot it keeps its place at the start of its
  // range and everything else goes right. The numbers among the elements still end up
  // in ascending order; where the NaNs land among them depends on the input.
  while (lo < hi) {
    // In 64 bits so that lo + hi cannot overflow; the same midpoint wherever it doesn't.
    const auto middle =
        static_cast<std::int32_t>((static_cast<std::int64_t>(lo) + hi) / 2);
    swapFloats(array, lo, middle);
    std::int32_t last = lo;
    for (std::int32_t i = lo + 1; i <= hi; ++i) {
      if (array[i] < array[lo]) {
        ++last;
        swapFloats(array, last, i);
      }
    }
    swapFloats(array, lo, last);
    if (last - lo < hi - last) {
      sortFloats(array, lo, last - 1);
      lo = last + 1;
    } else {
      sortFloats(array, last + 1, hi);
      hi = last - 1;
    }
  }
}

void pickStars(const float* plane) {
  if (computePath() == ComputePath::Fast) {
    pickStarsFast(plane, plugin.width, plugin.height, plugin.starTable);
    return;
  }
  const std::int32_t cellWidth = plugin.width / STAR_GRID;
  const std::int32_t cellHeight = plugin.height / STAR_GRID;
  std::int32_t k = 0;
  for (std::int32_t cellRow = 0; cellRow < STAR_GRID; ++cellRow) {
    for (std::int32_t cellColumn = 0; cellColumn < STAR_GRID; ++cellColumn) {
      float best = 0.0f;
      for (std::int32_t yy = STAR_MARGIN; yy < cellHeight - STAR_MARGIN; ++yy) {
        for (std::int32_t xx = STAR_MARGIN; xx < cellWidth - STAR_MARGIN; ++xx) {
          const std::int32_t x = cellColumn * cellWidth + xx;
          const std::int32_t y = cellRow * cellHeight + yy;
          const float v = getPixel(plane, x, y);
          // Strictly greater: the first of equal maxima stays, and NaN is never taken.
          if (v > best) {
            best = v;
            plugin.starTable.starX[k] = x;
            plugin.starTable.starY[k] = y;
          }
        }
      }
      ++k;
    }
  }
}
