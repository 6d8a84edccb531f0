// What went wrong, as a kind that decides (the tool's exit status, the Python
// exception, the run report's `reason`), beside a message that only explains: no
// decision reads a message's words. One table holds every kind with its stable code.
#pragma once

#include <string>

namespace cli {

enum class Reason {
  None,
  // Failures of an input's job.
  Usage,         // the settings cannot make a job (a usage error)
  NoSuchFile,    // the input is not there
  Unreadable,    // it is there and cannot be read (permission, a directory, I/O)
  NotAnImage,    // readable, and no image in it (a table, a PNG, text)
  NoSuchHdu,     // the HDU asked for is not in the file, or not of a FITS file
  Unsupported,   // an image of a kind the tool does not take (axes, planes, colour space)
  TooLarge,      // beyond the sizes the plug-in takes
  CorruptFile,   // truncated or damaged
  InputChanged,  // the input changed (or was replaced) while its job read it
  Memory,        // memory ran short
  NoPlugin,      // the plug-in cannot be found or loaded
  AllBlank,      // every pixel is blank
  NoStars,       // the PSF fit is refused for want of usable stars
  PsfRefused,    // the PSF fit is refused by its other checks
  PluginFailed,  // the plug-in refused the fields or its run ended short
  NotFinite,     // the result holds NaN or infinite pixels where the image is finite
  Exists,        // an output exists and may not be replaced
  Unwritable,    // an output cannot be written there (no directory, no permission, a directory)
  WriteFailed,   // writing failed half way (a full disk); nothing is left behind
  TaskFailed,    // the process running the job died (a batch's worker)
  // Warnings: the job went on.
  InputNote,     // the reader changed or left out something of the input
  NotCarried,    // the output cannot keep something of the input
  Clipped,       // pixels of the result clipped to an integer type's range
  PluginPsfCheck,  // the plug-in's own PSF estimate fails a check (with psf_from plugin)
  GivenPsfCheck,   // PSF fields given fail a check
  ImageCentre,     // the fit was refused: the radii given run about the image centre
  LAST = ImageCentre,
};

// The stable code of a kind ("no-stars", "exists", ...), as the run report and the
// Python package have it; "" for None.
const char* reasonCode(Reason reason);

// A failure: its kind and, for people, why (without the input's name).
struct Failure {
  Reason reason = Reason::None;
  std::string message;
};

// A warning: the job went on, and this is worth knowing.
struct Warning {
  Reason reason = Reason::InputNote;
  std::string message;
};

}  // namespace cli
