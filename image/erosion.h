// The 3 x 3 minimum that the background estimate erodes the image with.
#pragma once

#include <cstdint>

// dst = the minimum of src over each pixel's 3 x 3 neighbourhood clipped to the grid,
// starting from 1e30f; src and dst must differ. On the current geometry, by the fast
// path (image/erosion_fast.h) unless the plain one is asked for.
void minFilter3x3(const float* src, float* dst);
// The plain loop of the same, on a grid of width x height.
void minFilter3x3Reference(const float* src, float* dst, std::int32_t width, std::int32_t height);
