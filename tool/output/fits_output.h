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

// How a file is written. Fast: cfitsio makes the headers and copies the input's other
// HDUs, the tool stores its own pixels itself, over its threads; a file of one HDU is
// copied without a child process. Plain: cfitsio writes everything. Both write the
// same bytes; Plain is the reference that Fast is tested against.
enum class FitsWriter { Fast, Plain };

// Writes a new file at path (which must not exist) holding image, its cards and the
// history. A compressed one holds an empty primary HDU and the image in the first
// extension, as tile-compressed files do.
bool writeFitsImage(const std::string& path, const Image& image, const std::vector<std::string>& history,
                    const PixelStorage& storage, std::string& error, FitsWriter writer = FitsWriter::Fast);

// What writeFitsImage writes, in two steps that may lie apart: the pixels first, after a
// header made with a first history, then the header with the history as it ends up. A
// run's pixels are so written while its HISTORY line that depends on the PSF fit waits
// for the fit. Only for images the fast writer stores (applies); a file left unfinished
// is removed.
class StagedFitsImage {
 public:
  StagedFitsImage();
  ~StagedFitsImage();
  StagedFitsImage(const StagedFitsImage&) = delete;
  StagedFitsImage& operator=(const StagedFitsImage&) = delete;

  static bool applies(const Image& image, const PixelStorage& storage);
  // Creates path (which must not exist) and writes image's data unit.
  bool writePixels(const std::string& path, const Image& image, const std::vector<std::string>& history,
                   const PixelStorage& storage, std::string& error);
  // Writes the header and closes the file, which then holds the bytes of
  // writeFitsImage(path, image, history, storage). image holds the very pixels given to
  // writePixels (the same buffer, unchanged), storage is the same. False with error when
  // writing fails; false with moved when this header takes another number of blocks
  // than the first: the file is then removed, to be written afresh.
  bool writeHeader(const Image& image, const std::vector<std::string>& history, bool& moved, std::string& error);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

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
                    const PixelStorage& storage, std::string& error, FitsWriter writer = FitsWriter::Fast);

// A history line as HISTORY card texts of at most 72 characters, broken between words
// (a word longer than a card is broken where the card ends).
std::vector<std::string> wrapHistory(const std::string& line);

// The time of writing as a FITS DATE value (UTC, "2026-12-22T06:41:07"). SOURCE_DATE_EPOCH,
// when set to a number of seconds, gives the time instead, for outputs that must be the
// same bytes on every run.
std::string fitsDateNow();

}  // namespace cli
