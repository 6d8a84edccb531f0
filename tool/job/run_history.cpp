#include "tool/job/run_history.h"
#include "tool/job/version.h"

#include <cstdio>
#include <optional>


namespace cli {

namespace {

// A file name as a HISTORY card can hold it: cards take printable ASCII only, so any
// other byte (a name's UTF-8 included) is written as \xNN and a backslash as \\,
// which gives the name's exact bytes back.
std::string asciiWorded(const std::string& name) {
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> describeRun(const std::string& inputName, const Image& input, const DialogFields& given,
                                     bool eachPlane, const std::vector<PlaneOutcome>& planes,
                                     const RestoreChoice* restoration) {
  std::vector<std::string> lines;
  lines.push_back("deconvolve " DECONV_VERSION ": Richardson-Lucy deconvolution, field-varying PSF");
  std::string source = "deconvolve input: " + asciiWorded(inputName);
  if (input.format == FileFormat::Fits) source += " HDU " + std::to_string(input.hdu);
  lines.push_back(source);
  auto origin = [](const std::optional<std::string>& typed, bool shared) {
    return typed ? " (given)" : shared ? " (estimated on plane 1)" : " (estimated)";
  };
  const DialogFields& f = given;
  for (std::size_t p = 0; p < planes.size(); ++p) {
    const FieldTexts& u = planes[p].used;
    const bool shared = p > 0 && !eachPlane;
    const std::string prefix = planes.size() > 1 ? "deconvolve plane " + std::to_string(p + 1) + ": " : "deconvolve ";
    const char* count = restoration ? (restoration->iterations > 0 ? " (given)" : " (auto)")
                                    : f.iterations ? " (given)" : " (default)";
    lines.push_back(prefix + "iterations=" + trimmed(u.iterations) + count +
                    " model=" + modelName(u.model) + (f.model ? " (given)" : " (default)"));
    lines.push_back(prefix + "minor_radius=" + trimmed(u.minorRadius) + origin(f.minorRadius, shared));
    lines.push_back(prefix + "major_center=" + trimmed(u.majorCenter) + origin(f.majorCenter, shared));
    lines.push_back(prefix + "major_corner=" + trimmed(u.majorCorner) + origin(f.majorCorner, shared));
    lines.push_back(prefix + "center_x=" + trimmed(u.centerX) + origin(f.centerX, shared) +
                    " center_y=" + trimmed(u.centerY) + origin(f.centerY, shared));
  }
  for (std::size_t p = 0; p < planes.size(); ++p)
    if (planes[p].blanks) {
      char fill[32];
      std::snprintf(fill, sizeof fill, "%.9g", static_cast<double>(planes[p].fill));
      lines.push_back("deconvolve " + (planes.size() > 1 ? "plane " + std::to_string(p + 1) + ": " : std::string()) +
                      std::to_string(planes[p].blanks) + " blank pixels: run as the median " + fill +
                      ", NaN in the result");
    }
  return lines;
}

std::string uncertaintyNotCarried(const std::string& where) {
  return "deconvolve: the uncertainty" + (where.empty() ? std::string() : " (" + where + ")") +
         " is not carried: it described the input's pixels, not the deconvolved ones";
}

}  // namespace cli
