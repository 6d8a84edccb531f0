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

// The plain loops, one line at a time, on one thread: they define the result.
void smoothBoxesReference(float* plane, std::int32_t width, std::int32_t height, std::int32_t radius);

}  // namespace restore
