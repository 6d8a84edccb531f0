/*
 * Turns one plane's outcome into a summary of median star widths, a text table and a JSON object.
 * Both outputs take their widths from fwhmOf, which evaluates the engine's PSF at the used stars'
 * own positions, so that measured and modelled medians describe the same places. A value that is
 * not finite becomes "-" in the text and null in the JSON. Without a fit the text is empty, while
 * the JSON still reports the plug-in's estimate and the given fields.
 */
#include "tool/report/psf_report.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <map>

#include "psffit/engine_psf.h"
#include "tool/job/psf_choice.h"

namespace cli {

namespace {

// The attribute has the compiler check the arguments against the format: parameter 2 is the
// format, and the variadic ones start at 3.
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One call adds at most 511 characters; anything longer is cut at the end, a closing newline
// included.
void appendf(std::string& out, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  out += line;
}

// The misfit is a fraction: 0.034 gives "3.4 %".
std::string percent(double misfit) {
  if (!std::isfinite(misfit)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %%", 100 * misfit);
  return text;
}

// A Gaussian's FWHM over its standard deviation.
constexpr double FWHM_PER_SIGMA = 2.3548200450309493;

// The geometric mean of the two widths gives the circle of the same area as the ellipse: sigmas of
// 2 and 1 give 2.355 * sqrt(2), about 3.33 pixels.
double fwhmOfCovariance(const psffit::Covariance& c) {
  const psffit::Widths w = psffit::principalWidths(c);
  return FWHM_PER_SIGMA * std::sqrt(w.major * w.minor);
}

// Takes its own copy because sorting reorders it. An even count averages the middle two, so 4, 1,
// 3, 2 gives 2.5; an empty list gives NaN, which the callers print as "-" or null.
double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A scale of zero or less leaves the arcseconds out; 3 pixels at 0.5 gives 3.00 px and 1.50".
std::string fwhmText(double px, double arcsecPerPixel) {
  if (!std::isfinite(px)) return "-";
  char text[64];
  if (arcsecPerPixel > 0)
    std::snprintf(text, sizeof text, "%.2f px %.2f\"", px, px * arcsecPerPixel);
  else
    std::snprintf(text, sizeof text, "%.2f px", px);
  return text;
}

}  // namespace

FwhmSummary fwhmOf(const PlaneOutcome& plane) {
  FwhmSummary s;
  if (!plane.fit) return s;
  const psffit::PsfEstimate& e = *plane.fit;
  std::vector<double> xs, ys, own;
  for (const psffit::Star& star : e.search.stars) {
    if (!star.used()) continue;
    xs.push_back(star.x);
    ys.push_back(star.y);
    own.push_back(fwhmOfCovariance(star.moments));
  }
  // With no used star there is no position to evaluate the engine at, so the summary goes back as
  // it was constructed.
  if (xs.empty()) return s;
  s.stars = median(own);
  psffit::EnginePsf engine(e.width, e.height, e.model);
  // One engine and one list of positions serve every set of fields, so the medians differ only
  // through the fields.
  auto of = [&](const psffit::FieldValues& fields) {
    std::vector<double> widths;
    for (const psffit::Covariance& c : engine.covariances(fields, xs, ys)) widths.push_back(fwhmOfCovariance(c));
    return median(widths);
  };
  if (e.fit.ok) s.fit = of(e.fit.fields);
  if (plane.pluginEstimated) s.plugin = of(fieldValues({}, plane.estimate));
  if (plane.given) s.given = of(*plane.given);
  return s;
}

std::string psfFitText(const PlaneOutcome& plane, double arcsecPerPixel) {
  std::string out;
  if (!plane.fit) return out;
  const psffit::PsfEstimate& e = *plane.fit;
  // The map keeps the reasons sorted by name, so their lines come out in the same order whatever
  // the order of the stars.
  std::map<std::string, int> rejected;
  for (const psffit::Star& s : e.search.stars)
    if (!s.used()) ++rejected[psffit::rejectionName(s.why)];
  out += "  PSF fields for a run: the tool's fit (--psf-from fit, the default) or the plug-in's own\n";
  // The fields typed, completed as a run completes them, in a column of their own.
  const std::optional<psffit::FieldValues>& g = plane.given;
  if (g) out += "  or the fields given (those not given taken as a run takes them)\n";
  appendf(out, "  %-25s%-14s%-15s%s\n", "", "tool's fit", "plug-in's own", g ? "fields given" : "");
  const FieldTexts& p = plane.estimate;
  // The last column stays blank without given fields, and the padding that leaves is trimmed. The
  // trimming loop has no test for an empty line, so a name needs at least one visible character.
  auto row = [&](const char* name, const std::string& fit, const std::string& own, const std::string& given) {
    std::string line;
    appendf(line, "  %-25s%-14s%-15s%s", name, fit.c_str(), trimmed(own).c_str(), g ? given.c_str() : "");
    while (line.back() == ' ') line.pop_back();
    out += line + "\n";
  };
  auto centre = [](const psffit::FieldValues& f) { return std::to_string(f.centerX) + ", " + std::to_string(f.centerY); };
  // Gives the references below something to bind to when a set of fields is absent; its values
  // don't reach the table, since the fit's cells test e.fit.ok and row drops the given column.
  const psffit::FieldValues none;
  const psffit::FieldValues& f = e.fit.ok ? e.fit.fields : none;
  const psffit::FieldValues& t = g ? *g : none;
  auto radius = [](bool shown, double r) { return shown ? psffit::radiusText(r) : std::string("-"); };
  row("minor radius", radius(e.fit.ok, f.minorRadius), p.minorRadius, radius(true, t.minorRadius));
  row("major radius at centre", radius(e.fit.ok, f.majorCenter), p.majorCenter, radius(true, t.majorCenter));
  row("major radius at corner", radius(e.fit.ok, f.majorCorner), p.majorCorner, radius(true, t.majorCorner));
  row("optical centre", e.fit.ok ? centre(f) : "-", trimmed(p.centerX) + ", " + trimmed(p.centerY), centre(t));
  row("width misfit (median)", e.fit.ok ? percent(e.fit.residual) : "-", percent(plane.pluginCheck.residual),
      percent(plane.givenCheck.residual));
  // The PSF each would run, as wide as the stars show it: the engine's kernel sigma is
  // not the star's width.
  const FwhmSummary fwhm = fwhmOf(plane);
  row("PSF FWHM at the stars", fwhmText(fwhm.fit, arcsecPerPixel), fwhmText(fwhm.plugin, arcsecPerPixel),
      fwhmText(fwhm.given, arcsecPerPixel));
  row("checks", e.trusted() ? "passed" : "FAILED", plane.pluginCheck.failed.empty() ? "passed" : "FAILED",
      plane.givenCheck.failed.empty() ? "passed" : "FAILED");
  appendf(out, "  stars                    %d used of %zu measured (noise %.4g)\n", e.fit.starsUsed,
          e.search.stars.size(), e.search.noise);
  for (const auto& [why, count] : rejected) appendf(out, "    %-28s%d\n", why.c_str(), count);
  if (std::isfinite(fwhm.stars))
    appendf(out, "  stars' FWHM (median)     %s\n", fwhmText(fwhm.stars, arcsecPerPixel).c_str());
  for (const std::string& f : e.failed) appendf(out, "  fit fails: %s\n", f.c_str());
  for (const std::string& f : plane.pluginCheck.failed) appendf(out, "  plug-in's estimate fails: %s\n", f.c_str());
  for (const std::string& f : plane.givenCheck.failed) appendf(out, "  fields given fail: %s\n", f.c_str());
  return out;
}

nlohmann::json psfFitJson(const PlaneOutcome& plane) {
  nlohmann::json out = plane.fit ? psffit::estimateJson(*plane.fit) : nlohmann::json::object();
  // JSON has no NaN or infinity, so these are written as null.
  auto number = [](double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); };
  // The stars' FWHM and the engine's PSF's there, in pixels, for each set of fields (null
  // where there is none): the width a run's PSF has, which its radii do not say.
  if (plane.fit && !plane.fit->search.stars.empty()) {
    const FwhmSummary f = fwhmOf(plane);
    out["fwhm_px"] = {{"stars", number(f.stars)}, {"fit", number(f.fit)}, {"plugin", number(f.plugin)},
                      {"given", number(f.given)}};
  }
  // The engine's PSF for other fields at every star, beside the fit's, under `prefix`.
  auto engineAtStars = [&](const psffit::FieldValues& fields, const std::string& prefix) {
    // Only the radii are tested here. The "stars" array must already be in the output, because the
    // loop below adds keys to its entries.
    const bool finite =
        std::isfinite(fields.minorRadius) && std::isfinite(fields.majorCenter) && std::isfinite(fields.majorCorner);
    if (!plane.fit || !finite || !out.contains("stars")) return;
    const psffit::PsfEstimate& e = *plane.fit;
    // Rejected stars are kept too, unlike in fwhmOf: result n is written to entry n of the "stars"
    // array, so skipping one would shift all later values onto the wrong star.
    std::vector<double> xs, ys;
    for (const psffit::Star& s : e.search.stars) {
      xs.push_back(s.x);
      ys.push_back(s.y);
    }
    const std::vector<psffit::Covariance> c = psffit::EnginePsf(e.width, e.height, e.model).covariances(fields, xs, ys);
    for (std::size_t n = 0; n < c.size(); ++n) {
      const psffit::Widths w = psffit::principalWidths(c[n]);
      nlohmann::json& star = out["stars"][n];
      star[prefix + "major_width"] = number(w.major);
      star[prefix + "minor_width"] = number(w.minor);
      // The angle comes in radians: pi / 6 is written as 30.
      star[prefix + "angle_degrees"] = number(w.angle * 180 / M_PI);
    }
  };
  if (plane.pluginEstimated) engineAtStars(fieldValues({}, plane.estimate), "plugin_engine_");
  // Null means that the plug-in made no estimate, as distinct from an object whose residual alone
  // is null.
  out["plugin_estimate"] = plane.pluginEstimated ? nlohmann::json{{"residual", number(plane.pluginCheck.residual)},
                                                                   {"failed_checks", plane.pluginCheck.failed}}
                                                 : nlohmann::json(nullptr);
  // Without given fields the key is left out altogether, where "plugin_estimate" would be null.
  if (plane.given) {
    engineAtStars(*plane.given, "given_engine_");
    out["given_fields"] = {{"fields", psffit::fieldsJson(*plane.given)},
                           {"residual", number(plane.givenCheck.residual)},
                           {"failed_checks", plane.givenCheck.failed}};
  }
  return out;
}

}  // namespace cli
