#include "tool/input/image_wire.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "tool/job/image_limits.h"
#include "tool/input/pipe_io.h"
#include "platform/large_pages.h"
#include "platform/thread_shares.h"

namespace cli {

namespace {

bool writeText(int fd, const std::string& text) {
  const std::uint64_t size = text.size();
  return writeAll(fd, &size, sizeof size) && writeAll(fd, text.data(), text.size());
}

bool readText(int fd, std::string& text) {
  std::uint64_t size = 0;
  if (!readAll(fd, &size, sizeof size) || size > (1u << 30)) return false;
  text.resize(static_cast<std::size_t>(size));
  return readAll(fd, text.data(), text.size());
}

struct ImageShape {
  // reason: the failure's kind
  std::int32_t ok, reason, width, height, planes, format, hdu, checksum, storedBitpix, storedUnsigned16;
  std::uint64_t cards, warnings, pixels;
  std::uint64_t address;  // where the pixels are in the child's memory
};

// Where announcePixels writes, and whether it has.
int announceTo = -1;
bool announced = false;
// What handOverPixels gave out (the child ends without freeing it).
float* handedOver = nullptr;
std::size_t handedCount = 0;

// The tool's word to the child once it has the shape.
constexpr char PIXELS_TAKEN = 't';
constexpr char PIXELS_ON_PIPE = 'p';

// One share of a pull: the whole range or nothing. A short copy means that the range
// ends in unmapped memory; the rest is tried once more, as the kernel may stop early.
Pulled pullRange(pid_t pid, std::uint64_t address, char* into, std::size_t bytes) {
  while (bytes > 0) {
    iovec local{into, bytes};
    iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), bytes};
    const ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    // Refused outright (EPERM: ptrace rules or a seccomp filter; ENOSYS), or short of
    // kernel memory for it: the pipe still serves. Anything else is the child's doing.
    if (n < 0) return errno == EPERM || errno == ENOSYS || errno == ENOMEM ? Pulled::NotAllowed : Pulled::Failed;
    if (n == 0) return Pulled::Failed;
    into += n;
    address += static_cast<std::uint64_t>(n);
    bytes -= static_cast<std::size_t>(n);
  }
  return Pulled::Done;
}

}  // namespace

void announcePixelsOn(int toParent) {
  announceTo = toParent;
  announced = false;
}

void announcePixels(std::size_t count) {
  if (announceTo < 0 || announced) return;
  announced = true;
  const std::uint64_t n = count;
  (void)writeAll(announceTo, &n, sizeof n);
}

float* handOverPixels(std::size_t count) {
  if (announceTo < 0 || handedOver || count == 0 || count > SIZE_MAX / sizeof(float)) return nullptr;
  handedOver = static_cast<float*>(allocLarge(count * sizeof(float)));
  handedCount = handedOver ? count : 0;
  return handedOver;
}

bool& pixelsThroughPipe() {
  static bool pipe = false;
  return pipe;
}

Pulled pullFloats(pid_t pid, std::uint64_t address, float* into, std::size_t count) {
  std::size_t bytes = count * sizeof(float);
  if (bytes == 0) return Pulled::Done;
  if (address + bytes < address) return Pulled::Failed;
  // Below a few megabytes one thread copies faster than threads start.
  const std::size_t threads =
      bytes < 8 * LARGE_PAGE_BYTES ? 1 : static_cast<std::size_t>(std::max<std::int32_t>(1, largeBufferThreads()));
  const std::size_t share = (bytes / threads + 4095) & ~std::size_t{4095};
  std::atomic<int> worst{static_cast<int>(Pulled::Done)};
  auto pull = [&](std::size_t from) {
    const std::size_t size = std::min(share, bytes - from);
    const Pulled got = pullRange(pid, address + from, reinterpret_cast<char*>(into) + from, size);
    int seen = worst.load();
    while (static_cast<int>(got) > seen && !worst.compare_exchange_weak(seen, static_cast<int>(got))) {
    }
  };
  runShares(0, bytes, share, pull);
  return static_cast<Pulled>(worst.load());
}

