/*
 * Carries the outcome of an image read across a pipe: a fixed header with sizes and counts, then
 * the error text, description, cards, warnings and finally the raw floats. Sender and receiver
 * must keep exactly this order, since nothing in the stream marks where a part begins.
 */
#include "cli/image_wire.h"

#include <cstdint>

#include "cli/pipe_io.h"
#include "platform/large_pages.h"

namespace cli {

namespace {

bool writeText(int fd, const std::string& text) {
  const std::uint64_t size = text.size();
  return writeAll(fd, &size, sizeof size) && writeAll(fd, text.data(), text.size());
}

// A length above 1 GiB is refused before resize, so a garbled prefix cannot demand a huge
// allocation.
bool readText(int fd, std::string& text) {
  std::uint64_t size = 0;
  if (!readAll(fd, &size, sizeof size) || size > (1u << 30)) return false;
  text.resize(static_cast<std::size_t>(size));
  return readAll(fd, text.data(), text.size());
}

// Copied as raw bytes, so both ends need the same struct layout. sendImage fills it by position: a
// new field must go in the same place there.
struct ImageShape {
  std::int32_t ok, width, height, planes, format, hdu, checksum;
  std::uint64_t cards, warnings, pixels;
};

}  // namespace

void sendImage(int fd, bool ok, const Image& image, const std::string& error) {
  const ImageShape shape{ok ? 1 : 0,
                         image.width,
                         image.height,
                         image.planes,
                         static_cast<std::int32_t>(image.format),
                         image.hdu,
                         image.checksum ? 1 : 0,
                         image.cards.size(),
                         image.warnings.size(),
                         image.pixels.size()};
  bool sent = writeAll(fd, &shape, sizeof shape) && writeText(fd, error) && writeText(fd, image.description);
  for (const std::string& card : image.cards) sent = sent && writeText(fd, card);
  for (const std::string& warning : image.warnings) sent = sent && writeText(fd, warning);
  sent = sent && writeAll(fd, image.pixels.data(), image.pixels.size() * sizeof(float));
  (void)sent;  // a parent that stopped listening learns nothing more from a status
}

// On false, ok, image and error may already be partly overwritten. The pixel count must equal
// width x height x planes, so 300 x 200 x 3 needs 180000; a failed read may send none whatever its
// shape.
bool receiveImage(int fd, bool& ok, Image& image, std::string& error) {
  ImageShape shape{};
  if (!readAll(fd, &shape, sizeof shape) || !readText(fd, error)) return false;
  image = Image{};
  if (!readText(fd, image.description)) return false;
  ok = shape.ok != 0;
  image.width = shape.width;
  image.height = shape.height;
  image.planes = shape.planes;
  image.format = static_cast<FileFormat>(shape.format);
  image.hdu = shape.hdu;
  image.checksum = shape.checksum != 0;
  // The child checked the size against the limits before it read a pixel.
  if (shape.pixels != image.planeSize() * static_cast<std::uint64_t>(image.planes < 0 ? 0 : image.planes) &&
      !(shape.pixels == 0 && !ok))
    return false;
  // Counts are bounded before the vectors grow: 16777216 cards and 65536 warnings at most.
  if (shape.cards > (1u << 24) || shape.warnings > (1u << 16)) return false;
  image.cards.resize(static_cast<std::size_t>(shape.cards));
  for (std::string& card : image.cards)
    if (!readText(fd, card)) return false;
  image.warnings.resize(static_cast<std::size_t>(shape.warnings));
  for (std::string& warning : image.warnings)
    if (!readText(fd, warning)) return false;
  // Room is requested first because resize writes a zero to every float before readAll overwrites
  // it.
  reserveLarge(image.pixels, static_cast<std::size_t>(shape.pixels));
  image.pixels.resize(static_cast<std::size_t>(shape.pixels));
  return readAll(fd, image.pixels.data(), image.pixels.size() * sizeof(float));
}

}  // namespace cli
