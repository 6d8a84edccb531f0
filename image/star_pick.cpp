/*
 * Divides the current image into STAR_GRID x STAR_GRID cells and records where the brightest
 * positive pixel inside each cell's margin lies, by pickStarsFast or the plain loops here.
 */
#include "image/star_pick.h"

#include "base/plugin_state.h"
#include "image/fast_path.h"
#include "image/plane.h"
#include "image/star_pick_fast.h"

void pickStars(const float* plane) {
  if (computePath() == ComputePath::Fast) {
    pickStarsFast(plane, plugin.width, plugin.height, plugin.starTable);
    return;
  }
  // The division rounds down, so leftover columns at the right and rows at the bottom belong to no
  // cell.
  const std::int32_t cellWidth = plugin.width / STAR_GRID;
  const std::int32_t cellHeight = plugin.height / STAR_GRID;
  std::int32_t k = 0;
  for (std::int32_t cellRow = 0; cellRow < STAR_GRID; ++cellRow) {
    for (std::int32_t cellColumn = 0; cellColumn < STAR_GRID; ++cellColumn) {
      // With this start, a cell without a positive pixel leaves entry k as it was.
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
