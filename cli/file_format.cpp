/*
 * Tells an image file's format in two independent ways: from its first bytes, which needs a
 * readable file, or from the ending of its name, which opens nothing. PNG is recognised only by
 * name; content that is neither FITS nor TIFF gives Unknown.
 */
#include "cli/file_format.h"

#include <cctype>
#include <cstring>
#include <fstream>

namespace cli {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

FileFormat sniffFormat(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[9] = {};
  // A file that can't be opened or holds fewer than nine bytes ends here as Unknown.
  if (!in.read(head, sizeof head)) return FileFormat::Unknown;
  if (std::memcmp(head, "SIMPLE  =", 9) == 0) return FileFormat::Fits;
  // II marks little-endian and MM big-endian, so the two-byte version, 42 for TIFF or 43 for
  // BigTIFF, has its zero byte after or before it.
  if ((head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
      (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43)))
    return FileFormat::Tiff;
  return FileFormat::Unknown;
}

FileFormat formatFromName(const std::string& path) {
  const std::string name = lower(path);
  for (const char* ext : {".fits", ".fit", ".fts"})
    if (endsWith(name, ext)) return FileFormat::Fits;
  for (const char* ext : {".tif", ".tiff"})
    if (endsWith(name, ext)) return FileFormat::Tiff;
  if (endsWith(name, ".png")) return FileFormat::Png;
  return FileFormat::Unknown;
}

}  // namespace cli
