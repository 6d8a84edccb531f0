// The synthetic star field that --make-sample writes, for trying the tool without an
// image of one's own.
#pragma once

#include <string>
#include <vector>

#include "tool/job/image.h"

namespace cli {

// 256 x 256, grey, with header cards that say what it is.
Image sampleImage();
// The HISTORY it is written with.
std::vector<std::string> sampleHistory();

}  // namespace cli
