/*
 * Tells what kind of image a path stands for, from a file's first bytes or from its name.
 * sniffFormat and isGzipFile share readHead, which reads regular files only, while formatFromName,
 * extensionOf and stemOf work on the text of the path and never touch the disk. Extensions match
 * in any letter case, yet extensionOf and stemOf return the text as written.
 */
#include "tool/input/file_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace cli {

namespace {

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, which bytes above 127 become where
  // char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Up to n first bytes of a regular file: how many it read (0 for anything else). Opened
// without blocking, so that a FIFO put at the name after it was looked at is not waited on.
std::size_t readHead(const std::string& path, unsigned char* head, std::size_t n) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  std::size_t got = 0;
  // The type comes from the open descriptor, so it is that of the file being read even if the name
  // now stands for another.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    while (got < n) {
      // read may return fewer bytes than asked for, so it repeats until n bytes, the end of the
      // file or an error.
      const ssize_t r = read(fd, head + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
  close(fd);
  return got;
}

}  // namespace

std::string notAFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
  const char* what = S_ISDIR(st.st_mode)    ? "a directory"
                     : S_ISFIFO(st.st_mode) ? "a pipe (a FIFO or a process substitution)"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                     : S_ISSOCK(st.st_mode)                        ? "a socket"
                                                                   : "not a regular file";
  std::string why = std::string("is ") + what + ", not an image file";
  if (S_ISFIFO(st.st_mode)) why += ": the tool reads its input more than once; save it to a file first";
  return why;
}

bool isGzipFile(const std::string& path) {
  unsigned char head[2] = {};
  return readHead(path, head, 2) == 2 && head[0] == 0x1f && head[1] == 0x8b;
}

FileFormat sniffFormat(const std::string& path) {
  unsigned char bytes[9] = {};
  const std::size_t got = readHead(path, bytes, sizeof bytes);
  // Two bytes settle gzip, so this precedes the length test, which turns away anything else under
  // 9 bytes.
  if (got >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b) return FileFormat::Fits;
  if (got < sizeof bytes) return FileFormat::Unknown;
  const char* head = reinterpret_cast<const char*>(bytes);
  if (std::memcmp(head, "SIMPLE  =", 9) == 0) return FileFormat::Fits;
  if ((head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
      (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43)))
    return FileFormat::Tiff;
  return FileFormat::Unknown;
}

FileFormat formatFromName(const std::string& path) {
  std::string name = lower(path);
  if (endsWith(name, ".fz")) name.resize(name.size() - 3);
  for (const char* ext : {".fits", ".fit", ".fts"})
    if (endsWith(name, ext)) return FileFormat::Fits;
  // A shorter name means .fz was cut, which only FITS names may carry: m51.tif.fz ends here as
  // Unknown.
  if (name.size() < lower(path).size()) return FileFormat::Unknown;
  for (const char* ext : {".tif", ".tiff"})
    if (endsWith(name, ext)) return FileFormat::Tiff;
  if (endsWith(name, ".png")) return FileFormat::Png;
  return FileFormat::Unknown;
}

bool isCompressedFitsName(const std::string& path) {
  return endsWith(lower(path), ".fz") && formatFromName(path) == FileFormat::Fits;
}

std::string extensionOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (endsWith(lower(name), ".gz")) name.resize(name.size() - 3);
  const std::string low = lower(name);
  for (const char* ext : {".fits.fz", ".fit.fz", ".fts.fz", ".fits", ".fit", ".fts", ".tiff", ".tif", ".png"}) {
    const std::size_t n = std::strlen(ext);
    // The name must be longer than the extension, so a bare .fits has none. For m51.fits, 8 - 5 +
    // 1 = 4 skips the dot and gives fits.
    if (endsWith(low, ext) && name.size() > n) return name.substr(name.size() - n + 1);
  }
  return "";
}

std::string stemOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (endsWith(lower(name), ".gz")) name.resize(name.size() - 3);
  const std::string ext = extensionOf(name);
  // The extra 1 is the dot extensionOf leaves out: for m51.fits, 8 - 4 - 1 = 3 keeps m51.
  if (!ext.empty()) name.resize(name.size() - ext.size() - 1);
  return name;
}

}  // namespace cli
