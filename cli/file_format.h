// Which kind of image file a name or a file's first bytes stand for.
#pragma once

#include <string>

#include "cli/image.h"

namespace cli {

// The format of an existing file from its first bytes; Unknown when it is neither FITS
// nor TIFF (or cannot be read).
FileFormat sniffFormat(const std::string& path);
// The format to write from the file name's extension (.fits .fit .fts .tif .tiff .png,
// any letter case); Unknown otherwise.
FileFormat formatFromName(const std::string& path);

}  // namespace cli
