// The blur's plan: the pass count, and per tile its pixels and its kernel, decided before
// any pixel is touched.
#pragma once

#include <cstdint>

#include "base/plugin_state.h"
#include "psf/params.h"

constexpr std::int32_t TILE_DIVISOR = 10;
constexpr std::int32_t TILE_COUNT = TILE_DIVISOR + 1;  // tiles per axis, the remainder included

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
