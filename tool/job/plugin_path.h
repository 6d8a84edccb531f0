// Where the tool finds the plug-in library it runs.
#pragma once

#include <string>

namespace cli {

// The first that applies: option (--plugin), DECONVOLVE_PLUGIN, libdeconvolution.so
// beside the tool, then in each of the folders of relativeDirs (separated by ':',
// relative to the tool's own folder) where it exists. "" when none does.
std::string findPlugin(const std::string& option, const std::string& relativeDirs);

}  // namespace cli
