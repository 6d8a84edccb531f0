// The fast star picking: the same table as pickStars, the cells spread over the thread
// pool.
#pragma once

#include "base/plugin_state.h"

// pickStars on a plane of width x height: the cells searched in parallel, each the plain
// way (rows outer, strictly greater wins, so the first of equal maxima stays and a NaN
// is never taken) and writing only its own entry of the table.
void pickStarsFast(const float* plane, int width, int height, StarTable& table);
