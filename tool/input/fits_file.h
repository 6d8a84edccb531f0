// FITS images through cfitsio.
#pragma once

#include <string>
#include <vector>

#include "tool/job/failure.h"
#include "tool/job/image.h"
#include "tool/job/wording.h"

namespace cli {

// What a reader may be asked to let pass.
struct ReadChoices {
  // An HDU whose CHECKSUM or DATASUM does not verify is read as it is, with a warning
  // (image.warnings), instead of refused as damaged.
  bool ignoreChecksums = false;
  Wording words;  // how the front end names its choices in the reader's messages
};

// Reads a grey or colour image. hdu selects the HDU: a number (0 = primary) or an
// EXTNAME; empty means the first HDU that holds an image. Blanks (BLANK in integer
// data, NaN in float data) arrive as NaN. An HDU that carries CHECKSUM or DATASUM is
// verified first: one that does not match is refused as damaged unless choices let it
// pass. On failure returns false and sets error to its kind and a message that does not
// repeat the file name.
bool readFits(const std::string& path, const std::string& hdu, Image& image, Failure& error,
              const ReadChoices& choices = {});

// Writes 32-bit float pixels, so that every value is stored exactly as given:
// image.cards are copied into the primary header with a fresh DATE, followed by the
// history as HISTORY cards, and a fresh checksum when image.checksum (see
// writeFitsImage). The file must not exist: it is created exclusively.
bool writeFits(const std::string& path, const Image& image, const std::vector<std::string>& history,
               std::string& error);

}  // namespace cli
