// Reading an input image of either format, in a child process so that a file that
// crashes the FITS or TIFF library fails as a damaged file instead of ending the tool.
#pragma once

#include <string>

#include "tool/input/fits_file.h"
#include "tool/job/failure.h"
#include "tool/job/image.h"

namespace cli {

// Reads a grey or colour image, FITS or TIFF by its first bytes. hdu selects a FITS
// HDU (see readFits); it is refused for a TIFF. On failure returns false and sets error
// to its kind and a message that does not repeat the file name.
bool readImage(const std::string& path, const std::string& hdu, Image& image, Failure& error,
               const ReadChoices& choices = {});
// The same, in this process: for the fuzzer, which needs the readers' coverage.
bool readImageInProcess(const std::string& path, const std::string& hdu, Image& image, Failure& error,
                        const ReadChoices& choices = {});
// Both with the message alone, for callers that only show it.
bool readImage(const std::string& path, const std::string& hdu, Image& image, std::string& error);
bool readImageInProcess(const std::string& path, const std::string& hdu, Image& image, std::string& error);

}  // namespace cli
