#include "tool/input/gzip_input.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tool/input/pipe_io.h"
#include "tool/job/image_limits.h"

namespace cli {

namespace {

constexpr std::size_t BLOCK = 2880;
// A header of more blocks than this (over 900,000 cards) is no header the tool reads.
constexpr std::size_t MOST_HEADER_BLOCKS = 1 << 14;

// The largest data unit the tool could have to read as an image: the most pixels it
// takes, three planes of doubles.
std::uint64_t mostDataBytes() { return static_cast<std::uint64_t>(maxPlanePixels()) * 3 * 8; }

struct Gz {
  gzFile f = nullptr;
  ~Gz() {
    if (f) gzclose(f);
  }
};

// An unnamed file to inflate into: in TMPDIR (else /tmp), so that the inflated bytes
// cost disk rather than memory, or in memory where no such file can be made there.
int scratchFile() {
  const char* dir = std::getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  const int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  return memfd_create("deconvolve-input", MFD_CLOEXEC);
}

// Up to size bytes of the stream; fewer only where it ends. -1 when it is damaged.
long long inflateSome(gzFile gz, char* into, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const int n = gzread(gz, into + got, static_cast<unsigned>(std::min<std::size_t>(size - got, 1 << 30)));
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<long long>(got);
}

// The whole-number value of a header card ("NAXIS1  =                 4096 / ..."), or
// `otherwise` when the card holds none.
long long cardNumber(const char* card, long long otherwise) {
  if (std::memcmp(card + 8, "= ", 2) != 0) return otherwise;
  char text[71] = {};
  std::memcpy(text, card + 10, 70);
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  return end == text || errno ? otherwise : v;
}

std::string keyword(const char* card) {
  std::string k(card, 8);
  while (!k.empty() && k.back() == ' ') k.pop_back();
  return k;
}

// The size of the data unit a header announces (unpadded); -1 when it makes no sense.
long long announcedBytes(const std::vector<char>& header) {
  long long bitpix = 0, naxis = 0, pcount = 0, gcount = 1;
  std::vector<long long> axes(1000, -1);
  for (std::size_t at = 0; at + 80 <= header.size(); at += 80) {
    const char* card = header.data() + at;
    const std::string k = keyword(card);
    if (k == "BITPIX") bitpix = cardNumber(card, 0);
    else if (k == "NAXIS") naxis = cardNumber(card, -1);
    else if (k == "PCOUNT") pcount = cardNumber(card, -1);
    else if (k == "GCOUNT") gcount = cardNumber(card, -1);
    else if (k.size() > 5 && k.compare(0, 5, "NAXIS") == 0) {
      const long long n = std::atoll(k.c_str() + 5);
      if (n >= 1 && n < 1000) axes[static_cast<std::size_t>(n)] = cardNumber(card, -1);
    }
  }
  if ((bitpix != 8 && bitpix != 16 && bitpix != 32 && bitpix != 64 && bitpix != -32 && bitpix != -64) ||
      naxis < 0 || naxis > 999 || pcount < 0 || gcount < 0)
    return -1;
  if (naxis == 0) return 0;
  const long long most = static_cast<long long>(mostDataBytes());
  long long values = 1;
  for (long long i = 1; i <= naxis; ++i) {
    const long long n = axes[static_cast<std::size_t>(i)];
    if (n < 0) return -1;
    if (n != 0 && values > most / n) return most + 1;  // beyond any cap, without overflow
    values *= n;
  }
  const long long bytesPer = (bitpix < 0 ? -bitpix : bitpix) / 8;
  if (values + pcount > most / bytesPer / (gcount ? gcount : 1)) return most + 1;
  return bytesPer * gcount * (pcount + values);
}

bool hasEnd(const char* block) {
  for (std::size_t at = 0; at < BLOCK; at += 80)
    if (std::memcmp(block + at, "END     ", 8) == 0 || (std::memcmp(block + at, "END", 3) == 0 &&
                                                         std::all_of(block + at + 3, block + at + 80,
                                                                     [](char c) { return c == ' '; })))
      return true;
  return false;
}

}  // namespace

int inflateFits(int compressed, Failure& error) {
  const int own = dup(compressed);
  if (own < 0) {
    error = {Reason::Unreadable, std::string("cannot read the file: ") + std::strerror(errno)};
    return -1;
  }
  Gz gz;
  gz.f = gzdopen(own, "rb");
  if (!gz.f) {
    close(own);
    error = {Reason::Memory, "memory ran short: not enough memory to inflate the file"};
    return -1;
  }
  gzbuffer(gz.f, 1 << 17);
  const int out = scratchFile();
  if (out < 0) {
    error = {Reason::Unwritable, std::string("cannot make a file to inflate it into: ") + std::strerror(errno)};
    return -1;
  }
  const auto failWith = [&](Failure why) {
    close(out);
    error = std::move(why);
    return -1;
  };
  const Failure damaged{Reason::CorruptFile, "the gzip-compressed data are damaged"};
  // Whether the announced data fit where they are inflated is found by writing them: a
  // header whose data never come is then called truncated, wherever the room is short.
  const auto noRoom = [](int hdu, long long announced) {
    return Failure{Reason::TooLarge, "HDU " + std::to_string(hdu) + " announces " + std::to_string(announced) +
                                         " bytes of data, more than there is room for to inflate it"};
  };
  std::vector<char> header, data(std::size_t{1} << 20);
  for (int hdu = 0;; ++hdu) {
    header.clear();
    bool ended = false;
    for (std::size_t blocks = 0; !ended; ++blocks) {
      if (blocks == MOST_HEADER_BLOCKS)
        return failWith({Reason::CorruptFile, "HDU " + std::to_string(hdu) + "'s header never ends"});
      header.resize(header.size() + BLOCK);
      char* block = header.data() + header.size() - BLOCK;
      const long long got = inflateSome(gz.f, block, BLOCK);
      if (got < 0) return failWith(damaged);
      const bool firstBlock = blocks == 0;
      if (firstBlock && got == 0 && hdu > 0) return out;  // the file ends after an HDU
      if (firstBlock && hdu == 0 && (got < 9 || std::memcmp(block, "SIMPLE  =", 9) != 0))
        return failWith({Reason::NotAnImage, "not an image: a gzip-compressed file that holds no FITS file"});
      // After the last HDU: whatever follows is no HDU, and is not inflated.
      if (firstBlock && hdu > 0 && (got < 9 || std::memcmp(block, "XTENSION=", 9) != 0)) return out;
      if (got < static_cast<long long>(BLOCK)) {
        // The stream ends inside a header: what there is, for the readers to call truncated.
        if (!writeAll(out, header.data(), header.size() - BLOCK + static_cast<std::size_t>(got)))
          return failWith({Reason::WriteFailed, std::string("cannot inflate the file: ") + std::strerror(errno)});
        return out;
      }
      ended = hasEnd(block);
    }
    const long long announced = announcedBytes(header);
    if (announced < 0) {
      // A header the readers will find fault with: theirs are the words for it.
      if (!writeAll(out, header.data(), header.size()))
        return failWith({Reason::WriteFailed, std::string("cannot inflate the file: ") + std::strerror(errno)});
      return out;
    }
    const std::uint64_t padded = (static_cast<std::uint64_t>(announced) + BLOCK - 1) / BLOCK * BLOCK;
    if (static_cast<std::uint64_t>(announced) > mostDataBytes())
      return failWith({Reason::TooLarge, "HDU " + std::to_string(hdu) + "'s header announces more data than the "
                                         "tool reads (over " + std::to_string(mostDataBytes()) + " bytes)"});
    if (!writeAll(out, header.data(), header.size()))
      return failWith({Reason::WriteFailed, std::string("cannot inflate the file: ") + std::strerror(errno)});
    for (std::uint64_t left = padded; left > 0;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, data.size()));
      const long long got = inflateSome(gz.f, data.data(), want);
      if (got < 0) return failWith(damaged);
      if (got > 0 && !writeAll(out, data.data(), static_cast<std::size_t>(got)))
        return failWith(errno == ENOSPC || errno == EDQUOT ? noRoom(hdu, announced)
                                                           : Failure{Reason::WriteFailed, std::string("cannot inflate the file: ") + std::strerror(errno)});
      if (got < static_cast<long long>(want)) return out;  // ends early: truncated, as the readers will say
      left -= static_cast<std::uint64_t>(got);
    }
  }
}

}  // namespace cli
