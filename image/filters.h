// Neighbourhood filters, sorting and star picking on planes of the current geometry.
#pragma once

#include <cstdint>

#include "base/plugin_state.h"
#include "image/plane.h"

constexpr std::int32_t STAR_MARGIN = 8;   // pixels left out at each edge of a cell

// dst = the minimum of src over each pixel's 3 x 3 neighbourhood clipped to the grid,
// starting from 1e30f; src and dst must differ. On the current geometry, by the fast
// path (image/filters_fast.h) unless the plain one is asked for.
void minFilter3x3(const float* src, float* dst);
// The plain loop of the same, on a grid of width x height.
void minFilter3x3Reference(const float* src, float* dst, std::int32_t width, std::int32_t height);

// Ascending in-place quicksort of array[lo..hi], both inclusive.
void sortFloats(float* array, std::int32_t lo, std::int32_t hi);

// Records the brightest positive pixel of each searched cell in plugin.starTable.
void pickStars(const float* plane);
