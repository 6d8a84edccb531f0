/*
 * Settles on one library path, taking the first source that yields one. A path given by option or
 * environment is returned without a look at the disk, so a wrong one surfaces only on loading; the
 * candidates near the executable are tested in turn.
 */
#include "tool/job/plugin_path.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace cli {

namespace {

bool exists(const std::string& path) { return !path.empty() && access(path.c_str(), F_OK) == 0; }

std::string executableDirectory() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  std::string path(buffer, static_cast<std::size_t>(n));
  return path.substr(0, path.find_last_of('/'));
}

}  // namespace

std::string findPlugin(const std::string& option, const std::string& relativeDirs) {
  if (!option.empty()) return option;
  if (const char* env = std::getenv("DECONVOLVE_PLUGIN"); env && *env) return env;
  const std::string dir = executableDirectory();
  if (dir.empty()) return "";
  std::vector<std::string> candidates{dir + "/libdeconvolution.so"};
  // For "a::b" this adds a and b and skips the empty piece; clamping the end to the size lets the
  // last piece finish the loop.
  for (std::size_t start = 0; start <= relativeDirs.size();) {
    const std::size_t end = std::min(relativeDirs.find(':', start), relativeDirs.size());
    if (end > start) candidates.push_back(dir + "/" + relativeDirs.substr(start, end - start) + "/libdeconvolution.so");
    start = end + 1;
  }
  for (const std::string& candidate : candidates)
    if (exists(candidate)) return candidate;
  return "";
}

}  // namespace cli
