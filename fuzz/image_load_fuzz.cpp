// The command-line tool's image loading on any file: it must either deliver an image
// of the size it claims or fail with a message, and never change the file.
//
// The readers run in this process, where libFuzzer sees their coverage. Tile-compressed
// FITS is left out: cfitsio's own decompression crashes on damaged tile tables (an
// overflowing strncat, a division by a tile size of 0, reads far outside its buffers),
// which the tool survives only because it reads in a child process; fuzzing through
// that child would find nothing but cfitsio's faults, at a hundredth of the speed. The
// damaged files found so far are kept as regression inputs and read through the child
// by the fault tests.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tool/input/input_file.h"
#include "tool/input/read_image.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// One scratch file per process, rewritten for every input.
const std::string& scratchPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/image_load_fuzz.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    check(fd >= 0);
    close(fd);
    std::string made(name.data());
    static std::string removeAtExit;
    removeAtExit = made;
    std::atexit([] { unlink(removeAtExit.c_str()); });
    return made;
  }();
  return path;
}

std::string readBack(const std::string& path) {
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY);
  check(fd >= 0);
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (std::string_view(reinterpret_cast<const char*>(data), size).find("ZIMAGE") != std::string_view::npos) {
    return 0;
  }
  const std::string& path = scratchPath();
  {
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    check(fd >= 0);
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = write(fd, data + done, size - done);
      check(n > 0);
      done += static_cast<std::size_t>(n);
    }
    close(fd);
  }

  cli::Image image;
  std::string error;
  // Opened as a job opens its input: a gzip-compressed file is inflated here.
  cli::InputFile held;
  cli::Failure opening;
  if (!held.open(path, opening)) {
    check(!opening.message.empty());
    check(readBack(path) == std::string(reinterpret_cast<const char*>(data), size));
    return 0;
  }
  // DECONV_FUZZ_THROUGH_CHILD: read as the tool does, for telling a fault of the
  // readers from one of the libraries that the child process contains.
  static const bool throughChild = std::getenv("DECONV_FUZZ_THROUGH_CHILD") != nullptr;
  const bool read = throughChild ? cli::readImage(held.path(), "", image, error)
                                 : cli::readImageInProcess(held.path(), "", image, error);
  if (read) {
    check(image.width >= 1 && image.height >= 1);
    check(image.planes == 1 || image.planes == 3);
    check(image.pixels.size() == image.planeSize() * static_cast<std::size_t>(image.planes));
    check(image.format == cli::FileFormat::Fits || image.format == cli::FileFormat::Tiff);
  } else {
    check(!error.empty());
  }
  check(readBack(path) == std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
