/*
 * Builds the string from stat, trying the file, then its directory, then the bare spelling; the
 * leading word keeps the three kinds apart.
 */
#include "tool/output/file_identity.h"

#include <sys/stat.h>

namespace cli {

std::string fileIdentity(const std::string& path) {
  struct stat st;
  auto id = [&st] { return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino); };
  if (stat(path.c_str(), &st) == 0) return "file " + id();
  const auto slash = path.find_last_of('/');
  // For "/o.fits" the part before the slash is empty, so the root is named outright.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "in " + id() + "/" + name;
  return "name " + path;
}

}  // namespace cli
