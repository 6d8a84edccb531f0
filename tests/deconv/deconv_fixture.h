// What the deconvolution tests share: the plug-in fixture of the shell's tests, small
// images with known stars, and a way to set the PSF fields as the user would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/plugin/plugin_fixture.h"

// One pixel of background + peak at (column * cellWidth + 10, row * cellHeight + 10) in
// every cell of the 10 x 10 grid, where the star picker looks; background elsewhere.
inline std::vector<float> singlePixelStars(std::int32_t width, std::int32_t height, float background,
                                           float peak) {
  std::vector<float> pixels(static_cast<std::size_t>(width) * height, background);
  for (int row = 0; row < 10; ++row) {
    for (int column = 0; column < 10; ++column) {
      const std::int32_t x = column * (width / 10) + 10;
      const std::int32_t y = row * (height / 10) + 10;
      pixels[static_cast<std::size_t>(x + y * width)] = background + peak;
    }
  }
  return pixels;
}

// A sky of level 100 with uniform noise of +-5 and a few bright pixels; reproducible.
inline std::vector<float> noisySky(std::int32_t width, std::int32_t height, std::uint32_t seed = 7) {
  std::vector<float> pixels(static_cast<std::size_t>(width) * height);
  std::uint32_t state = seed;
  for (float& p : pixels) {
    state = state * 1664525u + 1013904223u;
    p = 95.0f + static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * 10.0f;
  }
  for (std::size_t i = 37; i < pixels.size(); i += 211) pixels[i] += 400.0f;
  return pixels;
}

// Every StarTable entry at one position.
inline void placeAllStarsAt(std::int32_t x, std::int32_t y) {
  for (int k = 0; k < STAR_COUNT; ++k) {
    plugin.starTable.starX[k] = x;
    plugin.starTable.starY[k] = y;
  }
}

struct PsfFields {
  const char* minor;
  const char* majorCenter;
  const char* majorCorner;
  const char* centerX;
  const char* centerY;
};

inline void typePsfFields(HWND dialog, const PsfFields& fields) {
  EXPECT_TRUE(headless::typeText(dialog, IDC_MINOR_RADIUS, fields.minor));
  EXPECT_TRUE(headless::typeText(dialog, IDC_MAJOR_CENTER, fields.majorCenter));
  EXPECT_TRUE(headless::typeText(dialog, IDC_MAJOR_CORNER, fields.majorCorner));
  EXPECT_TRUE(headless::typeText(dialog, IDC_CENTRAL_X, fields.centerX));
  EXPECT_TRUE(headless::typeText(dialog, IDC_CENTRAL_Y, fields.centerY));
}
