// Blank (non-finite) pixels and the plug-in: each NaN would spread over the PSF's reach
// in every blur, so a few of them would blank the whole result. The run sees the
// plane's median instead, and the result marks them blank again.
#pragma once

#include <cstddef>
#include <vector>

namespace cli {

struct Blanks {
  std::vector<std::size_t> where;  // indices of the non-finite pixels, ascending
  float fill = 0.0f;               // the median of the finite ones (the upper one of an even count)
};

// Whether the plane has a blank pixel at all.
bool anyBlank(const float* plane, std::size_t size);
// How many of its pixels are blank.
std::size_t countBlanks(const float* plane, std::size_t size);
// Finds the plane's blank pixels and overwrites them with the median of the others.
// Returns false, changing nothing, when every pixel is blank.
bool fillBlanks(float* plane, std::size_t size, Blanks& blanks);
// Sets the pixels that were blank back to NaN.
void restoreBlanks(float* plane, const Blanks& blanks);

}  // namespace cli
