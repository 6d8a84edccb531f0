// Neighbourhood filters, sorting and star picking on planes of the current geometry.
#pragma once

#include <cstdint>

#include "image/plane.h"

constexpr std::int32_t STAR_GRID = 10;    // cells per axis
constexpr std::int32_t STAR_MARGIN = 8;   // pixels left out at each edge of a cell
constexpr std::int32_t STAR_COUNT = STAR_GRID * STAR_GRID;

// Entry k belongs to the cell in row k / 10 and column k % 10. Never cleared: an entry
// whose cell holds no positive pixel keeps what it held before.
struct StarTable {
  std::int32_t starX[STAR_COUNT];
  std::int32_t starY[STAR_COUNT];
};

// dst = the minimum of src over each pixel's 3 x 3 neighbourhood clipped to the grid,
// starting from 1e30f; src and dst must differ.
void minFilter3x3(const float* src, float* dst);

// Ascending in-place quicksort of array[lo..hi], both inclusive.
void sortFloats(float* array, std::int32_t lo, std::int32_t hi);

// Records the brightest positive pixel of each searched cell in plugin.starTable.
void pickStars(const float* plane);
