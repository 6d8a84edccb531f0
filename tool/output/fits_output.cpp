#include "tool/output/fits_output.h"

#include <fcntl.h>
#include <fitsio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "tool/input/child_process.h"
#include "tool/input/pipe_io.h"
#include "tool/output/output_files.h"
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
  // For a header alone: cfitsio still grows the file to the end of the data it is told
  // of, to write the fill of the last block, and that growth is not zeroed (nor
  // touched: the system backs it as it is written).
  bool createForHeader(int& status) {
    size = 2880 * 10;
    buffer = std::calloc(size, 1);
    if (!buffer) return false;
    return fits_create_memfile(&f, &buffer, &size, 2880 * 100, std::realloc, &status) == 0;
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
  const int fd = createReserved(path);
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

// The start of a new image HDU after the current one (or the primary of an empty file):
// its layout, the image's cards and a fresh DATE.
void writeImageHeader(fitsfile* f, const Image& image, const PixelStorage& storage, int& status) {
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
}

void writeBlankKey(fitsfile* f, long long blankKey, int& status) {
  fits_update_key_lng(f, "BLANK", blankKey, "value of blank pixels", &status);
  fits_set_imgnull(f, blankKey, &status);
}

// The pixels as the storage holds them, before cfitsio makes them big-endian: the
// image's own floats, or its integers.
struct StoredPixels {
  int bitpix = -32;
  bool unsigned16 = false;
  const void* values = nullptr;
  std::size_t count = 0;
  IntegerConversion what;
  long long blankKey = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<std::int16_t> shorts;
  std::vector<std::uint16_t> unsignedShorts;
  std::vector<std::int32_t> ints;

  std::size_t size() const { return static_cast<std::size_t>(std::abs(bitpix) / 8); }
  // The type cfitsio is handed the values in (floats also for -64).
  int cfitsioType() const {
    switch (bitpix) {
      case 8: return TBYTE;
      case 16: return unsigned16 ? TUSHORT : TSHORT;
      case 32: return TINT;
      default: return TFLOAT;
    }
  }
};

void storedPixels(const Image& image, const PixelStorage& storage, StoredPixels& p) {
  p.bitpix = storage.bitpix;
  p.unsigned16 = storage.unsigned16;
  p.count = image.pixels.size();
  const IntegerRange range = rangeOf(storage);
  switch (storage.bitpix) {
    case 8:
      p.bytes = toIntegers<std::uint8_t>(image.pixels, range, 0, true, p.what);
      p.values = p.bytes.data();
      p.blankKey = 0;
      break;
    case 16:
      if (storage.unsigned16) {
        p.unsignedShorts = toIntegers<std::uint16_t>(image.pixels, range, 0, true, p.what);
        p.values = p.unsignedShorts.data();
      } else {
        p.shorts = toIntegers<std::int16_t>(image.pixels, range, -32768, true, p.what);
        p.values = p.shorts.data();
      }
      p.blankKey = -32768;
      break;
    case 32:
      p.ints = toIntegers<std::int32_t>(image.pixels, range, INT32_MIN, true, p.what);
      p.values = p.ints.data();
      p.blankKey = INT32_MIN;
      break;
    case -64:
      p.values = image.pixels.data();
      break;
    default:
      p.bitpix = -32;
      p.values = image.pixels.data();
  }
}

// The HISTORY cards that follow the pixels: the run's, and what the storage did.
void writeHistory(fitsfile* f, const std::vector<std::string>& history, const PixelStorage& storage,
                  const IntegerConversion& what, int& status) {
  std::vector<std::string> lines = history;
  if (storage.bitpix != -32 || storage.compression != Compression::None)
    lines.push_back(describeStorage(storage, what, true));
  for (const std::string& line : lines)
    for (const std::string& card : wrapHistory(line)) fits_write_history(f, cString(card).data(), &status);
}

// Quantised floats are integers in the file: a NaN among them would be quantised like
// any value and come back a large finite number. cfitsio stores a pixel as ZBLANK (read
// back as NaN) only where it equals a null value it is handed, and no NaN equals
// anything, so blanks are handed over as a finite value the image does not hold. Every
// non-finite pixel is a blank there: an integer cannot hold an infinity either. Returns
// false, writing nothing, for any other storage or an image without blanks.
bool writeQuantisedWithBlanks(fitsfile* f, const Image& image, const PixelStorage& storage, int& status) {
  if (storage.isInteger() || storage.compression == Compression::None || !storage.quantize) return false;
  const auto blank = [](float v) { return !std::isfinite(v); };
  if (std::none_of(image.pixels.begin(), image.pixels.end(), blank)) return false;
  float marker = -std::numeric_limits<float>::max();
  while (std::find(image.pixels.begin(), image.pixels.end(), marker) != image.pixels.end())
    marker = std::nextafter(marker, 0.0f);
  std::vector<float> marked(image.pixels);
  std::replace_if(marked.begin(), marked.end(), blank, marker);
  fits_write_imgnull(f, TFLOAT, 1, static_cast<LONGLONG>(marked.size()), marked.data(), &marker, &status);
  return true;
}

// A new image HDU after the current one (or the primary of an empty file), holding
// image as storage says, its cards, a fresh DATE and the history, all through cfitsio.
void writeImageHdu(fitsfile* f, const Image& image, const std::vector<std::string>& history,
                   const PixelStorage& storage, int& status) {
  writeImageHeader(f, image, storage, status);
  StoredPixels p;
  storedPixels(image, storage, p);
  if (p.what.blanks) writeBlankKey(f, p.blankKey, status);
  if (!writeQuantisedWithBlanks(f, image, storage, status))
    fits_write_img(f, p.cfitsioType(), 1, static_cast<LONGLONG>(p.count), const_cast<void*>(p.values), &status);
  writeHistory(f, history, storage, p.what, status);
  if (image.checksum) fits_write_chksum(f, &status);
}

// An unchanged HDU of the input after the current one, with the HISTORY its change adds;
// a checksum it carries is made again, unless it did not hold in the input: a damaged
// HDU is not given sums that vouch for it, and keeps the ones that say it is damaged.
void copyHdu(fitsfile* in, fitsfile* out, const HduChange* change, int& status) {
  fits_copy_hdu(in, out, 0, &status);
  if (!change || change->history.empty()) return;
  int dataOk = 0, hduOk = 0, verifyStatus = 0;
  fits_verify_chksum(in, &dataOk, &hduOk, &verifyStatus);
  const bool held = verifyStatus == 0 && dataOk >= 0 && hduOk >= 0;
  for (const std::string& line : change->history)
    for (const std::string& card : wrapHistory(line)) fits_write_history(out, cString(card).data(), &status);
  if (!held) {
    for (const std::string& card :
         wrapHistory("deconvolve: this HDU's CHECKSUM/DATASUM did not hold in the input and are kept as they were"))
      fits_write_history(out, cString(card).data(), &status);
    return;
  }
  char value[FLEN_VALUE];
  int missing = 0;
  if (fits_read_keyword(out, "CHECKSUM", value, nullptr, &missing) == 0) fits_write_chksum(out, &status);
}

// FITS files are made of blocks of this many bytes.
constexpr std::size_t BLOCK = 2880;

std::uint64_t paddedToBlock(std::uint64_t bytes) { return (bytes + BLOCK - 1) / BLOCK * BLOCK; }

// The plain copy: the whole file built by cfitsio in memory, then written out.
bool copyWholePlain(fitsfile* in, const std::string& path, const std::map<int, HduChange>& changes,
                    const PixelStorage& storage, std::string& error) {
  int status = 0;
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
    if (i > 0 && change != changes.end() && change->second.drop) continue;
    if (change != changes.end() && change->second.image)
      writeImageHdu(out.f, *change->second.image, change->second.history, storage, status);
    else
      copyHdu(in, out.f, change == changes.end() ? nullptr : &change->second, status);
  }
  if (status) {
    error = statusText(status);
    return false;
  }
  return saveMemory(out, path, status, error);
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
  return copyWholePlain(in, path, changes, storage, error);
}

