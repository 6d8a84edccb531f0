// The limits of the run's fields, declared once: the command line's parser and its help,
// the Python package (through its module) and the README's words all read them here.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace cli {

struct FieldLimits {
  static constexpr long long maxIterations = 2147483647;  // the dialog reads a 32-bit count
  static constexpr long long maxCenter = 32767;           // the optical centre, a column or a row
  static constexpr long long maxThreads = 1024;
  static constexpr std::size_t radiusText = 19;            // characters a radius field holds
  // A radius is the engine's kernel sigma in pixels (not a star's width: the engine
  // widens its rotated kernels); the plug-in draws none above this (Ok refuses it).
  static constexpr double maxRadius = 100;
  static constexpr int maxScaleExponent = 64;              // --scale from 2^-64 to 2^64
};

// The output choices' words and the quantisation level's range, for the same readers.
struct OutputChoices {
  static constexpr std::array<const char*, 7> bitpix = {"8", "16", "u16", "32", "-32", "-64", "same"};
  static constexpr std::array<const char*, 2> compressions = {"rice", "gzip"};
  static constexpr double minQuantize = 0.001;
  static constexpr double maxQuantize = 1e6;
};

// Why a radius text cannot be typed into its field, naming the field as `name` and the
// range; "" when it can: a plain decimal number of at most radiusText characters, above
// 0 and at most maxRadius pixels.
std::string radiusProblem(const std::string& name, const std::string& text);

// The k of a factor 2^k within the scale's limits; false for anything else.
bool scaleExponentOf(double factor, int& exponent);
// Why a scale factor is refused, naming it as `name`.
std::string scaleProblem(const std::string& name);

// Why a whole number of the field `name` is refused: "NAME must be a whole number of
// decimal digits from LOW to HIGH".
std::string wholeNumberProblem(const std::string& name, long long low, long long high);

}  // namespace cli
