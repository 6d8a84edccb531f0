// Neighbourhood filters, sorting and star picking on planes of the current geometry.
#pragma once

#include <cstdint>

#include "base/plugin_state.h"
#include "image/plane.h"

constexpr std::int32_t STAR_MARGIN = 8;   // pixels left out at each edge of a cell

// dst = the minimum of src over each pixel's 3 x 3 neighbourhood clipped to the grid,
// starting from 1e30f; src and dst must differ.
void minFilter3x3(const float* src, float* dst);

// Ascending in-place quicksort of array[lo..hi], both inclusive.
void sortFloats(float* array, std::int32_t lo, std::int32_t hi);

// Records the brightest positive pixel of each searched cell in plugin.starTable.
void pickStars(const float* plane);
