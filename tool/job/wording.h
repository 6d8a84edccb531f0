// How a front end names the choices that the tool's messages point a user to: the
// command line its options, the Python package its keywords. The job and the per-input
// run word their messages with it, so that neither front end's words leak into the
// other's.
#pragma once

#include <string>

#include "tool/job/failure.h"

namespace cli {

struct Wording {
  std::string force = "--force";                 // replace existing outputs
  std::string skipExisting = "--skip-existing";  // pass over inputs whose output exists
  std::string hdu = "--hdu";                     // which FITS HDU to read
  std::string hduAll = "--hdu all";              // every image HDU
  // Read an HDU whose checksums fail; "" where the front end has no such choice.
  std::string ignoreChecksums = "--ignore-checksums";
  std::string bitpix = "--bitpix";               // how the result is stored
  std::string compress = "--compress";
  std::string quantize = "--quantize";
  // The PSF fields, and where to look at the estimate.
  std::string psfFields = "--minor-radius, --major-center, --major-corner, --center-x, --center-y";
  std::string radii = "--minor-radius, --major-center, --major-corner";
  // Each PSF field with its value as the front end takes it: a radius's name is followed
  // by its value (after a space unless it ends in '='), and X and Y in the centre's are
  // its column and row.
  std::string minorRadius = "--minor-radius";
  std::string majorCenter = "--major-center";
  std::string majorCorner = "--major-corner";
  std::string center = "--center-x X --center-y Y";
  std::string lookAtEstimate = "--estimate and --report";
};

// The Python package's words.
Wording pythonWording();

// failure, with how to get past it where the front end has a choice for that: an
// output that exists is replaced with words.force.
Failure withHint(Failure failure, const Wording& words);

}  // namespace cli
