// The power of two the tool scales pixels by before the plug-in sees them. The
// plug-in offsets the image by 1 and works in floats, so data in units far from camera
// counts (normalised to 0..1, or in physical units) would come out differently from the
// same picture in counts. Powers of two scale exactly both ways.
#pragma once

#include <cstddef>
#include <vector>

namespace cli {

// The exponent k such that the pixels times 2^k have their largest magnitude in
// [2^15, 2^16): 0 for integer data up to 65535 (8- and 16-bit camera frames) and for
// data whose largest magnitude is already within [2^12, 2^17); 0 without finite pixels
// or with all of them 0.
int chooseScaleExponent(const float* pixels, std::size_t count);

// pixels *= 2^k, exactly (unless the result leaves the float range).
void scaleByPowerOfTwo(float* pixels, std::size_t count, int k);

// to = from * 2^k, as scaleByPowerOfTwo on a copy gives it, in one pass.
void copyScaledByPowerOfTwo(const float* from, float* to, std::size_t count, int k);

// Whether scaling by 2^k and then by 2^-k gives back every pixel bit for bit: no NaN
// (whose bits a product may change), no finite value that leaves the float range, and
// for k < 0 none that falls below the normal range, where bits are lost.
bool scalesExactly(const float* pixels, std::size_t count, int k);

}  // namespace cli
