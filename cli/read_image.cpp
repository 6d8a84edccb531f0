#include "cli/read_image.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "cli/file_format.h"
#include "cli/fits_file.h"
#include "cli/image_wire.h"
#include "cli/tiff_file.h"

namespace cli {

// cfitsio trusts what a header says about compressed tiles: a garbled table makes its
// Rice decoder read far outside its buffers (SIGSEGV in fits_rdecomp), a tile size of
// 0 divides by zero while the header is parsed (SIGFPE in
// imcomp_get_compressed_image_par), and a long keyword value overflows a buffer (an
// abort from the C library's checks in ffc2j). A damaged file must not take the tool
// down, so the readers run in a child process, which hands the image back through a
// pipe; a child that dies reports the file as damaged.

bool readImage(const std::string& path, const std::string& hdu, Image& image, std::string& error) {
  int channel[2];
  if (pipe(channel) != 0) {
    error = std::string("cannot start reading: ") + std::strerror(errno);
    return false;
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    close(channel[0]);
    close(channel[1]);
    error = std::string("cannot start reading: ") + std::strerror(errno);
    return false;
  }
  if (child == 0) {
    close(channel[0]);
    // A library fault ends the child quietly; the parent tells the user.
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(signal, SIG_DFL);
    Image read;
    std::string why;
    const bool ok = readImageInProcess(path, hdu, read, why);
    sendImage(channel[1], ok, read, why);
    close(channel[1]);
    _exit(0);
  }
  close(channel[1]);
  bool ok = false;
  const bool received = receiveImage(channel[0], ok, image, error);
  close(channel[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!received || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    image = Image{};
    error = "the file is damaged: reading it failed inside the image library";
    if (WIFSIGNALED(status)) error += std::string(" (") + strsignal(WTERMSIG(status)) + ")";
    return false;
  }
  return ok;
}

bool readImageInProcess(const std::string& path, const std::string& hdu, Image& image, std::string& error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    error = errno == ENOENT ? "no such file" : std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = "is a directory, not an image";
    return false;
  }
  if (access(path.c_str(), R_OK) != 0) {
    error = "cannot read the file (permission denied)";
    return false;
  }
  switch (sniffFormat(path)) {
    case FileFormat::Fits:
      return readFits(path, hdu, image, error);
    case FileFormat::Tiff:
      if (!hdu.empty()) {
        error = "--hdu applies to FITS files only";
        return false;
      }
      return readTiff(path, image, error);
    default:
      error = "not an image: neither a FITS nor a TIFF file";
      return false;
  }
}

}  // namespace cli
