// The wire format on which the reading child hands an image (or why it could not read
// one) back to the tool.
#pragma once

#include <string>

#include "cli/image.h"

namespace cli {

// Writes the outcome of a read: ok, the error text and the whole image.
void sendImage(int fd, bool ok, const Image& image, const std::string& error);
// Reads what sendImage wrote. False when the stream ends early or does not hold what
// its own shape says (a child that died half-way).
bool receiveImage(int fd, bool& ok, Image& image, std::string& error);

}  // namespace cli
