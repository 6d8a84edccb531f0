/*
 * Cuts the plane into equal cells and runs one search per cell index on the thread pool, returning
 * once the table is complete.
 */
#include "image/star_pick_fast.h"

#include <cstddef>
#include <cstdint>

#include "image/fast_path.h"
#include "image/star_pick.h"
#include "image/thread_pool.h"

void pickStarsFast(const float* plane, int width, int height, StarTable& table) {
  // Rounds down, so leftover columns at the right edge, like leftover rows at the bottom, are
  // never searched.
  const std::int32_t cellWidth = width / STAR_GRID;
  const std::int32_t cellHeight = height / STAR_GRID;
  const std::size_t w = static_cast<std::size_t>(width);
  // Every searched pixel lies inside the grid, so the plain loop's clamped read is a
  // plain index here.
  auto cell = [&](std::int32_t k, std::int32_t) {
    const std::int32_t x0 = (k % STAR_GRID) * cellWidth;
    const std::int32_t y0 = (k / STAR_GRID) * cellHeight;
    // A cell with no pixel above zero, or at most 16 pixels wide or high, keeps its previous table
    // entry.
    float best = 0.0f;
    for (std::int32_t yy = STAR_MARGIN; yy < cellHeight - STAR_MARGIN; ++yy) {
      const float* row = plane + static_cast<std::size_t>(y0 + yy) * w + x0;
      for (std::int32_t xx = STAR_MARGIN; xx < cellWidth - STAR_MARGIN; ++xx) {
        if (row[xx] > best) {
          best = row[xx];
          table.starX[k] = x0 + xx;
          table.starY[k] = y0 + yy;
        }
      }
    }
  };
  parallelFor(STAR_COUNT, computeThreads(), cell);
}
