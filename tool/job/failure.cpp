/*
 * Maps each failure or warning kind to its fixed text code through a single switch. The codes are
 * string literals, so callers may keep the pointer and must not free it. Other readers match on
 * these words, so changing one changes what they see.
 */
#include "tool/job/failure.h"

namespace cli {

const char* reasonCode(Reason reason) {
  // There is no default, so a compiler that warns about unhandled enumerators can point out a new
  // kind added without a code. LAST shares ImageCentre's value and can't have a case of its own.
  switch (reason) {
    case Reason::None: return "";
    case Reason::Usage: return "usage";
    case Reason::NoSuchFile: return "no-such-file";
    case Reason::Unreadable: return "unreadable";
    case Reason::NotAnImage: return "not-an-image";
    case Reason::NoSuchHdu: return "no-such-hdu";
    case Reason::Unsupported: return "unsupported";
    case Reason::TooLarge: return "too-large";
    case Reason::CorruptFile: return "corrupt-file";
    case Reason::InputChanged: return "input-changed";
    case Reason::Memory: return "memory";
    case Reason::NoPlugin: return "no-plugin";
    case Reason::AllBlank: return "all-blank";
    case Reason::NoStars: return "no-stars";
    case Reason::PsfRefused: return "psf-refused";
    case Reason::PluginFailed: return "plugin-failed";
    case Reason::NotFinite: return "not-finite";
    case Reason::Exists: return "exists";
    case Reason::Unwritable: return "unwritable";
    case Reason::WriteFailed: return "write-failed";
    case Reason::TaskFailed: return "task-failed";
    case Reason::InputNote: return "input-note";
    case Reason::NotCarried: return "not-carried";
    case Reason::Clipped: return "clipped";
    case Reason::PluginPsfCheck: return "plugin-psf-check";
    case Reason::GivenPsfCheck: return "given-psf-check";
    case Reason::ImageCentre: return "image-centre";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "";
}

}  // namespace cli
