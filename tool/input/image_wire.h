// The wire format on which the reading child hands an image (or why it could not read
// one) back to the tool: its shape, its texts and an error, then its pixels, all on the
// one pipe. The tool believes none of it beyond what a reader could give: a stream that
// ends early or does not hold what its own shape says is a failed read.
#pragma once

#include "tool/job/failure.h"
#include "tool/job/image.h"

namespace cli {

// The child's side: writes the outcome of a read (ok, the error text, the image's shape,
// texts and pixels) on toParent.
void sendImage(int toParent, bool ok, const Image& image, const Failure& error);
// The tool's side. False when the stream ends early or does not hold what its own shape
// says (a child that lied or died half-way).
bool receiveImage(int fromChild, bool& ok, Image& image, Failure& error);

}  // namespace cli
