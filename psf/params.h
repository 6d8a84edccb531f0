// The PSF model's parameters, as derived from the dialog's fields.
#pragma once

#include <cstdint>

#include "platform/ui.h"

// Major radius at distance r from the optical centre: (a + b r)^2 pixels.
struct PsfParams {
  float majorRootAtCenter;  // a
  float majorRootSlope;     // b, per pixel of distance
  float minorVariance;      // c, the minor radius squared
  std::int32_t centerX;
  std::int32_t centerY;
};

// Half the image diagonal of the current geometry, as a float; and of any geometry.
float halfDiagonal();
float halfDiagonalOf(std::int32_t width, std::int32_t height);

// The value of a radius field's text: leading white space, an optional sign, digits with
// an optional fraction and exponent; parsing stops at the first character that does not
// fit and text without a number gives 0. Held as a float.
float parseFieldNumber(const char* text);

// The value of one radius field (IDC_MINOR_RADIUS, IDC_MAJOR_CENTER, IDC_MAJOR_CORNER):
// its first 19 characters, through parseFieldNumber.
float readRadiusField(HWND dialog, int id);

// The parameter set from the fields' values: c = minorRadius^2, a = sqrt|majorCenter|,
// b = (sqrt|majorCorner| - a) / halfDiagonalLength, each stored as a float.
PsfParams psfParamsFromFields(float minorRadius, float majorCenter, float majorCorner,
                              std::int32_t centerX, std::int32_t centerY, float halfDiagonalLength);

// Reads the radius and centre fields of the dialog, stores the three float fields in
// plugin state and returns the whole parameter set.
PsfParams readPsfParams(HWND dialog);
