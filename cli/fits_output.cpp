#include "cli/fits_output.h"

#include <fcntl.h>
#include <fitsio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "cli/child_process.h"
#include "cli/pipe_io.h"
#include "platform/large_pages.h"

namespace cli {

namespace {

std::string statusText(int status) {
  if (status == MEMORY_ALLOCATION) return "memory ran short: not enough memory to write the file";
  char text[FLEN_STATUS] = {};
  fits_get_errstatus(status, text);
  return "FITS error " + std::to_string(status) + ": " + text;
}

std::string keywordOf(const std::string& card) {
  std::string name = card.substr(0, std::min<std::size_t>(8, card.size()));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

std::vector<char> cString(const std::string& s) {
  std::vector<char> text(s.begin(), s.end());
  text.push_back('\0');
  return text;
}

// A FITS file built in memory: cfitsio creates files by name, and a name may already
// be a planted link; memory is written out below through a descriptor made with O_EXCL.
//
// cfitsio's memory driver takes everything up to the end of the allocation for file
// content when it looks for the end of the file, so memory must be zero beyond what it
// has written: the buffer starts zeroed and grows through zeroedRealloc.
thread_local std::size_t memoryCapacity = 0;

void* zeroedRealloc(void* old, std::size_t size) {
  void* grown = std::realloc(old, size);
  if (grown && size > memoryCapacity)
    std::memset(static_cast<char*>(grown) + memoryCapacity, 0, size - memoryCapacity);
  if (grown) memoryCapacity = size;
  return grown;
}

struct MemoryFits {
  void* buffer = nullptr;
  std::size_t size = 0;
  fitsfile* f = nullptr;
  MemoryFits() = default;
  MemoryFits(const MemoryFits&) = delete;
  MemoryFits& operator=(const MemoryFits&) = delete;
  ~MemoryFits() {
    if (f) {
      int status = 0;
      fits_close_file(f, &status);
    }
    std::free(buffer);
  }
  // `expected`: about how large the file will be. Room for all of it from the start:
  // grown block by block as cfitsio writes, a large image's buffer would be zeroed and
  // faulted in one stretch after another by one thread.
  bool create(int& status, std::size_t expected = 0) {
    size = std::max<std::size_t>(2880 * 10, (expected + 2880 * 10 + 2879) / 2880 * 2880);
    buffer = allocLarge(size);
    if (!buffer) return false;
    populateLarge(buffer, size);
    std::memset(buffer, 0, size);
    memoryCapacity = size;
    return fits_create_memfile(&f, &buffer, &size, 2880 * 100, zeroedRealloc, &status) == 0;
  }
};

// Closes the memory file (which flushes it) and writes it to a new file at path.
bool saveMemory(MemoryFits& memory, const std::string& path, int& status, std::string& error) {
  // The memory driver leaves size at the allocation; the file ends where the data of
  // the last HDU, the current one, end (padded to a block) once everything is flushed.
  LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
  fits_flush_file(memory.f, &status);
  fits_get_hduaddrll(memory.f, &headStart, &dataStart, &dataEnd, &status);
  fitsfile* f = memory.f;
  memory.f = nullptr;
  fits_close_file(f, &status);
  if (status) {
    error = statusText(status);
    return false;
  }
  const std::size_t length = static_cast<std::size_t>((dataEnd + 2879) / 2880 * 2880);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  const bool written = writeAll(fd, memory.buffer, std::min(length, memory.size));
  const int writeErrno = errno;
  if (close(fd) != 0 || !written) {
    error = std::strerror(written ? errno : writeErrno);
    return false;
  }
  return true;
}

int imageType(const PixelStorage& s) {
  switch (s.bitpix) {
    case 8:
      return BYTE_IMG;
    case 16:
      return s.unsigned16 ? USHORT_IMG : SHORT_IMG;
    case 32:
      return LONG_IMG;
    case -64:
      return DOUBLE_IMG;
    default:
      return FLOAT_IMG;
  }
}

// The pixels in the storage's type, written to the current HDU.
template <class T>
void writeIntegers(fitsfile* f, int type, const Image& image, const PixelStorage& storage, T blank,
                   long long blankKey, IntegerConversion& what, int& status) {
  std::vector<T> values = toIntegers<T>(image.pixels, rangeOf(storage), blank, true, what);
  if (what.blanks) {
    fits_update_key_lng(f, "BLANK", blankKey, "value of blank pixels", &status);
    fits_set_imgnull(f, blankKey, &status);
  }
  fits_write_img(f, type, 1, static_cast<LONGLONG>(values.size()), values.data(), &status);
}

// A new image HDU after the current one (or the primary of an empty file), holding
// image as storage says, its cards, a fresh DATE and the history.
void writeImageHdu(fitsfile* f, const Image& image, const std::vector<std::string>& history,
                   const PixelStorage& storage, int& status) {
  if (storage.compression != Compression::None) {
    fits_set_compression_type(f, storage.compression == Compression::Rice ? RICE_1 : GZIP_2, &status);
    if (!storage.isInteger()) {
      fits_set_quantize_level(f, storage.quantize ? *storage.quantize : 0.0f, &status);
      // A fixed dither: the same image gives the same bytes on every run.
      fits_set_dither_seed(f, 1, &status);
    }
  }
  long naxes[3] = {image.width, image.height, image.planes};
  fits_create_img(f, imageType(storage), image.planes > 1 ? 3 : 2, naxes, &status);
  fits_set_compression_type(f, 0, &status);  // 0, not NOCOMPRESS: cfitsio takes any non-zero type as a request

  // cfitsio starts a header with its own copy of the standard COMMENT lines, which the
  // input usually carries too.
  std::vector<std::string> present;
  int keys = 0;
  fits_get_hdrspace(f, &keys, nullptr, &status);
  for (int i = 1; i <= keys && !status; ++i) {
    char card[FLEN_CARD] = {};
    fits_read_record(f, i, card, &status);
    present.emplace_back(card);
  }
  for (const std::string& card : image.cards) {
    const std::string key = keywordOf(card);
    if (key == "DATE") continue;  // written fresh below
    // The name cfitsio gives a compressed primary image; this one is not compressed.
    if (key == "EXTNAME" && card.find("'COMPRESSED_IMAGE'") != std::string::npos) continue;
    if (std::find(present.begin(), present.end(), card) != present.end()) continue;
    fits_write_record(f, cString(card).data(), &status);
  }
  fits_update_key_str(f, "DATE", cString(fitsDateNow()).data(), "when this HDU was written (UTC)", &status);

  IntegerConversion what;
  switch (storage.bitpix) {
    case 8:
      writeIntegers<std::uint8_t>(f, TBYTE, image, storage, 0, 0, what, status);
      break;
    case 16:
      if (storage.unsigned16)
        writeIntegers<std::uint16_t>(f, TUSHORT, image, storage, 0, -32768, what, status);
      else
        writeIntegers<std::int16_t>(f, TSHORT, image, storage, -32768, -32768, what, status);
      break;
    case 32:
      writeIntegers<std::int32_t>(f, TINT, image, storage, INT32_MIN, INT32_MIN, what, status);
      break;
    default:
      fits_write_img(f, TFLOAT, 1, static_cast<LONGLONG>(image.pixels.size()),
                     const_cast<float*>(image.pixels.data()), &status);
  }
  std::vector<std::string> lines = history;
  if (storage.bitpix != -32 || storage.compression != Compression::None)
    lines.push_back(describeStorage(storage, what, true));
  for (const std::string& line : lines)
    for (const std::string& card : wrapHistory(line)) fits_write_history(f, cString(card).data(), &status);
  if (image.checksum) fits_write_chksum(f, &status);
}

bool copyWhole(const std::string& path, const std::string& source, const std::map<int, HduChange>& changes,
               const PixelStorage& storage, std::string& error) {
  int status = 0;
  fitsfile* in = nullptr;
  if (fits_open_diskfile(&in, source.c_str(), READONLY, &status)) {
    error = "cannot read " + source + " again: " + statusText(status);
    return false;
  }
  struct Closer {
    fitsfile* f;
    ~Closer() {
      int s = 0;
      fits_close_file(f, &s);
    }
  } closeIn{in};
  MemoryFits out;
  if (!out.create(status)) {
    error = status ? statusText(status) : "memory ran short: not enough memory to write the file";
    return false;
  }
  int count = 0;
  fits_get_num_hdus(in, &count, &status);
  for (int i = 0; i < count && !status; ++i) {
    fits_movabs_hdu(in, i + 1, nullptr, &status);
    const auto change = changes.find(i);
    if (change != changes.end() && change->second.image) {
      writeImageHdu(out.f, *change->second.image, change->second.history, storage, status);
      continue;
    }
    fits_copy_hdu(in, out.f, 0, &status);
    if (change == changes.end() || change->second.history.empty()) continue;
    for (const std::string& line : change->second.history)
      for (const std::string& card : wrapHistory(line)) fits_write_history(out.f, cString(card).data(), &status);
    char value[FLEN_VALUE];
    int missing = 0;
    if (fits_read_keyword(out.f, "CHECKSUM", value, nullptr, &missing) == 0) fits_write_chksum(out.f, &status);
  }
  if (status) {
    error = statusText(status);
    return false;
  }
  return saveMemory(out, path, status, error);
}

}  // namespace

std::vector<std::string> wrapHistory(const std::string& line) {
  constexpr std::size_t WIDTH = 72;
  std::vector<std::string> cards;
  std::size_t start = 0;
  while (start < line.size()) {
    if (line.size() - start <= WIDTH) {
      cards.push_back(line.substr(start));
      break;
    }
    // The last blank that lets the piece fit; none: break the word at the card's end.
    std::size_t cut = line.rfind(' ', start + WIDTH);
    std::size_t next;
    if (cut == std::string::npos || cut <= start) {
      cut = start + WIDTH;
      next = cut;
    } else {
      next = cut + 1;
    }
    std::string piece = line.substr(start, cut - start);
    while (!piece.empty() && piece.back() == ' ') piece.pop_back();
    cards.push_back(piece);
    start = next;
    while (start < line.size() && line[start] == ' ') ++start;
  }
  if (cards.empty()) cards.emplace_back();
  return cards;
}

std::string fitsDateNow() {
  std::time_t now = std::time(nullptr);
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch) {
    char* end = nullptr;
    const long long seconds = std::strtoll(epoch, &end, 10);
    if (*end == '\0' && seconds >= 0) now = static_cast<std::time_t>(seconds);
  }
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return text;
}

bool writeFitsImage(const std::string& path, const Image& image, const std::vector<std::string>& history,
                    const PixelStorage& storage, std::string& error) {
  int status = 0;
  MemoryFits out;
  const std::size_t pixelBytes = image.pixels.size() * static_cast<std::size_t>(std::abs(storage.bitpix) / 8);
  if (!out.create(status, pixelBytes + (image.cards.size() + history.size()) * 80)) {
    error = status ? statusText(status) : "memory ran short: not enough memory to write the file";
    return false;
  }
  writeImageHdu(out.f, image, history, storage, status);
  if (status) {
    error = statusText(status);
    return false;
  }
  return saveMemory(out, path, status, error);
}

bool writeFitsWhole(const std::string& path, const std::string& source, const std::map<int, HduChange>& changes,
                    const PixelStorage& storage, std::string& error) {
  const auto work = [&](int toParent) {
    std::string why;
    char ok = 0;
    try {
      ok = copyWhole(path, source, changes, storage, why) ? 1 : 0;
    } catch (const std::bad_alloc&) {
      why = "memory ran short: not enough memory to write the file";
    }
    const bool sent = writeAll(toParent, &ok, 1) && writeAll(toParent, why.data(), why.size());
    return sent ? 0 : 1;
  };
  Child child;
  if (!startChild("writing", 0, work, child, error)) return false;
  char ok = 0;
  std::string why;
  const bool received = readAll(child.fromChild, &ok, 1);
  char buffer[512];
  for (ssize_t n; (n = read(child.fromChild, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    why.append(buffer, static_cast<std::size_t>(n));
  }
  const int status = finishChild(child);
  if (!received || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "the input file is damaged: copying its other HDUs failed inside the FITS library";
    if (WIFSIGNALED(status)) error += std::string(" (") + strsignal(WTERMSIG(status)) + ")";
    return false;
  }
  if (!ok) error = why;
  return ok != 0;
}

}  // namespace cli
