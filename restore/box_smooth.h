// The normalised box blur that smooths the data's residual before it is handed back:
// three passes of a box of 2 radius + 1 pixels along each axis, in place, each output the
// difference of two running sums (in double) over the box's part inside the plane.
#pragma once

#include <cstdint>

namespace restore {

// The fast form on the fast path (rows in groups, columns in blocks, all six passes down
// the plane band by band, groups and blocks over the threads, the vectors as wide as
// blurF32Isa() says), the plain loops on the reference path; all give the same bits.
void smoothBoxes(float* plane, std::int32_t width, std::int32_t height, std::int32_t radius);

// plane = a plane of ones smoothed as smoothBoxes smooths: the weights' sums where every
// pixel counts. On the fast path, where the plane is at least 6 radius + 1 pixels a side
// (and its lines shorter than 2^24), made from the same smoothing of a plane of that
// size: no sum of these values rounds (each is at least 1/64, so that a sum holds them
// exactly), so that each pixel depends only on how near it lies to each edge, and is 1
// at 3 radius or more from all of them.
void smoothOnes(float* plane, std::int32_t width, std::int32_t height, std::int32_t radius);

// The plain loops, one line at a time, on one thread: they define the result.
void smoothBoxesReference(float* plane, std::int32_t width, std::int32_t height, std::int32_t radius);

}  // namespace restore
