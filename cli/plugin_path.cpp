/*
 * Picks the plug-in library's path; one named by the option or the environment is returned without
 * a look at the disk, and only the candidates after them must exist.
 */
#include "cli/plugin_path.h"

#include <unistd.h>

#include <cstdlib>

namespace cli {

namespace {

bool exists(const std::string& path) { return !path.empty() && access(path.c_str(), F_OK) == 0; }

std::string executableDirectory() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  // readlink writes no terminating zero, so the length has to come from its result.
  std::string path(buffer, static_cast<std::size_t>(n));
  return path.substr(0, path.find_last_of('/'));
}

}  // namespace

std::string findPlugin(const std::string& option, const std::string& builtIn) {
  if (!option.empty()) return option;
  if (const char* env = std::getenv("DECONVOLVE_PLUGIN"); env && *env) return env;
  const std::string dir = executableDirectory();
  for (const std::string& candidate : {dir + "/libdeconvolution.so", dir + "/../lib/libdeconvolution.so", builtIn})
    if (exists(candidate)) return candidate;
  return "";
}

}  // namespace cli
