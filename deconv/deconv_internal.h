// Private to the deconvolution subsystem.
#pragma once

#include <cstdint>

#include "base/plugin_state.h"
#include "platform/ui.h"

// True when (x, y) is a pixel of the current image.
inline bool isInsideImage(std::int32_t x, std::int32_t y) {
  return x >= 0 && y >= 0 && x < plugin.width && y < plugin.height;
}

// How many noise levels the background is raised by before the image is split around it.
constexpr double BACKGROUND_NOISE_FACTOR = 5.0;

// Tells the user why a command stopped short; these are the only failures the
// subsystem reports, since none of its callers could act on a status.
void reportFailure(HWND dialog, const char* text);
