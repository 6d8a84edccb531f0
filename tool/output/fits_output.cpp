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

// The pixels as the storage holds them, before cfitsio or the fast writer makes them
// big-endian: the image's own floats, or its integers.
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
// The plain writer: writeImageHduFast writes the same bytes faster where it can.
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

// ---- The fast writer ----
//
// cfitsio builds the header of a new image HDU, in a memory file of its own; the pixels
// are converted to their stored big-endian form here, over the tool's threads, a slice
// at a time, and written to the file in order by one thread while the others convert
// the next slices: no buffer as large as the image, and no pass of cfitsio's over it.
// The bytes are those the plain writer gives (the tests hold the two to that).

// Keywords cfitsio reads back from a header to decide how it stores or sums the pixels.
// An image whose own cards hold one is left to the plain writer.
bool fastWritable(const Image& image, const PixelStorage& storage) {
  if (storage.compression != Compression::None) return false;
  if (image.planes < 1 || image.pixels.size() != image.planeSize() * static_cast<std::size_t>(image.planes))
    return false;
  for (const std::string& card : image.cards) {
    const std::string key = keywordOf(card);
    for (const char* layout : {"SIMPLE", "XTENSION", "BITPIX", "PCOUNT", "GCOUNT", "GROUPS", "BZERO", "BSCALE",
                               "BLANK", "CHECKSUM", "DATASUM", "END", "TFIELDS", "THEAP"})
      if (key == layout) return false;
    if (key.compare(0, 5, "NAXIS") == 0) return false;
  }
  return true;
}

// Sixteen bytes at a time, in the compiler's vector types (SSE2 on x86-64, whatever the
// target has elsewhere): one pass at the speed of memory rather than of a byte swap a
// value.
typedef std::uint8_t Bytes16 __attribute__((vector_size(16)));
typedef std::uint16_t Shorts8 __attribute__((vector_size(16)));
typedef std::uint32_t Words4 __attribute__((vector_size(16)));
typedef std::uint64_t Longs2 __attribute__((vector_size(16)));
typedef float Floats4 __attribute__((vector_size(16)));
typedef double Doubles2 __attribute__((vector_size(16)));
typedef float Floats2 __attribute__((vector_size(8)));

template <class V>
V load(const void* at) {
  V v;
  std::memcpy(&v, at, sizeof v);
  return v;
}
template <class V>
void store(void* at, V v) {
  std::memcpy(at, &v, sizeof v);
}
Shorts8 swap16(Shorts8 x) { return static_cast<Shorts8>((x << 8) | (x >> 8)); }
Words4 swap32(Words4 x) {
  x = (x << 16) | (x >> 16);
  return ((x & 0x00FF00FFu) << 8) | ((x >> 8) & 0x00FF00FFu);
}

// Pixels [first, first + count) in their stored big-endian form, as cfitsio stores
// them: unsigned 16-bit values offset by BZERO 32768 (the top bit flipped), floats
// widened to doubles for -64.
void encodeBigEndian(const StoredPixels& p, std::size_t first, std::size_t count, unsigned char* out) {
  // -64 is made from the image's floats: 4 bytes a value in, 8 out.
  const std::size_t inSize = p.bitpix == -64 ? 4 : p.size();
  const auto* in = static_cast<const unsigned char*>(p.values) + first * inSize;
  std::size_t i = 0;
  switch (p.bitpix) {
    case 8:
      std::memcpy(out, in, count);
      break;
    case 16: {
      const std::uint16_t flip = p.unsigned16 ? 0x8000 : 0;
      for (; i + 8 <= count; i += 8) store(out + 2 * i, swap16(load<Shorts8>(in + 2 * i) ^ flip));
      for (; i < count; ++i) {
        const std::uint16_t v = __builtin_bswap16(static_cast<std::uint16_t>(load<std::uint16_t>(in + 2 * i) ^ flip));
        store(out + 2 * i, v);
      }
      break;
    }
    case -64:
      for (; i + 2 <= count; i += 2) {
        const Doubles2 d = __builtin_convertvector(load<Floats2>(in + 4 * i), Doubles2);
        // Each double's two words swapped (by shifts, which GCC and Clang both have for
        // vectors, where their shuffles differ), then the bytes of each word.
        const Longs2 q = load<Longs2>(&d);
        store(out + 8 * i, swap32(reinterpret_cast<Words4>((q << 32) | (q >> 32))));
      }
      for (; i < count; ++i) {
        const double d = static_cast<double>(load<float>(in + 4 * i));
        store(out + 8 * i, __builtin_bswap64(load<std::uint64_t>(&d)));
      }
      break;
    default:  // 32-bit integers and floats alike
      for (; i + 4 <= count; i += 4) store(out + 4 * i, swap32(load<Words4>(in + 4 * i)));
      for (; i < count; ++i) store(out + 4 * i, __builtin_bswap32(load<std::uint32_t>(in + 4 * i)));
  }
}