void sendImage(int toParent, int fromParent, bool ok, const Image& image, const Failure& error) {
  announcePixels(0);  // a reader that stopped before it knew the size
  announceTo = -1;
  const bool handed = ok && image.pixels.empty() && handedOver;
  const float* pixels = handed ? handedOver : image.pixels.data();
  const std::size_t count = handed ? handedCount : image.pixels.size();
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
                         count,
                         reinterpret_cast<std::uintptr_t>(pixels)};
  bool sent = writeAll(toParent, &shape, sizeof shape) && writeText(toParent, error.message) &&
              writeText(toParent, image.description);
  for (const std::string& card : image.cards) sent = sent && writeText(toParent, card);
  for (const std::string& warning : image.warnings) sent = sent && writeText(toParent, warning);
  if (!sent || count == 0) return;  // a parent that stopped listening learns nothing more
  // The pixels must stay in this process until the tool has copied them; it says when
  // (or closes its end, having given up).
  char word = 0;
  ssize_t n;
  while ((n = recv(fromParent, &word, 1, 0)) < 0 && errno == EINTR) {
  }
  if (n == 1 && word == PIXELS_ON_PIPE)
    (void)writeAll(toParent, pixels, count * sizeof(float));
}

bool receiveImage(int fromChild, int toChild, pid_t pid, bool& ok, Image& image, Failure& error) {
  // While the child reads, the room for the pixels it announced is made here: the first
  // touch of tens of megabytes costs about as much as reading them. The count is only a
  // hint, held to what a reader accepts; the shape below decides.
  std::uint64_t announced = 0;
  if (!readAll(fromChild, &announced, sizeof announced)) return false;
  std::vector<float> room;
  if (announced > 0 && announced <= 3 * static_cast<std::uint64_t>(maxPlanePixels())) {
    reserveLarge(room, static_cast<std::size_t>(announced));
    room.resize(static_cast<std::size_t>(announced));
  }
  ImageShape shape{};
  if (!readAll(fromChild, &shape, sizeof shape) || !readText(fromChild, error.message)) return false;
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
  // The child checked the size against the limits before it read a pixel.
  if (shape.pixels != image.planeSize() * static_cast<std::uint64_t>(image.planes < 0 ? 0 : image.planes) &&
      !(shape.pixels == 0 && !ok))
    return false;
  if (shape.cards > (1u << 24) || shape.warnings > (1u << 16)) return false;
  image.cards.resize(static_cast<std::size_t>(shape.cards));
  for (std::string& card : image.cards)
    if (!readText(fromChild, card)) return false;
  image.warnings.resize(static_cast<std::size_t>(shape.warnings));
  for (std::string& warning : image.warnings)
    if (!readText(fromChild, warning)) return false;
  if (shape.pixels == 0) return true;
  if (room.size() == shape.pixels) {
    image.pixels = std::move(room);
  } else {
    room = {};
    reserveLarge(image.pixels, static_cast<std::size_t>(shape.pixels));
    image.pixels.resize(static_cast<std::size_t>(shape.pixels));
  }
  const Pulled pulled = pixelsThroughPipe()
                            ? Pulled::NotAllowed
                            : pullFloats(pid, shape.address, image.pixels.data(), image.pixels.size());
  // A child that is gone already leaves no one to tell: no SIGPIPE for the tool.
  const char word = pulled == Pulled::NotAllowed ? PIXELS_ON_PIPE : PIXELS_TAKEN;
  const bool told = send(toChild, &word, 1, MSG_NOSIGNAL) == 1;
  if (pulled == Pulled::Done) return true;
  if (pulled == Pulled::Failed || !told) return false;
  return readAll(fromChild, image.pixels.data(), image.pixels.size() * sizeof(float));
}

}  // namespace cli
