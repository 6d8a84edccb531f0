// The PSF model: its parameters, as derived from the dialog's fields, and the spatially
// varying blur that applies it to a plane.
#pragma once

#include <cstdint>

#include "base/plugin_state.h"
#include "image/plane.h"
#include "platform/ui.h"

// Major radius at distance r from the optical centre: (a + b r)^2 pixels.
struct PsfParams {
  float majorRootAtCenter;  // a
  float majorRootSlope;     // b, per pixel of distance
  float minorVariance;      // c, the minor radius squared
  std::int32_t centerX;
  std::int32_t centerY;
};

constexpr std::int32_t TILE_DIVISOR = 10;
constexpr std::int32_t TILE_COUNT = TILE_DIVISOR + 1;  // tiles per axis, the remainder included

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

// --- The blur -------------------------------------------------------------------
// K[i][j] weighs the input pixel at (x + i - 4, y + j - 4).
struct TileKernel {
  float k[9][9];
};

// Pixels [x0, x1) x [y0, y1) of one tile.
struct TileRect {
  std::int32_t x0, x1, y0, y1;
};

// Everything one call of the blur decides before it touches a pixel: the pass count and,
// per tile, its pixels and its kernel (the same in every pass).
struct BlurPlan {
  std::int32_t width, height;
  std::int32_t passes;
  std::int32_t tileWidth, tileHeight;
  TileRect tiles[TILE_COUNT][TILE_COUNT];        // [ty][tx]
  TileKernel kernels[TILE_COUNT][TILE_COUNT];    // [ty][tx]
};

void planBlur(const PsfParams& params, std::int32_t width, std::int32_t height, PsfModel model,
              BlurPlan& plan);

// One pass over the whole plane, the plain way: per pixel the 81 terms with j outer and
// i inner, clamped reads, the sum rounded to float after every term. out != in.
void blurPassReference(const float* in, float* out, const BlurPlan& plan);

// dst = the model PSF applied to src (dst may be src). Returns false, with dst
// untouched, when its temporary plane cannot be allocated.
bool blurWithPsf(const float* src, float* dst, const PsfParams& params);
