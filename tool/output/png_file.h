// PNG pictures through libpng: the previews and the PSF map, 8 bits through a stretch.
#pragma once

#include <string>

#include "tool/job/image.h"
#include "tool/output/stretch.h"

namespace cli {

// Writes an 8-bit grey or RGB PNG; FITS rows run upwards, so bottomUp puts row 0 at the
// bottom as FITS viewers do. Non-finite pixels show black. The file must not exist.
bool writePng(const std::string& path, const Image& image, const Stretch& stretch, bool bottomUp,
              std::string& error);

}  // namespace cli
