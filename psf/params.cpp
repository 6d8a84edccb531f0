#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/plugin_state.h"
#include "psf/params.h"
#include "resources/resource_ids.h"

namespace {

// Room for 19 characters and the terminating zero.
constexpr int FIELD_TEXT_LIMIT = 20;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// White space as the C locale knows it, whatever the process's locale is.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

float halfDiagonalOf(std::int32_t width, std::int32_t height) {
  // The squares in 64 bits: 46341 pixels on a side already overflow 32.
  const std::int64_t w = width;
  const std::int64_t h = height;
  const double squares = static_cast<double>(w * w + h * h);
  return static_cast<float>(std::sqrt(squares) * 0.5);
}

float halfDiagonal() { return halfDiagonalOf(plugin.width, plugin.height); }

float parseFieldNumber(const char* text) {
  const char* p = text;
  while (isSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // The number proper: digits, an optional fraction, at least one digit in all.
  const char* const start = p;
  const char* firstSignificant = nullptr;  // first non-zero mantissa digit
  std::int64_t pointPosition = -1;         // digits before the point
  std::int64_t mantissaDigits = 0;
  for (;; ++p) {
    if (isDigit(*p)) {
      if (*p != '0' && firstSignificant == nullptr) firstSignificant = p;
      ++mantissaDigits;
    } else if (*p == '.' && pointPosition < 0) {
      pointPosition = mantissaDigits;
    } else {
      break;
    }
  }
  if (mantissaDigits == 0) return 0.0f;
  if (pointPosition < 0) pointPosition = mantissaDigits;

  // An exponent counts only when at least one digit follows its letter and sign.
  std::int64_t exponent = 0;
  if (*p == 'e' || *p == 'E') {
    const char* q = p + 1;
    bool exponentNegative = false;
    if (*q == '+' || *q == '-') {
      exponentNegative = *q == '-';
      ++q;
    }
    if (isDigit(*q)) {
      for (; isDigit(*q); ++q) {
        // Saturates far beyond any exponent a double can use.
        if (exponent < 1000000000) exponent = exponent * 10 + (*q - '0');
      }
      if (exponentNegative) exponent = -exponent;
      p = q;
    }
  }

  double value = 0.0;
  // The scanner accepted exactly what from_chars reads, so only the range can fail.
  const auto result = std::from_chars(start, p, value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // The decimal exponent of the leading significant digit tells overflow from
    // underflow; an all-zero mantissa is zero whatever its exponent.
    if (firstSignificant == nullptr) {
      value = 0.0;
    } else {
      std::int64_t index = 0;  // of the leading significant digit among the digits
      for (const char* c = start; c != firstSignificant; ++c) {
        if (isDigit(*c)) ++index;
      }
      const std::int64_t leadingExponent = pointPosition - 1 - index + exponent;
      value = leadingExponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
  } else if (result.ec != std::errc()) {
    value = 0.0;
  }
  const float magnitude = static_cast<float>(value);
  return negative ? -magnitude : magnitude;
}

float readRadiusField(HWND dialog, int id) {
  char text[FIELD_TEXT_LIMIT];
  text[0] = '\0';
  GetDlgItemTextA(dialog, id, text, FIELD_TEXT_LIMIT);
  return parseFieldNumber(text);
}

PsfParams psfParamsFromFields(float minorRadius, float majorCenter, float majorCorner,
                              std::int32_t centerX, std::int32_t centerY, float halfDiagonalLength) {
  // A negative major radius has no square root and would turn the whole blur into NaN.
  // Only the magnitude counts, as it does for the minor radius, which is squared.
  const float rootAtCenter =
      static_cast<float>(std::sqrt(std::fabs(static_cast<double>(majorCenter))));
  const float rootAtCorner =
      static_cast<float>(std::sqrt(std::fabs(static_cast<double>(majorCorner))));

  PsfParams params{};
  params.minorVariance =
      static_cast<float>(static_cast<double>(minorRadius) * static_cast<double>(minorRadius));
  params.majorRootAtCenter = rootAtCenter;
  params.majorRootSlope = static_cast<float>(
      (static_cast<double>(rootAtCorner) - static_cast<double>(rootAtCenter)) /
      static_cast<double>(halfDiagonalLength));
  params.centerX = centerX;
  params.centerY = centerY;
  return params;
}

PsfParams readPsfParams(HWND dialog) {
  const float minorRadius = readRadiusField(dialog, IDC_MINOR_RADIUS);
  const float majorCenter = readRadiusField(dialog, IDC_MAJOR_CENTER);
  const float majorCorner = readRadiusField(dialog, IDC_MAJOR_CORNER);
  const auto centerX = static_cast<std::int32_t>(GetDlgItemInt(dialog, IDC_CENTRAL_X, nullptr, FALSE));
  const auto centerY = static_cast<std::int32_t>(GetDlgItemInt(dialog, IDC_CENTRAL_Y, nullptr, FALSE));
  const PsfParams params =
      psfParamsFromFields(minorRadius, majorCenter, majorCorner, centerX, centerY, halfDiagonal());

  plugin.minorVariance = params.minorVariance;
  plugin.majorRootAtCenter = params.majorRootAtCenter;
  plugin.majorRootSlope = params.majorRootSlope;
  return params;
}
