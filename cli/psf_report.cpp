/*
 * Reports a PSF fit beside the plug-in's own estimate for one plane, as a text table and as JSON.
 * Both functions read the same PlaneOutcome and change nothing in it. Without a fit the text is
 * empty, while the JSON still carries the plug-in's residual and failed checks.
 */
#include "cli/psf_report.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <map>

#include "cli/psf_choice.h"

namespace cli {

namespace {

void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Each call adds at most 511 characters: vsnprintf cuts longer output and still terminates it, so
// a long failure message loses its end, newline included.
void appendf(std::string& out, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  out += line;
}

std::string percent(double misfit) {
  // A NaN or infinite misfit prints as a dash; 0.034 prints as "3.4 %".
  if (!std::isfinite(misfit)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %%", 100 * misfit);
  return text;
}

}  // namespace

std::string psfFitText(const PlaneOutcome& plane) {
  std::string out;
  if (!plane.fit) return out;
  const psffit::PsfEstimate& e = *plane.fit;
  // Keyed by reason name, so the rejection lines come out in alphabetical order whatever the order
  // of the stars.
  std::map<std::string, int> rejected;
  for (const psffit::Star& s : e.search.stars)
    if (!s.used()) ++rejected[psffit::rejectionName(s.why)];
  out += "  PSF fields for a run: the tool's fit (--psf-from fit, the default) or the plug-in's own\n";
  appendf(out, "  %-25s%-14s%s\n", "", "tool's fit", "plug-in's own");
  const FieldTexts& p = plane.estimate;
  // Trims only the plug-in's text, whose fields may be padded to a fixed width.
  auto row = [&](const char* name, const std::string& fit, const std::string& own) {
    appendf(out, "  %-25s%-14s%s\n", name, fit.c_str(), trimmed(own).c_str());
  };
  if (e.fit.ok) {
    const psffit::FieldValues& f = e.fit.fields;
    row("minor radius", psffit::radiusText(f.minorRadius), p.minorRadius);
    row("major radius at centre", psffit::radiusText(f.majorCenter), p.majorCenter);
    row("major radius at corner", psffit::radiusText(f.majorCorner), p.majorCorner);
    // Each coordinate is trimmed before joining, since the trim in row reaches only the outer
    // ends: " 128" and "  96" give "128, 96".
    row("optical centre", std::to_string(f.centerX) + ", " + std::to_string(f.centerY),
        trimmed(p.centerX) + ", " + trimmed(p.centerY));
  } else {
    row("minor radius", "-", p.minorRadius);
    row("major radius at centre", "-", p.majorCenter);
    row("major radius at corner", "-", p.majorCorner);
    row("optical centre", "-", trimmed(p.centerX) + ", " + trimmed(p.centerY));
  }
  row("width misfit (median)", e.fit.ok ? percent(e.fit.residual) : "-", percent(plane.pluginCheck.residual));
  row("checks", e.trusted() ? "passed" : "FAILED", plane.pluginCheck.failed.empty() ? "passed" : "FAILED");
  appendf(out, "  stars                    %d used of %zu measured (noise %.4g)\n", e.fit.starsUsed,
          e.search.stars.size(), e.search.noise);
  for (const auto& [why, count] : rejected) appendf(out, "    %-28s%d\n", why.c_str(), count);
  for (const std::string& f : e.failed) appendf(out, "  fit fails: %s\n", f.c_str());
  for (const std::string& f : plane.pluginCheck.failed) appendf(out, "  plug-in's estimate fails: %s\n", f.c_str());
  return out;
}

nlohmann::json psfFitJson(const PlaneOutcome& plane) {
  // Starts as an empty object when there is no fit, so the plug-in's entry below can still be
  // added.
  nlohmann::json out = plane.fit ? psffit::estimateJson(*plane.fit) : nlohmann::json::object();
  // The engine's PSF for the plug-in's own estimate at every star, beside the fit's.
  const psffit::FieldValues own = fieldValues({}, plane.estimate);
  // The radii are parsed from field texts, and the engine is run only when all three are finite.
  const bool ownFinite = std::isfinite(own.minorRadius) && std::isfinite(own.majorCenter) &&
                         std::isfinite(own.majorCorner);
  if (plane.fit && ownFinite && out.contains("stars")) {
    const psffit::PsfEstimate& e = *plane.fit;
    std::vector<double> xs, ys;
    for (const psffit::Star& s : e.search.stars) {
      xs.push_back(s.x);
      ys.push_back(s.y);
    }
    const std::vector<psffit::Covariance> c = psffit::EnginePsf(e.width, e.height, e.model).covariances(own, xs, ys);
    for (std::size_t n = 0; n < c.size(); ++n) {
      const psffit::Widths w = psffit::principalWidths(c[n]);
      // Matches by index: covariance n belongs to the nth star pushed above, so the JSON array
      // must keep the order of search.stars.
      nlohmann::json& star = out["stars"][n];
      // JSON has no NaN or infinity, so such a value becomes null and the key stays present.
      star["plugin_engine_major_width"] = std::isfinite(w.major) ? nlohmann::json(w.major) : nlohmann::json(nullptr);
      star["plugin_engine_minor_width"] = std::isfinite(w.minor) ? nlohmann::json(w.minor) : nlohmann::json(nullptr);
      star["plugin_engine_angle_degrees"] =
          std::isfinite(w.angle) ? nlohmann::json(w.angle * 180 / M_PI) : nlohmann::json(nullptr);
    }
  }
  out["plugin_estimate"] = {
      {"residual", std::isfinite(plane.pluginCheck.residual) ? nlohmann::json(plane.pluginCheck.residual)
                                                              : nlohmann::json(nullptr)},
      {"failed_checks", plane.pluginCheck.failed}};
  return out;
}

}  // namespace cli
