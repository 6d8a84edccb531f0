/*
 * Formats the per-plane estimates and fits along two separate paths, chosen by one flag. The JSON
 * path starts from estimateJson, which pushes one entry a plane in input order, and then adds the
 * fit results to those entries by index, so both loops must keep the same order. Dialog texts pass
 * through fieldNumber there and become numbers or null, while the text path prints them trimmed
 * but unparsed.
 */
#include "tool/report/estimate_report.h"

#include "tool/job/psf_choice.h"
#include "tool/report/psf_report.h"

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace cli {

namespace {

// printf onto the end of out.
__attribute__((format(printf, 2, 3))) void appendf(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring call uses up args, so the call that really writes needs its own copy, taken
  // before it.
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // A negative n is a formatting error and zero is empty output; both leave out as it was.
  if (n > 0) {
    const std::size_t at = out.size();
    // One byte more than the text, because vsnprintf also writes a terminating zero; the last
    // resize cuts it off again.
    out.resize(at + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data() + at, static_cast<std::size_t>(n) + 1, format, again);
    out.resize(at + static_cast<std::size_t>(n));
  }
  va_end(again);
}

}  // namespace

// Walks the text by JSON's number grammar without an exponent: "-0.5" passes, while "+1", ".5",
// "1e3" and "nan" give null. The check comes first because parse throws on malformed text.
nlohmann::json fieldNumber(const std::string& text) {
  const std::string t = trimmed(text);
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  if (i >= t.size() || !std::isdigit(static_cast<unsigned char>(t[i]))) return nullptr;
  // JSON allows no leading zeros, so "007" is null; "0.5" goes on, since a point follows its zero.
  if (t[i] == '0' && i + 1 < t.size() && std::isdigit(static_cast<unsigned char>(t[i + 1]))) return nullptr;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
  if (i < t.size() && t[i] == '.') {
    ++i;
    // A point needs a digit after it: "3." is null.
    if (i >= t.size() || !std::isdigit(static_cast<unsigned char>(t[i]))) return nullptr;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
  }
  // The text as the dialog shows it is a JSON number: parsing it keeps every digit.
  return i == t.size() ? nlohmann::json::parse(t) : nlohmann::json(nullptr);
}

nlohmann::json fieldsJson(const FieldTexts& e) {
  return {{"minor_radius", fieldNumber(e.minorRadius)}, {"major_center", fieldNumber(e.majorCenter)},
          {"major_corner", fieldNumber(e.majorCorner)}, {"center_x", fieldNumber(e.centerX)},
          {"center_y", fieldNumber(e.centerY)}, {"model", modelName(e.model)},
          {"iterations", fieldNumber(e.iterations)}};
}

nlohmann::json estimateJson(const std::string& file, const Image& image, const std::vector<PlaneOutcome>& planes) {
  nlohmann::json out = nlohmann::json::object();
  putFileName(out, "file", file);
  out["width"] = image.width;
  out["height"] = image.height;
  nlohmann::json list = nlohmann::json::array();
  // null for a plane whose dialog did not open (--method rl needed nothing of it).
  for (const PlaneOutcome& p : planes)
    list.push_back(p.pluginEstimated ? fieldsJson(p.estimate) : nlohmann::json(nullptr));
  out["planes"] = list;
  return out;
}

nlohmann::json warningsJson(const std::vector<Warning>& warnings) {
  nlohmann::json list = nlohmann::json::array();
  for (const Warning& w : warnings) list.push_back({{"reason", reasonCode(w.reason)}, {"message", w.message}});
  return list;
}

std::string estimateReport(const std::string& file, const Image& image, const std::vector<PlaneOutcome>& planes,
                           bool json, const std::vector<Warning>& warnings) {
  static const char* const colour[] = {"red", "green", "blue"};
  std::string out;
  if (json) {
    // The tool's fit beside each plane's own estimate, with every star it measured.
    nlohmann::json out = {{"schema_version", kReportSchemaVersion}};
    // Merges the members into the top level, beside schema_version.
    out.update(estimateJson(file, image, planes));
    const std::optional<double> scale = plateScaleFromHeader(image.cards);
    for (std::size_t p = 0; p < planes.size(); ++p) {
      // A plane without an estimate is null in the list; indexing it by a key turns it into an
      // object, so it then holds psf_fit alone.
      out["planes"][p]["psf_fit"] = psfFitJson(planes[p]);
    }
    // The FWHM (each plane's psf_fit.fwhm_px) in arcseconds, where the header says.
    out["arcsec_per_pixel"] = scale ? nlohmann::json(*scale) : nlohmann::json(nullptr);
    out["status"] = "ok";
    out["warnings"] = warningsJson(warnings);
    return jsonText(out);
  }
  appendf(out, "%s: %d x %d, %d plane%s\n", file.c_str(), image.width, image.height, image.planes,
          image.planes == 1 ? "" : "s");
  for (std::size_t p = 0; p < planes.size(); ++p) {
    const FieldTexts& e = planes[p].estimate;
    // The remainder keeps the index within the three names whatever the number of planes.
    if (planes.size() > 1) appendf(out, "plane %zu (%s):\n", p + 1, colour[p % 3]);
    appendf(out, "  minor radius             %s\n", trimmed(e.minorRadius).c_str());
    appendf(out, "  major radius at centre   %s\n", trimmed(e.majorCenter).c_str());
    appendf(out, "  major radius at corner   %s\n", trimmed(e.majorCorner).c_str());
    appendf(out, "  optical centre           %s, %s\n", trimmed(e.centerX).c_str(), trimmed(e.centerY).c_str());
    appendf(out, "  model                    %s\n", modelName(e.model));
    appendf(out, "  iterations               %s\n", trimmed(e.iterations).c_str());
    // Zero stands for a header that gives no plate scale.
    out += psfFitText(planes[p], plateScaleFromHeader(image.cards).value_or(0));
  }
  return out;
}

}  // namespace cli
