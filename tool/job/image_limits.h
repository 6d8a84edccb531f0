// The sizes of image the tool accepts, checked by every reader before it sets memory
// aside for the pixels.
#pragma once

#include <string>

namespace cli {

// "" when a plane of width x height can be handed to the plug-in, otherwise why not.
std::string checkSize(long width, long height);
// The most pixels a plane that checkSize accepts has.
long long maxPlanePixels();
// Why an image of this many planes cannot be deconvolved (only 1 or 3 can).
std::string planesProblem(long planes);

}  // namespace cli
