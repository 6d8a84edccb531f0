/*
 * Joins what the user typed, what the dialog shows and what the fit found into PSF field values,
 * reads saturation and plate scale from FITS header cards, and words the related messages. A typed
 * field takes precedence throughout: fieldValues and fieldRounding fall back on the shown text
 * only where none was given, and typeFit fills only the fields still empty. The functions keep no
 * state; typeFit alone changes an argument in place.
 */
#include "tool/job/psf_choice.h"

#include <algorithm>
#include <cstdlib>

namespace cli {

namespace {

// Reads the leading number and ignores whatever follows it; text without one gives NaN, which
// fieldValues passes on for a radius.
double number(const std::string& text) {
  const std::string t = trimmed(text);
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  return end == t.c_str() ? std::nan("") : v;
}

// Returns a reference to one of its arguments, so both must outlive its use. A text that is set
// but empty still counts as given.
const std::string& pick(const std::optional<std::string>& given, const std::string& shown) {
  return given ? *given : shown;
}

}  // namespace

std::optional<double> saturationFromHeader(const std::vector<std::string>& cards) {
  for (const std::string& card : cards) {
    // The keyword fills all eight columns of its field, so the equals sign must follow at index 8
    // and the value starts at index 9. A card whose value is no finite number is passed over and
    // the search goes on.
    if (card.compare(0, 8, "SATURATE") != 0 || card.size() < 10 || card[8] != '=') continue;
    const char* start = card.c_str() + 9;
    char* end = nullptr;
    const double v = std::strtod(start, &end);
    if (end != start && std::isfinite(v)) return v;
  }
  return std::nullopt;
}

namespace {

std::optional<double> headerNumber(const std::vector<std::string>& cards, const std::string& key) {
  for (const std::string& card : cards) {
    if (card.size() < 10 || card.compare(0, key.size(), key) != 0) continue;
    // Only blanks may stand between the key and the equals sign: for CD1_1, a card starting "CD1_1
    // =" matches, while "CD1_10  =" stops at index 5 and is skipped.
    if (card.find_first_not_of(' ', key.size()) != 8 || card[8] != '=') continue;
    const char* start = card.c_str() + 9;
    char* end = nullptr;
    const double v = std::strtod(start, &end);
    if (end != start && std::isfinite(v)) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> plateScaleFromHeader(const std::vector<std::string>& cards) {
  const auto cd11 = headerNumber(cards, "CD1_1"), cd12 = headerNumber(cards, "CD1_2");
  const auto cd21 = headerNumber(cards, "CD2_1"), cd22 = headerNumber(cards, "CD2_2");
  // One CD element is enough to rule out CDELT, even if the determinant then comes to 0; absent
  // elements count as 0. With CD1_1 = -0.0002 and CD2_2 = 0.0002 degrees, the determinant is
  // -4e-8, its absolute value has the root 0.0002, and the scale is 0.72 arcseconds per pixel.
  if (cd11 || cd12 || cd21 || cd22) {
    const double det = cd11.value_or(0) * cd22.value_or(0) - cd12.value_or(0) * cd21.value_or(0);
    if (det != 0) return std::sqrt(std::fabs(det)) * 3600;
    return std::nullopt;
  }
  const auto d1 = headerNumber(cards, "CDELT1"), d2 = headerNumber(cards, "CDELT2");
  if (d1 && d2 && *d1 != 0 && *d2 != 0) return std::sqrt(std::fabs(*d1 * *d2)) * 3600;
  return std::nullopt;
}

psffit::Model fitModel(const DialogFields& given) {
  return given.model && *given.model == Model::Tracking ? psffit::Model::Tracking : psffit::Model::Coma;
}

bool allPsfFieldsGiven(const DialogFields& g) {
  return g.minorRadius && g.majorCenter && g.majorCorner && g.centerX && g.centerY;
}

bool radiiGiven(const DialogFields& g) { return g.minorRadius && g.majorCenter && g.majorCorner; }

std::string joined(const std::vector<std::string>& failed) {
  std::string all;
  for (const std::string& f : failed) all += (all.empty() ? "" : "; ") + f;
  return all;
}

bool anyPsfFieldGiven(const DialogFields& g) {
  return g.minorRadius || g.majorCenter || g.majorCorner || g.centerX || g.centerY;
}

psffit::FieldValues fieldValues(const DialogFields& given, const FieldTexts& shown) {
  psffit::FieldValues f;
  f.minorRadius = number(pick(given.minorRadius, shown.minorRadius));
  f.majorCenter = number(pick(given.majorCenter, shown.majorCenter));
  f.majorCorner = number(pick(given.majorCorner, shown.majorCorner));
  const double x = number(pick(given.centerX, shown.centerX));
  const double y = number(pick(given.centerY, shown.centerY));
  // Converting NaN or infinity to an integer is undefined, so such a centre becomes 0; a fraction
  // is cut off, 12.7 giving 12.
  f.centerX = std::isfinite(x) ? static_cast<std::int64_t>(x) : 0;
  f.centerY = std::isfinite(y) ? static_cast<std::int64_t>(y) : 0;
  return f;
}

// The largest rounding among the three radius texts stands for them all; the centre fields take no
// part.
double fieldRounding(const DialogFields& given, const FieldTexts& shown) {
  return std::max({psffit::textRounding(trimmed(pick(given.minorRadius, shown.minorRadius))),
                   psffit::textRounding(trimmed(pick(given.majorCenter, shown.majorCenter))),
                   psffit::textRounding(trimmed(pick(given.majorCorner, shown.majorCorner)))});
}

// Leaves the model and the iterations as they are.
void typeFit(const psffit::FieldValues& fit, DialogFields& fields) {
  if (!fields.minorRadius) fields.minorRadius = psffit::radiusText(fit.minorRadius);
  if (!fields.majorCenter) fields.majorCenter = psffit::radiusText(fit.majorCenter);
  if (!fields.majorCorner) fields.majorCorner = psffit::radiusText(fit.majorCorner);
  if (!fields.centerX) fields.centerX = std::to_string(fit.centerX);
  if (!fields.centerY) fields.centerY = std::to_string(fit.centerY);
}

FieldTexts fitTexts(const psffit::FieldValues& fit, Model model) {
  FieldTexts t;
  t.minorRadius = psffit::radiusText(fit.minorRadius);
  t.majorCenter = psffit::radiusText(fit.majorCenter);
  t.majorCorner = psffit::radiusText(fit.majorCorner);
  t.centerX = std::to_string(fit.centerX);
  t.centerY = std::to_string(fit.centerY);
  t.model = model;
  return t;
}

std::string refusal(const std::string& what, const std::vector<std::string>& failed, const Wording& words) {
  return what + " cannot be trusted: " + joined(failed) + ". Give the PSF fields by hand (" + words.psfFields + "), or see " +
         words.lookAtEstimate;
}

// Only an Exists failure gains the hint; with pythonWording it ends in "(use force=True to replace
// it)".
Failure withHint(Failure failure, const Wording& words) {
  if (failure.reason == Reason::Exists) failure.message += " (use " + words.force + " to replace it)";
  return failure;
}

Wording pythonWording() {
  Wording w;
  w.force = "force=True";
  w.skipExisting = "skip_existing=True";
  w.hdu = "hdu=";
  w.hduAll = "hdu=\"all\"";
  w.bitpix = "bitpix";
  w.compress = "compress";
  w.quantize = "quantize";
  w.psfFields = "minor_radius=, major_center=, major_corner=, center=";
  w.radii = "minor_radius=, major_center=, major_corner=";
  w.minorRadius = "minor_radius=";
  w.majorCenter = "major_center=";
  w.majorCorner = "major_corner=";
  w.center = "center=(X, Y)";
  w.ignoreChecksums = "";
  w.lookAtEstimate = "estimate()";
  return w;
}

}  // namespace cli
