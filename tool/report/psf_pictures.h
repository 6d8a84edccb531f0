// The pictures a user looks at before trusting a run's PSF, drawn with cairo:
// PREFIX-stars.png, the image with the stars used (green) and rejected (red) and the
// engine's PSF for the fields drawn as ellipses over the field; PREFIX-widths.png, each
// used star's widths along and across the line from the optical centre against its
// distance from it, with the engine's widths for the fit and for the plug-in's own
// estimate.
#pragma once

#include <string>
#include <vector>

#include "tool/job/image.h"
#include "tool/job/job.h"

namespace cli {

// The two file names for a prefix.
std::vector<std::string> pictureNames(const std::string& prefix);

// plane: the first plane's outcome; the fields drawn are those of the fit and of the
// plug-in's estimate. Writes to the given names (temporary ones, renamed by the caller).
bool writePsfPictures(const std::string& starsPath, const std::string& widthsPath, const Image& image,
                      const PlaneOutcome& plane, std::string& error);

}  // namespace cli