// The FITS checksum arithmetic: a 32-bit ones' complement sum of big-endian words (the
// carries out of the top wrap round to the bottom). It is 0 only when every word is.
std::uint32_t onesAdd(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t s = std::uint64_t{a} + b;
  return static_cast<std::uint32_t>((s & 0xFFFFFFFFu) + (s >> 32));
}

// The sum of n bytes (a multiple of 4, starting on a word of the data unit): the upper
// and lower halves of the words are added up apart, in 32-bit lanes that cannot
// overflow within a megabyte, and folded together at the end.
std::uint32_t onesSum(const unsigned char* bytes, std::size_t n) {
  static_assert(std::endian::native == std::endian::little, "the halves below are read in little-endian lanes");
  std::uint64_t high = 0, low = 0;
  std::size_t i = 0;
  while (i + 16 <= n) {
    const std::size_t stop = i + std::min<std::size_t>((n - i) / 16 * 16, std::size_t{1} << 20);
    Words4 upper = {0, 0, 0, 0}, lower = {0, 0, 0, 0};
    for (; i < stop; i += 16) {
      // Big-endian halves: the first of each pair of 16-bit values is a word's upper half.
      const Words4 halves = reinterpret_cast<Words4>(swap16(load<Shorts8>(bytes + i)));
      upper += halves & 0xFFFFu;
      lower += halves >> 16;
    }
    high += std::uint64_t{upper[0]} + upper[1] + upper[2] + upper[3];
    low += std::uint64_t{lower[0]} + lower[1] + lower[2] + lower[3];
  }
  for (; i + 4 <= n; i += 4) {
    high += std::uint64_t{bytes[i]} << 8 | bytes[i + 1];
    low += std::uint64_t{bytes[i + 2]} << 8 | bytes[i + 3];
  }
  std::uint64_t s = (high << 16) + low;
  while (s >> 32) s = (s & 0xFFFFFFFFu) + (s >> 32);
  return static_cast<std::uint32_t>(s);
}

