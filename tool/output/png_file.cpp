/*
 * Draws the whole picture into a byte buffer first and only then creates the output, which libpng
 * writes in one call. The descriptor belongs to the FILE once fdopen succeeds, and fclose then
 * closes both. Success needs the write and the close to work; otherwise error says which system or
 * libpng message came first.
 */
#include "tool/output/png_file.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tool/output/output_files.h"

namespace cli {

bool writePng(const std::string& path, const Image& image, const Stretch& stretch, bool bottomUp,
              std::string& error) {
  // An image with two planes, or more than three, is drawn in grey from its first plane.
  const int channels = image.planes == 3 ? 3 : 1;
  const std::size_t width = static_cast<std::size_t>(image.width);
  const std::size_t height = static_cast<std::size_t>(image.height);
  std::vector<unsigned char> bytes(width * height * channels);
  for (int c = 0; c < channels; ++c) {
    const float* plane = image.plane(c);
    for (std::size_t y = 0; y < height; ++y)
      for (std::size_t x = 0; x < width; ++x) {
        // With bottomUp and a height of 100, image row 0 goes to picture row 99.
        const std::size_t row = bottomUp ? height - 1 - y : y;
        bytes[(x + row * width) * channels + c] = stretchedLevel(stretch, c, plane[x + y * width]);
      }
  }

  const int fd = createReserved(path);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  FILE* out = fdopen(fd, "wb");
  if (!out) {
    error = std::strerror(errno);
    close(fd);
    return false;
  }
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(width);
  png.height = static_cast<png_uint_32>(height);
  png.format = channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
  const bool written = png_image_write_to_stdio(&png, out, 0, bytes.data(), 0, nullptr) != 0;
  if (!written) error = png.message;
  png_image_free(&png);
  // Buffered data may reach the disk only now, so a full disk can show up as a failed close.
  const bool closed = std::fclose(out) == 0;
  if (written && !closed) error = std::strerror(errno);
  return written && closed;
}

}  // namespace cli
