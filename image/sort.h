// The in-place sort that the noise level takes its median with.
#pragma once

#include <cstdint>

// Ascending in-place quicksort of array[lo..hi], both inclusive.
void sortFloats(float* array, std::int32_t lo, std::int32_t hi);
