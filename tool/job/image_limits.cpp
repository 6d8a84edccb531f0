#include "tool/job/image_limits.h"

namespace cli {

namespace {

// The plug-in keeps sizes and pixel counts in 32-bit signed integers and sums
// width^2 + height^2 in them; stay well inside both.
constexpr long MAX_SIDE = 32767;
// The fuzzing build lowers the limit so that a header's claim stays within its memory.
#ifndef DECONV_MAX_IMAGE_PIXELS
#define DECONV_MAX_IMAGE_PIXELS (1LL << 28)
#endif
constexpr long long MAX_PIXELS = DECONV_MAX_IMAGE_PIXELS;

}  // namespace

std::string checkSize(long width, long height) {
  if (width < 1 || height < 1) return "the image is empty";
  if (width > MAX_SIDE || height > MAX_SIDE || static_cast<long long>(width) * height > MAX_PIXELS)
    return "the image is too large (" + std::to_string(width) + " x " + std::to_string(height) +
           "; at most 32767 pixels a side and 2^28 pixels)";
  return "";
}

long long maxPlanePixels() { return MAX_PIXELS; }

std::string planesProblem(long planes) {
  return "the image has " + std::to_string(planes) +
         " planes; only 1 (grey) or 3 (colour) can be deconvolved";
}

}  // namespace cli
