/*
 * Formats the fitted fields of each plane as an indented text table or as one line of JSON. Both
 * forms are built by appending printf-style pieces to one string. The field values arrive as text
 * and stay text: the table trims them, while the JSON passes them through jsonNumber, so that a
 * value JSON cannot hold becomes null and the line still parses.
 */
#include "cli/estimate_report.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>

namespace cli {

namespace {

// printf onto the end of out.
__attribute__((format(printf, 2, 3))) void appendf(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // Measuring the length uses up args, so the second vsnprintf, which writes the text, needs its
  // own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n > 0) {
    const std::size_t at = out.size();
    // The extra byte is room for the terminator vsnprintf writes; the second resize drops it
    // again.
    out.resize(at + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data() + at, static_cast<std::size_t>(n) + 1, format, again);
    out.resize(at + static_cast<std::size_t>(n));
  }
  va_end(again);
}

}  // namespace

// Walks the trimmed text through an optional minus, the integer digits and an optional fraction,
// and returns it unchanged if that consumes all of it, so "1.50" keeps its last zero. An exponent
// is not accepted: "1e3" stops at the e and gives null, as do "+1", ".5" and "1.".
std::string jsonNumber(const std::string& text) {
  const std::string t = trimmed(text);
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  if (i >= t.size() || !std::isdigit(static_cast<unsigned char>(t[i]))) return "null";
  // JSON forbids leading zeros: "0.5" passes, "05" gives null.
  if (t[i] == '0' && i + 1 < t.size() && std::isdigit(static_cast<unsigned char>(t[i + 1]))) return "null";
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (i >= t.size() || !std::isdigit(static_cast<unsigned char>(t[i]))) return "null";
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
  }
  return i == t.size() ? t : "null";
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, don't compare below 0x20 and are
  // copied as they are.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string estimateReport(const std::string& file, const Image& image, const std::vector<PlaneOutcome>& planes,
                           bool json) {
  static const char* const colour[] = {"red", "green", "blue"};
  std::string out;
  if (json) {
    appendf(out, "{\"file\": %s, \"width\": %d, \"height\": %d, \"planes\": [", jsonString(file).c_str(),
            image.width, image.height);
    for (std::size_t p = 0; p < planes.size(); ++p) {
      const FieldTexts& e = planes[p].estimate;
      appendf(out,
              "%s{\"minor_radius\": %s, \"major_radius_center\": %s, \"major_radius_corner\": %s, "
              "\"center_x\": %s, \"center_y\": %s, \"model\": \"%s\", \"iterations\": %s}",
              p ? ", " : "", jsonNumber(e.minorRadius).c_str(), jsonNumber(e.majorCenter).c_str(),
              jsonNumber(e.majorCorner).c_str(), jsonNumber(e.centerX).c_str(), jsonNumber(e.centerY).c_str(),
              modelName(e.model), jsonNumber(e.iterations).c_str());
    }
    out += "]}\n";
    return out;
  }
  appendf(out, "%s: %d x %d, %d plane%s\n", file.c_str(), image.width, image.height, image.planes,
          image.planes == 1 ? "" : "s");
  for (std::size_t p = 0; p < planes.size(); ++p) {
    const FieldTexts& e = planes[p].estimate;
    if (planes.size() > 1) appendf(out, "plane %zu (%s):\n", p + 1, colour[p % 3]);
    appendf(out, "  minor radius             %s\n", trimmed(e.minorRadius).c_str());
    appendf(out, "  major radius at centre   %s\n", trimmed(e.majorCenter).c_str());
    appendf(out, "  major radius at corner   %s\n", trimmed(e.majorCorner).c_str());
    appendf(out, "  optical centre           %s, %s\n", trimmed(e.centerX).c_str(), trimmed(e.centerY).c_str());
    appendf(out, "  model                    %s\n", modelName(e.model));
    appendf(out, "  iterations               %s\n", trimmed(e.iterations).c_str());
  }
  return out;
}

}  // namespace cli
