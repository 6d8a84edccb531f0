// Whether an output that is there already is a whole one, as --skip-existing must know
// before it passes over an input: a regular file (a link is followed; one that leads
// nowhere is no output), not empty, a FITS file whose every HDU's data are all there
// and whose checksums verify where it has them, or a TIFF file whose image reads whole.
// Looked at in a child process, as inputs are read, so that a damaged file that crashes
// a library is an incomplete output and not the tool's end.
#pragma once

#include <string>

namespace cli {

// True when path holds a complete output; otherwise false with why ("it is empty").
bool completeOutput(const std::string& path, std::string& why);

}  // namespace cli
