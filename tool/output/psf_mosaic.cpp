/*
 * Builds the mosaic in two passes over the grid. The first finds each cell's peak and the widest
 * spread of them all, which sets one cut size and one zoom for every tile, so sizes can be
 * compared between cells. The second copies the cut around each peak, enlarged, into its tile. The
 * planes of a colour image share the peak's position but are each divided by their own maximum.
 */
#include "tool/output/psf_mosaic.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace cli {

namespace {

// A negative x marks a cell where no pixel was above zero; both passes skip it.
struct Peak {
  int x = -1, y = -1;
};

}  // namespace

Image psfMosaic(const Image& psf, int cells) {
  const int cellWidth = std::max(1, psf.width / cells), cellHeight = std::max(1, psf.height / cells);
  // The largest half side of a cut: cells of 20 pixels give 9, cells of 40 give 19, held to 16.
  const int most = std::clamp(std::min(cellWidth, cellHeight) / 2 - 1, 3, 16);
  auto sumAt = [&](int x, int y) {
    float sum = 0;
    for (int p = 0; p < psf.planes; ++p) sum += psf.plane(p)[static_cast<std::size_t>(y) * psf.width + x];
    return std::isfinite(sum) ? sum : 0.0f;
  };

  // Each cell's peak; the last row and column of cells take what the division leaves.
  std::vector<Peak> peaks(static_cast<std::size_t>(cells) * cells);
  double widest = 0;  // the largest spread of a PSF about its peak, for the size of the cut
  for (int cy = 0; cy < cells; ++cy)
    for (int cx = 0; cx < cells; ++cx) {
      const int x0 = cx * cellWidth, y0 = cy * cellHeight;
      // An image 1003 wide in 10 cells has its last cell run from 900 to 1003. If it is narrower
      // than the grid, some cells are empty ranges and keep no peak.
      const int x1 = cx == cells - 1 ? psf.width : std::min(psf.width, x0 + cellWidth);
      const int y1 = cy == cells - 1 ? psf.height : std::min(psf.height, y0 + cellHeight);
      float top = 0;
      Peak& peak = peaks[static_cast<std::size_t>(cy) * cells + cx];
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
          if (const float v = sumAt(x, y); v > top) {
            top = v;
            peak = {x, y};
          }
      if (peak.x < 0) continue;
      // The spread is the root of the mean squared distance from the peak, weighted by brightness.
      // Pixels at or below zero are left out, as negative weights could make the sum meaningless.
      double weight = 0, spread = 0;
      for (int dy = -most; dy <= most; ++dy)
        for (int dx = -most; dx <= most; ++dx) {
          const int x = peak.x + dx, y = peak.y + dy;
          if (x < 0 || y < 0 || x >= psf.width || y >= psf.height) continue;
          const float v = sumAt(x, y);
          if (v <= 0) continue;
          weight += v;
          spread += v * (dx * dx + dy * dy);
        }
      if (weight > 0) widest = std::max(widest, std::sqrt(spread / weight));
    }

  // Cut out to about 3.5 times the widest spread, so that the PSFs fill their tiles.
  const int half = std::clamp(static_cast<int>(std::ceil(3.5 * widest)), 3, most);
  const int side = 2 * half + 1;
  const int zoom = std::max(1, 120 / side);
  constexpr int GAP = 2;
  const int step = side * zoom + GAP;

  Image out;
  out.width = out.height = cells * step + GAP;
  out.planes = psf.planes;
  out.format = FileFormat::Png;
  out.pixels.assign(out.planeSize() * static_cast<std::size_t>(out.planes), 0.0f);
  for (int cy = 0; cy < cells; ++cy)
    for (int cx = 0; cx < cells; ++cx) {
      const Peak peak = peaks[static_cast<std::size_t>(cy) * cells + cx];
      if (peak.x < 0) continue;
      const int px = peak.x, py = peak.y;
      for (int p = 0; p < psf.planes; ++p) {
        const float* in = psf.plane(p);
        float top = 0;
        for (int dy = -half; dy <= half; ++dy)
          for (int dx = -half; dx <= half; ++dx) {
            const int x = px + dx, y = py + dy;
            if (x >= 0 && y >= 0 && x < psf.width && y < psf.height)
              top = std::max(top, in[static_cast<std::size_t>(y) * psf.width + x]);
          }
        // A plane with nothing above zero in this cut stays black, which also keeps the division
        // below from a zero peak.
        if (!(top > 0)) continue;
        float* plane = out.plane(p);
        for (int dy = -half; dy <= half; ++dy)
          for (int dx = -half; dx <= half; ++dx) {
            const int x = px + dx, y = py + dy;
            if (x < 0 || y < 0 || x >= psf.width || y >= psf.height) continue;
            const float v = in[static_cast<std::size_t>(y) * psf.width + x] / top;
            const int ox = GAP + cx * step + (dx + half) * zoom, oy = GAP + cy * step + (dy + half) * zoom;
            for (int zy = 0; zy < zoom; ++zy)
              std::fill_n(plane + static_cast<std::size_t>(oy + zy) * out.width + ox, zoom, std::isfinite(v) ? v : 0.0f);
          }
      }
    }
  return out;
}

}  // namespace cli
