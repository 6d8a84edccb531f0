// Star fields with a known PSF for the fit's tests: Gaussian stars whose long axis
// points away from an optical centre, on a jittered grid so that they stand apart.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "psffit/engine_psf.h"
#include "starfield/xorshift.h"

namespace synthetic {

struct Field {
  int width = 300, height = 300;
  double centerX = 150, centerY = 150;  // optical centre
  double minor = 1.0;                   // sigma across, everywhere
  double alongCenter = 1.3, alongCorner = 2.6;  // sigma along, at r = 0 and r = halfDiagonal
  double halfDiagonal = 212;
  double sky = 1000, noise = 5;
  double clip = 0;                      // saturation level, 0 for none
  int spacing = 30;
  std::uint32_t seed = 7;
  bool tracking = false;
};

struct Truth {
  double x, y;
  psffit::Covariance c;
};

inline psffit::Covariance truePsf(const Field& f, double x, double y) {
  const double dx = x - f.centerX, dy = y - f.centerY;
  const double r = std::hypot(dx, dy);
  // The square root of the width grows linearly, as in the plug-in's model.
  const double root = std::sqrt(f.alongCenter) + (std::sqrt(f.alongCorner) - std::sqrt(f.alongCenter)) * r / f.halfDiagonal;
  const double along = root * root;
  double ux = 1, uy = 0;
  if (!f.tracking && r > 0) {
    ux = dx / r;
    uy = dy / r;
  }
  const double a2 = along * along, m2 = f.minor * f.minor;
  return {m2 + (a2 - m2) * ux * ux, (a2 - m2) * ux * uy, m2 + (a2 - m2) * uy * uy};
}

inline std::vector<float> makeField(const Field& f, std::vector<Truth>* truth = nullptr) {
  std::vector<double> v(static_cast<std::size_t>(f.width) * f.height, f.sky);
  Xorshift32 random{f.seed};
  auto uniform = [&] { return (random.next() >> 8) * (1.0 / 16777216.0); };
  for (int gy = f.spacing / 2; gy < f.height - f.spacing / 2; gy += f.spacing)
    for (int gx = f.spacing / 2; gx < f.width - f.spacing / 2; gx += f.spacing) {
      const double sx = gx + (uniform() - 0.5) * 6, sy = gy + (uniform() - 0.5) * 6;
      const double peak = 300 + 8000 * uniform() * uniform();
      const psffit::Covariance c = truePsf(f, sx, sy);
      if (truth) truth->push_back({sx, sy, c});
      const double det = c.xx * c.yy - c.xy * c.xy;
      for (int y = std::max(0, gy - 14); y < std::min(f.height, gy + 15); ++y)
        for (int x = std::max(0, gx - 14); x < std::min(f.width, gx + 15); ++x) {
          const double dx = x - sx, dy = y - sy;
          const double q = (c.yy * dx * dx - 2 * c.xy * dx * dy + c.xx * dy * dy) / det;
          v[static_cast<std::size_t>(y) * f.width + x] += peak * std::exp(-0.5 * q);
        }
    }
  std::vector<float> pixels(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double u1 = std::max(uniform(), 1e-12), u2 = uniform();
    double value = v[i] + f.noise * std::sqrt(-2 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    if (f.clip > 0) value = std::min(value, f.clip);
    pixels[i] = static_cast<float>(value);
  }
  return pixels;
}

}  // namespace synthetic
