// Star picking: one candidate star per cell of the STAR_GRID x STAR_GRID grid.
#pragma once

#include <cstdint>

#include "base/plugin_state.h"

constexpr std::int32_t STAR_MARGIN = 8;   // pixels left out at each edge of a cell

// Records the brightest positive pixel of each searched cell in plugin.starTable; by the
// fast path (image/star_pick_fast.h) unless the plain one is asked for.
void pickStars(const float* plane);
