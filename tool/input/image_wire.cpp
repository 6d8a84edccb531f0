/*
 * Carries the outcome of an image read through a pipe as raw bytes. sendImage writes an
 * ImageShape, the error text, the description, the cards, the warnings and last the pixels;
 * receiveImage reads in exactly that order, so a field added to one side must be added to the
 * other. Counts travel in the shape, and the receiver checks them before it makes room.
 */
#include "tool/input/image_wire.h"

#include "tool/job/image_limits.h"
#include "tool/input/pipe_io.h"

namespace cli {

namespace {

// The length goes first as 64 bits, so an empty text is just eight zero bytes.
bool writeText(int fd, const std::string& text) {
  const std::uint64_t size = text.size();
  return writeAll(fd, &size, sizeof size) && writeAll(fd, text.data(), text.size());
}

bool readText(int fd, std::string& text) {
  std::uint64_t size = 0;
  // A length above 1 GiB is refused before the resize, so a garbled prefix cannot ask for that
  // much memory.
  if (!readAll(fd, &size, sizeof size) || size > (1u << 30)) return false;
  text.resize(static_cast<std::size_t>(size));
  return readAll(fd, text.data(), text.size());
}

struct ImageShape {
  // reason: the failure's kind
  std::int32_t ok, reason, width, height, planes, format, hdu, checksum, storedBitpix, storedUnsigned16;
  // The ten 32-bit fields before these take 40 bytes, so the 64-bit counts fall on an 8-byte
  // boundary without padding.
  std::uint64_t cards, warnings, pixels;
};

}  // namespace

void sendImage(int toParent, bool ok, const Image& image, const Failure& error) {
  const ImageShape shape{ok ? 1 : 0,
                         static_cast<std::int32_t>(error.reason),
                         image.width,
                         image.height,
                         image.planes,
                         static_cast<std::int32_t>(image.format),
                         image.hdu,
                         image.checksum ? 1 : 0,
                         image.storedBitpix,
                         image.storedUnsigned16 ? 1 : 0,
                         image.cards.size(),
                         image.warnings.size(),
                         image.pixels.size()};
  bool sent = writeAll(toParent, &shape, sizeof shape) && writeText(toParent, error.message) &&
              writeText(toParent, image.description);
  for (const std::string& card : image.cards) sent = sent && writeText(toParent, card);
  for (const std::string& warning : image.warnings) sent = sent && writeText(toParent, warning);
  // The result is dropped because the receiver notices a short stream by itself.
  if (sent) (void)writeAll(toParent, image.pixels.data(), image.pixels.size() * sizeof(float));
}

// The return value says whether the stream was whole, and ok whether the image could be read: a
// cleanly reported failure returns true with ok false.
bool receiveImage(int fromChild, bool& ok, Image& image, Failure& error) {
  ImageShape shape{};
  if (!readAll(fromChild, &shape, sizeof shape) || !readText(fromChild, error.message)) return false;
  // The range is checked before the cast, so error.reason holds no value beyond the enum's last.
  if (shape.reason < 0 || shape.reason > static_cast<std::int32_t>(Reason::LAST)) return false;
  error.reason = static_cast<Reason>(shape.reason);
  image = Image{};
  if (!readText(fromChild, image.description)) return false;
  ok = shape.ok != 0;
  image.width = shape.width;
  image.height = shape.height;
  image.planes = shape.planes;
  image.format = static_cast<FileFormat>(shape.format);
  image.hdu = shape.hdu;
  image.checksum = shape.checksum != 0;
  image.storedBitpix = shape.storedBitpix;
  image.storedUnsigned16 = shape.storedUnsigned16 != 0;
  // The child checked the size against the limits before it read a pixel; a child that
  // says otherwise gets no room made for it.
  if (shape.pixels != image.planeSize() * static_cast<std::uint64_t>(image.planes < 0 ? 0 : image.planes) &&
      !(shape.pixels == 0 && !ok))
    return false;
  // At most three full planes are accepted, before the resize below.
  if (shape.pixels > 3 * static_cast<std::uint64_t>(maxPlanePixels())) return false;
  if (shape.cards > (1u << 24) || shape.warnings > (1u << 16)) return false;
  image.cards.resize(static_cast<std::size_t>(shape.cards));
  for (std::string& card : image.cards)
    if (!readText(fromChild, card)) return false;
  image.warnings.resize(static_cast<std::size_t>(shape.warnings));
  for (std::string& warning : image.warnings)
    if (!readText(fromChild, warning)) return false;
  if (shape.pixels == 0) return true;
  image.pixels.resize(static_cast<std::size_t>(shape.pixels));
  return readAll(fromChild, image.pixels.data(), image.pixels.size() * sizeof(float));
}

}  // namespace cli
