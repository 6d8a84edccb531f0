// Where the tool finds the plug-in library it runs.
#pragma once

#include <string>

namespace cli {

// The first that applies: option (--plugin), DECONVOLVE_PLUGIN, libdeconvolution.so
// beside the tool or in ../lib, then builtIn (where the build put it) if it exists.
// "" when none does.
std::string findPlugin(const std::string& option, const std::string& builtIn);

}  // namespace cli
