// TIFF images through libtiff.
#pragma once

#include <string>
#include <vector>

#include "tool/job/failure.h"
#include "tool/job/image.h"
#include "tool/output/pixel_storage.h"

namespace cli {

// Reads a grey or colour image of 8, 16 or 32-bit integer or 32 or 64-bit float
// samples, in strips or tiles, interleaved or in separate planes. On failure returns
// false and sets error to a message that does not repeat the file name.
bool readTiff(const std::string& path, Image& image, Failure& error);

// Writes 32-bit float samples, so that every value is stored exactly as given, with the
// history in ImageDescription. The file must not exist: it is created exclusively.
// storage may ask for 8 or 16-bit unsigned samples (rounded and clipped, which the
// description counts) or 64-bit floats instead.
bool writeTiff(const std::string& path, const Image& image, const std::vector<std::string>& history,
               std::string& error, const PixelStorage& storage = {});

}  // namespace cli
