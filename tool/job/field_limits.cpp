/*
 * Checks the text or number given for a field against the shared limits and words the refusals.
 * Radius texts pass a strict syntax check before conversion, then a range check; scale factors are
 * reduced to their exponent.
 */
#include "tool/job/field_limits.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "plugin/shell.h"

namespace cli {

static_assert(FieldLimits::maxRadius == MAX_PSF_RADIUS, "the tool's radius limit is the plug-in's");

namespace {

// A plain decimal number, optionally signed and with an exponent: what the dialog reads
// as the number the user meant.
bool isPlainDecimal(const std::string& text) {
  std::size_t i = 0, digits = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  // Digits on both sides of the point count together, so "5." and ".5" pass but "." does not.
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponentDigits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++exponentDigits;
    if (exponentDigits == 0) return false;
  }
  return i == text.size();
}

}  // namespace

std::string radiusProblem(const std::string& name, const std::string& text) {
  char range[160];
  std::snprintf(range, sizeof range,
                "a number of pixels above 0 and at most %g (the engine's kernel sigma; at most %zu characters)",
                FieldLimits::maxRadius, FieldLimits::radiusText);
  const std::string must = name + " must be " + range + ", not \"" + text + "\"";
  // The syntax is checked first because strtod alone would also take "inf", "0x10" or leading
  // spaces, and would ignore trailing text.
  if (text.size() > FieldLimits::radiusText || !isPlainDecimal(text)) return must;
  const double value = std::strtod(text.c_str(), nullptr);
  // "1e999" overflows to infinity and "1e-999" underflows to zero or nearly so; the range test
  // still has to follow the syntax test.
  if (!std::isfinite(value) || !(value > 0) || value > FieldLimits::maxRadius) return must;
  return "";
}

bool scaleExponentOf(double factor, int& exponent) {
  int e = 0;
  // frexp gives a fraction in [0.5, 1), exactly 0.5 only for a power of two: 8 is 0.5 * 2^4, so e
  // is 4 and the exponent 3. NaN fails the first test, and exponent stays untouched on refusal.
  if (!(factor > 0) || !std::isfinite(factor) || std::frexp(factor, &e) != 0.5) return false;
  if (e - 1 < -FieldLimits::maxScaleExponent || e - 1 > FieldLimits::maxScaleExponent) return false;
  exponent = e - 1;
  return true;
}

std::string scaleProblem(const std::string& name) {
  const std::string k = std::to_string(FieldLimits::maxScaleExponent);
  return name + " must be a power of two between 2^-" + k + " and 2^" + k + " (1 turns scaling off)";
}

std::string wholeNumberProblem(const std::string& name, long long low, long long high) {
  return name + " must be a whole number of decimal digits from " + std::to_string(low) + " to " +
         std::to_string(high);
}

}  // namespace cli
