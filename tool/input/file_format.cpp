#include "tool/input/file_format.h"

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

bool isGzipFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[2] = {};
  return in.read(reinterpret_cast<char*>(head), 2) && head[0] == 0x1f && head[1] == 0x8b;
}

FileFormat sniffFormat(const std::string& path) {
  if (isGzipFile(path)) return FileFormat::Fits;
  std::ifstream in(path, std::ios::binary);
  char head[9] = {};
  if (!in.read(head, sizeof head)) return FileFormat::Unknown;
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
    if (endsWith(low, ext) && name.size() > n) return name.substr(name.size() - n + 1);
  }
  return "";
}

std::string stemOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (endsWith(lower(name), ".gz")) name.resize(name.size() - 3);
  const std::string ext = extensionOf(name);
  if (!ext.empty()) name.resize(name.size() - ext.size() - 1);
  return name;
}

}  // namespace cli
