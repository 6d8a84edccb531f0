/*
 * Builds the field in one double-precision buffer that three passes share: a sloping sky, stars
 * added on top, then noise as the values narrow to float. One generator feeds the stars and the
 * noise, so the order of the draws is part of the result: three per star, then two per pixel. The
 * two file functions move such a plane to and from disk as bare floats.
 */
#include "starfield/starfield.h"

#include "starfield/xorshift.h"

#include <cmath>
#include <cstdio>

namespace {

struct Random : Xorshift32 {
  // The top 24 bits over 2^24, so the largest value is 1 - 2^-24.
  double uniform() { return (next() >> 8) * (1.0 / 16777216.0); }  // [0, 1)
  double gaussian() {
    double u = uniform();
    double v = uniform();
    // A draw of 0 would make the logarithm infinite; the floor caps a deviate at about 7.4.
    if (u < 1e-12) u = 1e-12;
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
  }
};

}  // namespace

std::vector<float> makeStarField(const StarFieldOptions& o) {
  const std::size_t count = static_cast<std::size_t>(o.width) * static_cast<std::size_t>(o.height);
  std::vector<double> field(count);
  // Xorshift stays at 0 forever once there, so seed 0 runs as seed 1.
  Random random{o.seed ? o.seed : 1u};
  const double cx = o.width / 2.0;
  const double cy = o.height / 2.0;
  const double halfDiagonal = std::sqrt(cx * cx + cy * cy);

  for (std::int32_t y = 0; y < o.height; ++y)
    for (std::int32_t x = 0; x < o.width; ++x)
      field[x + static_cast<std::size_t>(y) * o.width] =
          o.sky + 0.02 * (x - cx) + 0.01 * (y - cy);

  for (std::int32_t s = 0; s < o.starCount; ++s) {
    const double sx = 4 + random.uniform() * (o.width - 8);
    const double sy = 4 + random.uniform() * (o.height - 8);
    // Mostly faint stars, a few bright ones.
    const double peak = 20.0 + 2000.0 * std::pow(random.uniform(), 4.0);
    const double dx0 = sx - cx;
    const double dy0 = sy - cy;
    const double r = std::sqrt(dx0 * dx0 + dy0 * dy0);
    const double t = halfDiagonal > 0 ? r / halfDiagonal : 0.0;
    // Grows with the square of the distance: by default, halfway to the corner gives 1.2 + 1.8 *
    // 0.25 = 1.65.
    const double major = o.majorSigmaCenter + (o.majorSigmaCorner - o.majorSigmaCenter) * t * t;
    const double minor = o.minorSigma;
    // A star exactly on the centre has no radial direction; the x axis stands in and avoids 0/0.
    const double ux = r > 0 ? dx0 / r : 1.0;
    const double uy = r > 0 ? dy0 / r : 0.0;
    const std::int32_t reach = static_cast<std::int32_t>(std::ceil(4 * major)) + 1;
    for (std::int32_t y = static_cast<std::int32_t>(sy) - reach; y <= static_cast<std::int32_t>(sy) + reach; ++y) {
      if (y < 0 || y >= o.height) continue;
      for (std::int32_t x = static_cast<std::int32_t>(sx) - reach; x <= static_cast<std::int32_t>(sx) + reach; ++x) {
        if (x < 0 || x >= o.width) continue;
        const double px = x - sx;
        const double py = y - sy;
        const double along = px * ux + py * uy;
        const double across = -px * uy + py * ux;
        const double e = along * along / (2 * major * major) + across * across / (2 * minor * minor);
        field[x + static_cast<std::size_t>(y) * o.width] += peak * std::exp(-e);
      }
    }
  }

  std::vector<float> pixels(count);
  for (std::size_t i = 0; i < count; ++i)
    pixels[i] = static_cast<float>(field[i] + o.noise * random.gaussian());
  return pixels;
}

bool writeRawFloats(const std::string& path, const std::vector<float>& pixels) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(pixels.data(), sizeof(float), pixels.size(), f) == pixels.size();
  // fclose comes first so that the file is closed even after a short write; it also flushes, so
  // its failure counts.
  return std::fclose(f) == 0 && ok;
}

bool readRawFloats(const std::string& path, std::vector<float>& pixels, std::size_t count) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  // After a short read the vector still has count elements, so callers must check the result.
  pixels.resize(count);
  const bool ok = std::fread(pixels.data(), sizeof(float), count, f) == count;
  std::fclose(f);
  return ok;
}
