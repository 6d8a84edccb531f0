// The PSF preview's picture: one enlarged tile a cell, each scaled to its own peak.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tool/output/psf_mosaic.h"

namespace clitest {
namespace {

TEST(PsfMosaicTest, EachCellsPsfIsCutOutEnlargedAndScaledToItsPeak) {
  // 200 x 200, cells of 20: a Gaussian off each cell's centre, brighter to the right, but
  // none in cell (3, 7). Sigma 1 spreads sqrt(2) about the peak: a cut of 2 x 5 + 1 = 11
  // pixels (3.5 spreads each way, rounded up), enlarged 10 times.
  cli::Image psf;
  psf.width = psf.height = 200;
  psf.planes = 1;
  psf.pixels.assign(200 * 200, 0.0f);
  for (int cy = 0; cy < 10; ++cy)
    for (int cx = 0; cx < 10; ++cx) {
      if (cx == 3 && cy == 7) continue;
      const int sx = cx * 20 + 6, sy = cy * 20 + 13;
      for (int y = sy - 5; y <= sy + 5; ++y)
        for (int x = sx - 5; x <= sx + 5; ++x)
          psf.pixels[static_cast<std::size_t>(y) * 200 + x] =
              (1.0f + cx) * static_cast<float>(std::exp(-0.5 * ((x - sx) * (x - sx) + (y - sy) * (y - sy))));
    }
  const cli::Image out = cli::psfMosaic(psf);
  const int side = 11, zoom = 10, step = side * zoom + 2;
  ASSERT_EQ(out.width, 10 * step + 2);
  ASSERT_EQ(out.height, out.width);
  auto tileMax = [&](int cx, int cy) {
    float top = 0;
    for (int y = 0; y < side * zoom; ++y)
      for (int x = 0; x < side * zoom; ++x)
        top = std::max(top, out.pixels[static_cast<std::size_t>(2 + cy * step + y) * out.width + 2 + cx * step + x]);
    return top;
  };
  auto centre = [&](int cx, int cy) {
    const int x = 2 + cx * step + (side / 2) * zoom + zoom / 2, y = 2 + cy * step + (side / 2) * zoom + zoom / 2;
    return out.pixels[static_cast<std::size_t>(y) * out.width + x];
  };
  for (int cy = 0; cy < 10; ++cy)
    for (int cx = 0; cx < 10; ++cx) {
      if (cx == 3 && cy == 7) {
        EXPECT_EQ(tileMax(cx, cy), 0.0f) << "an empty cell stays black";
        continue;
      }
      EXPECT_EQ(tileMax(cx, cy), 1.0f) << cx << "," << cy;
      EXPECT_EQ(centre(cx, cy), 1.0f) << "the peak sits in the tile's centre: " << cx << "," << cy;
    }
  // The gaps between tiles are black.
  for (int y = 0; y < out.height; ++y) EXPECT_EQ(out.pixels[static_cast<std::size_t>(y) * out.width + step], 0.0f);
}

}  // namespace
}  // namespace clitest