// True when the file is a primary HDU and nothing more, as its header says: it is then
// copied with no HDU of its own kept, and no child is needed to read it again. Read
// here rather than by cfitsio, and doubtful cases (anything this does not follow) say
// false: the copy then takes the careful way.
bool onlyPrimary(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  long long bitpix = 0, naxis = -1;
  std::vector<long long> axes;
  std::vector<bool> seen;
  char block[BLOCK];
  constexpr int MAX_BLOCKS = 1000;
  for (int b = 0; b < MAX_BLOCKS; ++b) {
    if (pread(fd, block, BLOCK, static_cast<off_t>(b) * static_cast<off_t>(BLOCK)) != static_cast<ssize_t>(BLOCK))
      return false;
    for (int c = 0; c < 36; ++c) {
      const std::string card(block + 80 * c, 80);
      const std::string key = keywordOf(card);
      const bool valued = card.compare(8, 2, "= ") == 0;
      char* endOfNumber = nullptr;
      const long long number = valued ? std::strtoll(card.c_str() + 10, &endOfNumber, 10) : 0;
      // A number, then nothing or a comment.
      const std::size_t after =
          valued ? card.find_first_not_of(' ', static_cast<std::size_t>(endOfNumber - card.c_str())) : 0;
      const bool integer =
          valued && endOfNumber != card.c_str() + 10 && (after == std::string::npos || card[after] == '/');
      if (b == 0 && c == 0) {
        if (key != "SIMPLE" || !valued || card.find_first_not_of(' ', 10) != 29 || card[29] != 'T') return false;
        continue;
      }
      if (key == "END") {
        if (card.find_first_not_of(' ', 3) != std::string::npos || naxis < 0 || bitpix == 0) return false;
        std::uint64_t data = naxis > 0 ? static_cast<std::uint64_t>(std::llabs(bitpix) / 8) : 0;
        for (long long n = 0; n < naxis; ++n) {
          if (!seen[static_cast<std::size_t>(n)]) return false;
          const auto length = static_cast<std::uint64_t>(axes[static_cast<std::size_t>(n)]);
          if (length && data > UINT64_MAX / 2 / length) return false;
          data *= length;
        }
        const std::uint64_t headerBytes = static_cast<std::uint64_t>(b + 1) * BLOCK;
        return headerBytes + paddedToBlock(data) == static_cast<std::uint64_t>(st.st_size);
      }
      if (key == "BITPIX") {
        if (bitpix || !integer || (number != 8 && number != 16 && number != 32 && number != 64 && number != -32 &&
                                   number != -64))
          return false;
        bitpix = number;
      } else if (key == "NAXIS") {
        if (naxis >= 0 || !integer || number < 0 || number > 999) return false;
        naxis = number;
        axes.assign(static_cast<std::size_t>(naxis), 0);
        seen.assign(static_cast<std::size_t>(naxis), false);
      } else if (key.compare(0, 5, "NAXIS") == 0) {
        char* end = nullptr;
        const long n = std::strtol(key.c_str() + 5, &end, 10);
        if (naxis < 0 || *end || n < 1 || n > naxis || !integer || number < 0 || seen[static_cast<std::size_t>(n - 1)])
          return false;
        axes[static_cast<std::size_t>(n - 1)] = number;
        seen[static_cast<std::size_t>(n - 1)] = true;
      } else if (key == "GROUPS" || key == "PCOUNT" || key == "GCOUNT" || key == "XTENSION" || key == "SIMPLE") {
        return false;
      }
    }
  }
  return false;
}

}  // namespace

bool fitsHoldsOnlyPrimary(const std::string& path) { return onlyPrimary(path); }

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
  // A file of one HDU that gets a new image keeps nothing of the input: written as a
  // file of its own (the same bytes), in this process.
  if (changes.size() == 1 && changes.begin()->first == 0 && changes.begin()->second.image && onlyPrimary(source))
    return writeFitsImage(path, *changes.begin()->second.image, changes.begin()->second.history, storage, error);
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
