/*
 * Derives a batch's output and picture names from its inputs, and looks for clashes among the
 * names by file identity rather than spelling.
 */
#include "tool/run/batch_names.h"

#include <map>

#include "tool/input/file_format.h"
#include "tool/output/file_identity.h"
#include "tool/report/compare_picture.h"
#include "tool/report/psf_pictures.h"

namespace cli {

std::string batchOutputName(const std::string& input, const std::string& outputDir, const std::string& suffix,
                            const std::string& format) {
  // Trailing slashes go, but a lone "/" stays; the return turns it into "" so that the root gives
  // "/STEM", not "//STEM".
  std::string dir = outputDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string ext = format.empty() ? extensionOf(input) : format;
  // No output is named as PNG: that extension, or none at all, gives way to "tif" where the
  // input's content is TIFF and to "fits" otherwise.
  if (ext.empty() || formatFromName("x." + ext) == FileFormat::Png)
    ext = sniffFormat(input) == FileFormat::Tiff ? "tif" : "fits";
  return (dir == "/" ? "" : dir) + "/" + stemOf(input) + suffix + "." + ext;
}

std::string picturePrefixFor(const std::string& prefix, const std::string& input, std::size_t inputs) {
  return inputs > 1 ? prefix + "-" + stemOf(input) : prefix;
}

std::vector<std::string> picturesOf(const std::string& prefix, bool estimate) {
  std::vector<std::string> names = pictureNames(prefix);
  if (!estimate) names.push_back(compareName(prefix));
  return names;
}

std::string batchNamesProblem(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
  std::map<std::string, std::string> read, written;
  for (const std::string& input : inputs) {
    // On a duplicate, emplace keeps the earlier entry, so at->second is the first spelling, quoted
    // only if it differs.
    const auto [at, fresh] = read.emplace(fileIdentity(input), input);
    if (!fresh) return input + ": given twice as an input" + (input == at->second ? "" : " (as " + at->second + ")");
  }
  for (const std::string& name : outputs) {
    const std::string id = fileIdentity(name);
    // The map already holds the whole batch's inputs, so an output that would overwrite another
    // job's input is caught too.
    if (const auto in = read.find(id); in != read.end())
      return name + ": is the input " + in->second + ", which is never modified";
    const auto [at, fresh] = written.emplace(id, name);
    if (!fresh)
      return name + (name == at->second ? ": named for two outputs" : ": is the same file as " + at->second +
                                                                       ", named for two outputs") +
             (inputs.size() > 1 ? "; give each job its own file" : "");
  }
  return "";
}

}  // namespace cli
