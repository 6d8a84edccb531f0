/*
 * Turns the measured gain of a PSF's blur into text: a refusal before a run, or a sentence added
 * to a failure after it. Both public functions measure through gainOf and say nothing unless it
 * returns a gain marked as measured. Gains are held as powers of two, so they are compared with
 * exponents such as 128 and 64 rather than with the factors themselves. The other helpers only
 * word the result, naming fields as the front end does and telling typed values from filled-in
 * ones.
 */
#include "tool/job/psf_gain.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "tool/job/field_limits.h"

namespace cli {

namespace {

// The float range, as a power of two: a float holds magnitudes below 2^128.
constexpr int floatExponent = std::numeric_limits<float>::max_exponent;

std::string number(double v) {
  char text[32];
  // %g keeps six significant digits, so 0.9241234 reads 0.924123 and 50 reads 50.
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// A field with its value in the front end's words.
std::string radiusSaid(const std::string& name, double value) {
  // A name ending in "=" takes its value directly, others after a space: "r=" gives "r=50", "--r"
  // gives "--r 50". The empty test comes first because back() needs a character.
  return name + (!name.empty() && name.back() == '=' ? "" : " ") + number(value);
}

std::string centreSaid(std::string pattern, std::int64_t x, std::int64_t y) {
  // Only the first capital X and the first capital Y are replaced, and a pattern lacking one is
  // left without that number. The digits put in for X can't contain a Y, so the second search is
  // not misled.
  for (const auto& [letter, value] : {std::pair<char, std::int64_t>{'X', x}, {'Y', y}})
    if (const std::size_t at = pattern.find(letter); at != std::string::npos)
      pattern.replace(at, 1, std::to_string(value));
  return pattern;
}

// "--minor-radius 50 (given), --major-center 0.924 and --major-corner 1.113 (from the
// fit), about the optical centre --center-x 50 --center-y 48 (from the fit)"
std::string fieldsSaid(const DialogFields& given, const psffit::FieldValues& v, const std::string& shownFrom,
                       const Wording& words) {
  struct Field {
    std::string text;
    bool given;
  };
  const std::vector<Field> radii = {{radiusSaid(words.minorRadius, v.minorRadius), given.minorRadius.has_value()},
                                    {radiusSaid(words.majorCenter, v.majorCenter), given.majorCenter.has_value()},
                                    {radiusSaid(words.majorCorner, v.majorCorner), given.majorCorner.has_value()}};
  std::string said;
  // Typed radii come first, then the filled-in ones, each group under a single label.
  for (const bool typed : {true, false}) {
    std::vector<std::string> group;
    for (const Field& f : radii)
      if (f.given == typed) group.push_back(f.text);
    // With all three radii typed, or none, one group is empty and must not leave a stray label.
    if (group.empty()) continue;
    if (!said.empty()) said += ", ";
    // Three entries join as "a, b and c", two as "a and b"; testing i == 0 first keeps a lone
    // entry free of "and".
    for (std::size_t i = 0; i < group.size(); ++i)
      said += (i == 0 ? "" : i + 1 == group.size() ? " and " : ", ") + group[i];
    said += typed ? " (given)" : " (" + shownFrom + ")";
  }
  // The centre has one label for both coordinates, so it counts as given only when both were
  // typed.
  const bool centreGiven = given.centerX && given.centerY;
  return said + ", about the optical centre " + centreSaid(words.center, v.centerX, v.centerY) +
         (centreGiven ? " (given)" : " (" + shownFrom + ")");
}

std::string power(double exponent) {
  char text[32];
  // Whole exponents print bare and others to one decimal: 128 gives "2^128", 130.52 gives
  // "2^130.5".
  std::snprintf(text, sizeof text, exponent == std::round(exponent) ? "2^%.0f" : "2^%.1f", exponent);
  return text;
}

// The gain of a PSF the plug-in draws, or nothing where its Ok refuses the radii itself
// (a negative major radius, any beyond the most it draws: their passes could be counted
// in billions).
std::optional<psffit::EnginePsf::Gain> gainOf(int width, int height, psffit::Model model,
                                             const psffit::FieldValues& values) {
  for (const double r : {values.minorRadius, values.majorCenter, values.majorCorner}) {
    const float f = static_cast<float>(r);
    // Written as a negated range so that NaN, which fails every comparison, is refused too. A
    // negative minor radius within the limit passes here; only the major radii are held to zero or
    // more below.
    if (!(f >= -FieldLimits::maxRadius && f <= FieldLimits::maxRadius)) return std::nullopt;
  }
  if (values.majorCenter < 0 || values.majorCorner < 0) return std::nullopt;
  psffit::EnginePsf engine(width, height, model);
  return engine.gain(values);
}

std::string passes(int n) { return std::to_string(n) + (n == 1 ? " pass" : " passes"); }

}  // namespace

std::string psfGainProblem(int width, int height, psffit::Model model, const DialogFields& given,
                           const psffit::FieldValues& values, const std::string& shownFrom, const Wording& words) {
  const std::optional<psffit::EnginePsf::Gain> measure = gainOf(width, height, model, values);
  // Bounds alone prove nothing either way: only a measure refuses.
  if (!measure || !measure->measured) return "";
  const psffit::EnginePsf::Gain& gain = *measure;
  std::string how;
  // Growth is tested first, so a blur that both overflows and shrinks too far is reported by its
  // growth. An infinite exponent has no figure to print and reads "more than 2^128".
  if (gain.largest >= floatExponent)
    how = "scale the image by " + (std::isinf(gain.largest) ? "more than " + power(floatExponent) : power(gain.largest)) +
          " in all, past the largest float (" + power(floatExponent) + ")";
  else if (gain.smallest < -floatExponent)
    how = "scale the image by as little as " + power(gain.smallest) +
          " in places, and its quotient of the image by that passes the largest float (" + power(floatExponent) + ")";
  else
    return "";
  return fieldsSaid(given, values, shownFrom, words) + ": a PSF the plug-in cannot run on this " +
         std::to_string(width) + " x " + std::to_string(height) + " image. Its blur takes " + passes(gain.passes) +
         ", whose tile kernels (which need not sum to 1) " + how +
         ", and the run would end in infinite pixels. Give radii nearer each other, or an optical centre nearer "
         "the image";
}

std::string psfGainNote(int width, int height, psffit::Model model, const psffit::FieldValues& values) {
  const std::optional<psffit::EnginePsf::Gain> measure = gainOf(width, height, model, values);
  if (!measure || !measure->measured) return "";
  // Negating the smallest exponent puts shrinking on the same scale as growth: largest 3 and
  // smallest -70 give 70, which passes the threshold of 64, and the note then quotes 2^-70.
  const double beyond = std::max(measure->largest, -measure->smallest);
  if (!(beyond >= 64)) return "";
  return ". The PSF's blur alone scales the image by " +
         power(measure->largest >= -measure->smallest ? measure->largest : measure->smallest) + " over its " +
         passes(measure->passes) +
         " (its tile kernels need not sum to 1): radii nearer each other, or an optical centre nearer the image, "
         "keep it within floats";
}

}  // namespace cli