bool pwriteAll(int fd, const void* data, std::size_t size, std::uint64_t offset) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = pwrite(fd, at, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

constexpr std::size_t BLOCK = 2880;

std::uint64_t paddedToBlock(std::uint64_t bytes) { return (bytes + BLOCK - 1) / BLOCK * BLOCK; }

// Writes the data unit of p at offset of fd, zeros to the end of its last block
// included, and with wantSum gives its checksum. Returns false with errno set when a
// write fails.
bool writeDataUnit(int fd, std::uint64_t offset, const StoredPixels& p, bool wantSum, std::uint32_t& sum) {
  const std::size_t size = p.size();
  // Slices of 512 KB: the few in flight stay in cache between their conversion and
  // their write. A multiple of 4 bytes, so that every slice starts on a word of the sum.
  const std::size_t slicePixels = (std::size_t{512} << 10) / size;
  const std::size_t slices = (p.count + slicePixels - 1) / slicePixels;
  std::vector<std::uint32_t> sums(slices, 0);
  const auto convert = [&](std::size_t slice, unsigned char* buffer) {
    const std::size_t first = slice * slicePixels;
    const std::size_t count = std::min(slicePixels, p.count - first);
    encodeBigEndian(p, first, count, buffer);
    // A short last slice of bytes or 16-bit values ends inside a word: the rest of that
    // word is padding, zero.
    std::size_t bytes = count * size;
    while (bytes % 4) buffer[bytes++] = 0;
    if (wantSum) sums[slice] = onesSum(buffer, bytes);
    return count * size;
  };

  // The writes are the slower side (a new file's pages are made as they are written, by
  // the one writing thread), converting is several times faster: a few helpers keep the
  // writer busy, more would only wait.
  constexpr std::size_t MOST_HELPERS = 3;
  const std::size_t helpersWanted =
      std::min({slices > 1 ? slices - 1 : 0, MOST_HELPERS,
                static_cast<std::size_t>(std::max<std::int32_t>(1, largeBufferThreads())) - 1});
  const std::size_t sliceBytes = slicePixels * size + 4;
  // Slice s is converted into slot s % slots by whichever helper takes it, and written
  // from there by this thread, in order; a slot is taken again once its slice is
  // written. Without helpers (one thread, or none could be started) this thread
  // converts each slice as it goes.
  const std::size_t slots = 2 * (helpersWanted + 1);
  std::vector<std::vector<unsigned char>> slot(slots, std::vector<unsigned char>(sliceBytes));
  std::vector<std::size_t> bytesIn(slots, 0);
  std::vector<std::ptrdiff_t> holds(slots, -1);  // the slice converted into the slot and not yet written
  std::size_t written = 0;
  bool stop = false;
  std::mutex lock;
  std::condition_variable slotFree, sliceReady;
  std::atomic<std::size_t> next{0};
  const auto helper = [&] {
    for (std::size_t s; (s = next.fetch_add(1)) < slices;) {
      const std::size_t k = s % slots;
      {
        std::unique_lock<std::mutex> hold(lock);
        slotFree.wait(hold, [&] { return stop || written + slots > s; });
        if (stop) return;
      }
      const std::size_t bytes = convert(s, slot[k].data());
      {
        std::lock_guard<std::mutex> hold(lock);
        bytesIn[k] = bytes;
        holds[k] = static_cast<std::ptrdiff_t>(s);
      }
      sliceReady.notify_one();  // only the writer waits for slices
    }
  };
  std::vector<std::thread> helpers;
  try {
    for (std::size_t t = 0; t < helpersWanted; ++t) helpers.emplace_back(helper);
  } catch (...) {
    // Fewer helpers than asked for (no thread, or no room to note one, to be had); with
    // none, this thread converts as it goes.
  }
  bool ok = true;
  int writeErrno = 0;
  for (std::size_t s = 0; s < slices && ok; ++s) {
    const std::size_t k = s % slots;
    if (helpers.empty()) {
      bytesIn[k] = convert(s, slot[k].data());
    } else {
      std::unique_lock<std::mutex> hold(lock);
      sliceReady.wait(hold, [&] { return holds[k] == static_cast<std::ptrdiff_t>(s); });
    }
    ok = pwriteAll(fd, slot[k].data(), bytesIn[k], offset + s * slicePixels * size);
    writeErrno = errno;
    {
      std::lock_guard<std::mutex> hold(lock);
      holds[k] = -1;
      written = s + 1;
      stop = !ok;
    }
    slotFree.notify_all();
  }
  for (std::thread& t : helpers) t.join();
  errno = writeErrno;
  if (!ok) return false;
  const std::uint64_t dataBytes = std::uint64_t{p.count} * size;
  const std::vector<unsigned char> zeros(static_cast<std::size_t>(paddedToBlock(dataBytes) - dataBytes), 0);
  if (!zeros.empty() && !pwriteAll(fd, zeros.data(), zeros.size(), offset + dataBytes)) return false;
  sum = 0;
  for (std::uint32_t s : sums) sum = onesAdd(sum, s);
  return true;
}

// The header of one new image HDU, made by cfitsio with the calls the plain writer
// makes, in a memory file that never holds the data.
class ScratchHeader {
 public:
  ScratchHeader() = default;
  ScratchHeader(const ScratchHeader&) = delete;
  ScratchHeader& operator=(const ScratchHeader&) = delete;
  ~ScratchHeader() {
    // Without data the memory file would be grown to the data's full size when it is
    // closed, to write the fill of the last block.
    if (memory_.f) {
      int status = 0;
      fits_modify_key_lng(memory_.f, "NAXIS", 0, "&", &status);
    }
  }

  // Everything but the checksum's values: with checksum, CHECKSUM and DATASUM are
  // there with the values fits_write_chksum starts them with.
  bool build(bool extension, const Image& image, const std::vector<std::string>& history,
             const PixelStorage& storage, const StoredPixels& p, int& status) {
    if (!memory_.createForHeader(status)) return false;
    fitsfile* f = memory_.f;
    // An extension's header differs from a primary's: an empty primary goes first.
    if (extension) fits_create_img(f, BYTE_IMG, 0, nullptr, &status);
    writeImageHeader(f, image, storage, status);
    if (p.what.blanks) writeBlankKey(f, p.blankKey, status);
    writeHistory(f, history, storage, p.what, status);
    if (image.checksum) {
      char date[20] = {};
      fits_get_system_time(date, nullptr, &status);
      checksumComment_ = std::string("HDU checksum updated ") + date;
      datasumComment_ = std::string("data unit checksum updated ") + date;
      fits_write_key_str(f, "CHECKSUM", "0000000000000000", cString(checksumComment_).data(), &status);
      fits_write_key_str(f, "DATASUM", "         0", cString(datasumComment_).data(), &status);
    }
    return status == 0;
  }

  // The header as it stands, in whole blocks: its cards, END, blank cards to the end of
  // the block, as cfitsio writes a header out. Read card by card: anything that would
  // make cfitsio take up the HDU's structure again would also have it grow the memory
  // file to the full size of the data it expects.
  bool bytes(std::string& out, int& status) {
    int keys = 0;
    fits_get_hdrspace(memory_.f, &keys, nullptr, &status);
    out.clear();
    for (int i = 1; i <= keys && !status; ++i) {
      char card[FLEN_CARD] = {};
      fits_read_record(memory_.f, i, card, &status);
      out += card;
      out.resize(out.size() + 80 - std::strlen(card), ' ');
    }
    out += "END";
    out.resize(static_cast<std::size_t>(paddedToBlock(out.size())), ' ');
    return status == 0;
  }

  // The values fits_write_chksum gives for a data unit whose sum is dataSum.
  bool finishChecksum(std::uint32_t dataSum, std::string& header, int& status) {
    fitsfile* f = memory_.f;
    if (dataSum != 0)
      fits_modify_key_str(f, "DATASUM", std::to_string(dataSum).c_str(), cString(datasumComment_).data(), &status);
    if (!bytes(header, status)) return false;
    const std::uint32_t sum =
        onesAdd(dataSum, onesSum(reinterpret_cast<const unsigned char*>(header.data()), header.size()));
    char encoded[17] = {};
    fits_encode_chksum(sum, 1, encoded);
    fits_modify_key_str(f, "CHECKSUM", encoded, "&", &status);
    return bytes(header, status);
  }

 private:
  MemoryFits memory_;
  std::string checksumComment_, datasumComment_;
};

// A new image HDU at offset of fd, as writeImageHdu would write it after an HDU
// (extension) or as the primary, written in two steps: its data unit where a header
// made with a first history ends, then its header, with that history or another that
// takes as many blocks (a run's HISTORY line that waits for the PSF fit).
class FastHdu {
 public:
  bool writeData(int fd, std::uint64_t offset, bool extension, const Image& image,
                 const std::vector<std::string>& history, const PixelStorage& storage, std::string& error) {
    fd_ = fd;
    offset_ = offset;
    extension_ = extension;
    history_ = history;
    storedPixels(image, storage, p_);
    scratch_ = std::make_unique<ScratchHeader>();
    int status = 0;
    std::string header;
    if (!scratch_->build(extension, image, history, storage, p_, status) || !scratch_->bytes(header, status)) {
      error = status ? statusText(status) : "memory ran short: not enough memory to write the file";
      return false;
    }
    headerSize_ = header.size();
    dataBytes_ = std::uint64_t{p_.count} * p_.size();
    if (!writeDataUnit(fd, offset + header.size(), p_, image.checksum, dataSum_)) {
      error = std::strerror(errno);
      return false;
    }
    // The header needs only what the conversion found (blanks, clipping), not its copy.
    p_.values = nullptr;
    p_.bytes = {};
    p_.shorts = {};
    p_.unsignedShorts = {};
    p_.ints = {};
    return true;
  }

  // image is the image of writeData with its pixels as they were written. moved: the
  // header takes another number of blocks than the data was placed after, and nothing
  // was written.
  bool writeHeader(const Image& image, const std::vector<std::string>& history, const PixelStorage& storage,
                   bool& moved, std::string& error) {
    moved = false;
    int status = 0;
    std::string header;
    if (history != history_) {
      scratch_ = std::make_unique<ScratchHeader>();
      if (!scratch_->build(extension_, image, history, storage, p_, status)) {
        error = status ? statusText(status) : "memory ran short: not enough memory to write the file";
        return false;
      }
    }
    if (!scratch_->bytes(header, status)) {
      error = statusText(status);
      return false;
    }
    if (header.size() != headerSize_) {
      moved = true;
      return false;
    }
    if (image.checksum) {
      const std::size_t size = header.size();
      if (!scratch_->finishChecksum(dataSum_, header, status) || header.size() != size) {
        error = status ? statusText(status) : "the header changed its size while its checksum was written";
        return false;
      }
    }
    if (!pwriteAll(fd_, header.data(), header.size(), offset_)) {
      error = std::strerror(errno);
      return false;
    }
    return true;
  }

  std::uint64_t end() const { return offset_ + headerSize_ + paddedToBlock(dataBytes_); }

 private:
  int fd_ = -1;
  std::uint64_t offset_ = 0;
  bool extension_ = false;
  std::vector<std::string> history_;
  StoredPixels p_;
  std::unique_ptr<ScratchHeader> scratch_;
  std::size_t headerSize_ = 0;
  std::uint64_t dataBytes_ = 0;
  std::uint32_t dataSum_ = 0;
};

// Writes a new image HDU at offset of fd in one go; end is where it ends.
bool writeImageHduFast(int fd, std::uint64_t offset, bool extension, const Image& image,
                       const std::vector<std::string>& history, const PixelStorage& storage, std::uint64_t& end,
                       std::string& error) {
  FastHdu hdu;
  bool moved = false;
  if (!hdu.writeData(fd, offset, extension, image, history, storage, error) ||
      !hdu.writeHeader(image, history, storage, moved, error))
    return false;
  end = hdu.end();
  return true;
}

int createOutput(const std::string& path, std::string& error) {
  const int fd = createReserved(path);
  if (fd < 0) error = std::strerror(errno);
  return fd;
}

// Closes a file made by createOutput; one that could not be written whole is removed.
bool closeOutput(int fd, const std::string& path, bool written, std::string& error) {
  if (close(fd) != 0 && written) {
    error = std::strerror(errno);
    written = false;
  }
  if (!written) unlink(path.c_str());
  return written;
}

// The HDUs of the memory file from the first of `from` (1-based) to the current one,
// as its file would hold them.
bool memoryHdus(MemoryFits& memory, int from, std::string& out, int& status) {
  int current = 0;
  fits_flush_file(memory.f, &status);
  fits_get_hdu_num(memory.f, &current);
  LONGLONG head = 0, data = 0, end = 0, first = 0;
  fits_get_hduaddrll(memory.f, &head, &data, &end, &status);
  if (from != current) {
    fits_movabs_hdu(memory.f, from, nullptr, &status);
    fits_get_hduaddrll(memory.f, &first, &data, nullptr, &status);
    fits_movabs_hdu(memory.f, current, nullptr, &status);
  } else {
    first = head;
  }
  const auto stop = static_cast<std::size_t>(paddedToBlock(static_cast<std::uint64_t>(end)));
  if (status || first < 0 || stop > memory.size || static_cast<std::size_t>(first) > stop) return false;
  out.assign(static_cast<const char*>(memory.buffer) + first, stop - static_cast<std::size_t>(first));
  return true;
}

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

// The fast copy: HDU by HDU into the file, each new image by the fast writer where it
// can be, everything else made by cfitsio in a memory file of its own (after an empty
// primary, for an extension) and written from there.
bool copyWholeFast(fitsfile* in, const std::string& path, const std::map<int, HduChange>& changes,
                   const PixelStorage& storage, std::string& error) {
  int status = 0, count = 0;
  if (fits_get_num_hdus(in, &count, &status)) {
    error = statusText(status);
    return false;
  }
  const int fd = createOutput(path, error);
  if (fd < 0) return false;
  std::uint64_t offset = 0;
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    const auto found = changes.find(i);
    const HduChange* change = found == changes.end() ? nullptr : &found->second;
    if (i > 0 && change && change->drop) continue;
    if (fits_movabs_hdu(in, i + 1, nullptr, &status)) break;
    if (change && change->image && fastWritable(*change->image, storage)) {
      ok = writeImageHduFast(fd, offset, i > 0, *change->image, change->history, storage, offset, error);
      continue;
    }
    MemoryFits memory;
    if (!memory.create(status)) {
      if (!status) status = MEMORY_ALLOCATION;
      break;
    }
    if (i > 0) fits_create_img(memory.f, BYTE_IMG, 0, nullptr, &status);
    if (change && change->image)
      writeImageHdu(memory.f, *change->image, change->history, storage, status);
    else
      copyHdu(in, memory.f, change, status);
    std::string bytes;
    if (!memoryHdus(memory, i > 0 ? 2 : 1, bytes, status)) break;
    if (!pwriteAll(fd, bytes.data(), bytes.size(), offset)) {
      error = std::strerror(errno);
      ok = false;
    }
    offset += bytes.size();
  }
  if (ok && status) {
    error = statusText(status);
    ok = false;
  }
  return closeOutput(fd, path, ok, error);
}

