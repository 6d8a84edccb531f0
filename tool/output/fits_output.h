// Writing FITS outputs: one image as a file of its own, or a copy of a whole input file
// with some of its HDUs given new images. Pixels are stored as a PixelStorage says,
// tile-compressed when asked; headers keep the input's cards, get a fresh DATE and the
// run's HISTORY, wrapped at word boundaries.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tool/job/image.h"
#include "tool/output/pixel_storage.h"

namespace cli {

// What to do with one HDU of the input when it is copied.
struct HduChange {
  const Image* image = nullptr;       // the HDU's new image, or null to copy the HDU's data as it is
  std::vector<std::string> history;   // HISTORY lines to add to its header
  bool drop = false;                  // left out of the output (never the primary HDU)
};

// cfitsio writes every file: headers, the pixels and the copies of the input's other
// HDUs. (A writer of the tool's own that stored the pixels over threads saved about
// 20 ms of a 4096 x 4096 run's 9 s, and went.) A file of one HDU whose image is
// replaced is written without a child process.
// Writes a new file at path (which must not exist) holding image, its cards and the
// history. A compressed one holds an empty primary HDU and the image in the first
// extension, as tile-compressed files do.
bool writeFitsImage(const std::string& path, const Image& image, const std::vector<std::string>& history,
                    const PixelStorage& storage, std::string& error);

// True when the FITS file at path is a primary HDU and nothing more, as its header says
// (doubtful cases say false): writeFitsWhole then writes a new image for it as
// writeFitsImage would, in this process.
bool fitsHoldsOnlyPrimary(const std::string& path);

// Writes a new file at path that is the FITS file `source` HDU by HDU, in order: HDUs
// in `changes` (by number, 0 = primary) get their new image or their HISTORY, every
// other HDU is copied unchanged. The new images alone are stored as `storage` says.
// The source file is read in a child process, so that a damaged HDU the tool never
// looked at fails as a message rather than ending the tool.
bool writeFitsWhole(const std::string& path, const std::string& source, const std::map<int, HduChange>& changes,
                    const PixelStorage& storage, std::string& error);

// A history line as HISTORY card texts of at most 72 characters, broken between words
// (a word longer than a card is broken where the card ends).
std::vector<std::string> wrapHistory(const std::string& line);

// The time of writing as a FITS DATE value (UTC, "2026-12-22T06:41:07"). SOURCE_DATE_EPOCH,
// when set to a number of seconds, gives the time instead, for outputs that must be the
// same bytes on every run.
std::string fitsDateNow();

}  // namespace cli
