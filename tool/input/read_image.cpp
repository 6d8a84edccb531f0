#include "tool/input/read_image.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>

#include "tool/input/child_process.h"
#include "tool/input/file_format.h"
#include "tool/input/fits_file.h"
#include "tool/input/image_wire.h"
#include "tool/input/tiff_file.h"

namespace cli {

namespace {

const Failure MEMORY_SHORT{Reason::Memory, "memory ran short: not enough memory to read the image"};

}  // namespace

// cfitsio trusts what a header says about compressed tiles: a garbled table makes its
// Rice decoder read far outside its buffers (SIGSEGV in fits_rdecomp), a tile size of
// 0 divides by zero while the header is parsed (SIGFPE in
// imcomp_get_compressed_image_par), and a long keyword value overflows a buffer (an
// abort from the C library's checks in ffc2j). A damaged file must not take the tool
// down, so the readers run in a child process, which hands the image back through a
// pipe (image_wire.h); a child that dies reports the file as damaged.

bool readImage(const std::string& path, const std::string& hdu, Image& image, Failure& error,
               const ReadChoices& choices) {
  // A megabyte of pipe instead of the default 64 KB: a large image crosses it in a
  // sixteenth of the wake-ups. Where the system refuses, the default serves.
  Child child;
  const auto work = [&](int toParent) {
    Image read;
    Failure why;
    bool ok = false;
    try {
      ok = readImageInProcess(path, hdu, read, why, choices);
    } catch (const std::bad_alloc&) {
      read = Image{};
      why = MEMORY_SHORT;
    }
    // A tool that stopped listening (it found the stream wrong) ends the sending, not
    // the child.
    std::signal(SIGPIPE, SIG_IGN);
    sendImage(toParent, ok, read, why);
    return 0;
  };
  if (!startChild("reading", 1 << 20, work, child, error.message)) {
    error.reason = Reason::Memory;  // where a process cannot be started, memory is what runs short
    return false;
  }
  bool ok = false;
  bool received = false, memoryShort = false;
  try {
    received = receiveImage(child.fromChild, ok, image, error);
  } catch (const std::bad_alloc&) {
    memoryShort = true;
  }
  const int status = finishChild(child);
  if (memoryShort) {
    image = Image{};
    error = MEMORY_SHORT;
    return false;
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    // Not a library fault: the system ended it, most often for want of memory.
    image = Image{};
    error = {Reason::Memory, "reading it was killed (by the system, most often as memory ran short)"};
    return false;
  }
  if (!received || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    image = Image{};
    error = {Reason::CorruptFile, "the file is damaged: reading it failed inside the image library"};
    if (WIFSIGNALED(status)) error.message += std::string(" (") + strsignal(WTERMSIG(status)) + ")";
    return false;
  }
  return ok;
}

bool readImageInProcess(const std::string& path, const std::string& hdu, Image& image, Failure& error,
                        const ReadChoices& choices) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    error = errno == ENOENT ? Failure{Reason::NoSuchFile, "no such file"} : Failure{Reason::Unreadable, std::strerror(errno)};
    return false;
  }
  if (std::string notFile = notAFile(path); !notFile.empty()) {
    error = {Reason::Unreadable, std::move(notFile)};
    return false;
  }
  if (access(path.c_str(), R_OK) != 0) {
    error = {Reason::Unreadable, "cannot read the file (permission denied)"};
    return false;
  }
  switch (sniffFormat(path)) {
    case FileFormat::Fits:
      return readFits(path, hdu, image, error, choices);
    case FileFormat::Tiff:
      if (!hdu.empty()) {
        error = {Reason::NoSuchHdu, choices.words.hdu + " applies to FITS files only"};
        return false;
      }
      return readTiff(path, image, error);
    default:
      error = {Reason::NotAnImage, "not an image: neither a FITS nor a TIFF file"};
      return false;
  }
}

bool readImage(const std::string& path, const std::string& hdu, Image& image, std::string& error) {
  Failure failure;
  const bool ok = readImage(path, hdu, image, failure);
  error = std::move(failure.message);
  return ok;
}

bool readImageInProcess(const std::string& path, const std::string& hdu, Image& image, std::string& error) {
  Failure failure;
  const bool ok = readImageInProcess(path, hdu, image, failure);
  error = std::move(failure.message);
  return ok;
}

}  // namespace cli