bool copyWhole(const std::string& path, const std::string& source, const std::map<int, HduChange>& changes,
               const PixelStorage& storage, FitsWriter writer, std::string& error) {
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
  return writer == FitsWriter::Plain ? copyWholePlain(in, path, changes, storage, error)
                                     : copyWholeFast(in, path, changes, storage, error);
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

struct StagedFitsImage::State {
  std::string path;
  int fd = -1;
  FastHdu hdu;
  PixelStorage storage;
  const float* pixels = nullptr;
  std::size_t count = 0;
};

StagedFitsImage::StagedFitsImage() = default;

StagedFitsImage::~StagedFitsImage() {
  if (state_ && state_->fd >= 0) {
    std::string ignored;
    closeOutput(state_->fd, state_->path, false, ignored);
  }
}

bool StagedFitsImage::applies(const Image& image, const PixelStorage& storage) {
  return fastWritable(image, storage);
}

bool StagedFitsImage::writePixels(const std::string& path, const Image& image,
                                  const std::vector<std::string>& history, const PixelStorage& storage,
                                  std::string& error) {
  state_ = std::make_unique<State>();
  State& s = *state_;
  s.path = path;
  s.storage = storage;
  s.pixels = image.pixels.data();
  s.count = image.pixels.size();
  s.fd = createOutput(path, error);
  if (s.fd < 0) return false;
  if (s.hdu.writeData(s.fd, 0, false, image, history, storage, error)) return true;
  closeOutput(s.fd, path, false, error);
  s.fd = -1;
  return false;
}

bool StagedFitsImage::writeHeader(const Image& image, const std::vector<std::string>& history, bool& moved,
                                  std::string& error) {
  moved = false;
  if (!state_ || state_->fd < 0) {
    error = "the file's pixels were not written";
    return false;
  }
  State& s = *state_;
  bool written = false;
  if (image.pixels.data() != s.pixels || image.pixels.size() != s.count) {
    // Not the pixels that were written: written afresh.
    moved = true;
  } else {
    written = s.hdu.writeHeader(image, history, s.storage, moved, error);
  }
  const bool closed = closeOutput(s.fd, s.path, written, error);
  s.fd = -1;
  return closed;
}

bool writeFitsImage(const std::string& path, const Image& image, const std::vector<std::string>& history,
                    const PixelStorage& storage, std::string& error, FitsWriter writer) {
  if (writer == FitsWriter::Fast && fastWritable(image, storage)) {
    const int fd = createOutput(path, error);
    if (fd < 0) return false;
    std::uint64_t end = 0;
    bool written = false;
    try {
      written = writeImageHduFast(fd, 0, false, image, history, storage, end, error);
    } catch (...) {
      closeOutput(fd, path, false, error);
      throw;
    }
    return closeOutput(fd, path, written, error);
  }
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
                    const PixelStorage& storage, std::string& error, FitsWriter writer) {
  // A file of one HDU that gets a new image keeps nothing of the input: written as a
  // file of its own (the same bytes), in this process.
  if (writer == FitsWriter::Fast && changes.size() == 1 && changes.begin()->first == 0 &&
      changes.begin()->second.image && onlyPrimary(source))
    return writeFitsImage(path, *changes.begin()->second.image, changes.begin()->second.history, storage, error,
                          writer);
  const auto work = [&](int toParent) {
    std::string why;
    char ok = 0;
    try {
      ok = copyWhole(path, source, changes, storage, writer, why) ? 1 : 0;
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
