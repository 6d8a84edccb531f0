#include "psffit/stars.h"

#include <algorithm>
#include <cmath>

namespace psffit {

namespace {

constexpr int SKY_INNER = WINDOW_RADIUS + 1;  // the local sky: a square ring outside the window
constexpr int SKY_OUTER = WINDOW_RADIUS + 4;
constexpr int SKY_BOX = 32;                   // the coarse sky of the detection

double median(std::vector<double>& v) {
  if (v.empty()) return std::nan("");
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

// The coarse sky: the median of each SKY_BOX square, for the detection threshold only.
std::vector<double> boxSky(const ImageView& image, int& boxesX) {
  boxesX = (image.width + SKY_BOX - 1) / SKY_BOX;
  const int boxesY = (image.height + SKY_BOX - 1) / SKY_BOX;
  std::vector<double> sky(static_cast<std::size_t>(boxesX) * boxesY);
  std::vector<double> values;
  for (int by = 0; by < boxesY; ++by)
    for (int bx = 0; bx < boxesX; ++bx) {
      values.clear();
      for (int y = by * SKY_BOX; y < std::min(image.height, (by + 1) * SKY_BOX); ++y)
        for (int x = bx * SKY_BOX; x < std::min(image.width, (bx + 1) * SKY_BOX); ++x)
          if (std::isfinite(image.at(x, y))) values.push_back(image.at(x, y));
      sky[static_cast<std::size_t>(by) * boxesX + bx] = median(values);
    }
  return sky;
}

struct Candidate {
  int x, y;
  double height;  // over the coarse sky
};

enum class Moments { Settled, Collapsed, Wandered };

Moments measureMoments(const ImageView& image, double sky, double& x, double& y, Covariance& out) {
  const double x0 = x, y0 = y;
  double mxx = 1.5, mxy = 0, myy = 1.5;
  const double largest = 0.6 * WINDOW_RADIUS * 0.6 * WINDOW_RADIUS;
  for (int iteration = 0; iteration < 200; ++iteration) {
    const double det = mxx * myy - mxy * mxy;
    if (!(det > 1e-8) || !(mxx > 0)) return Moments::Collapsed;
    const double ixx = myy / det, ixy = -mxy / det, iyy = mxx / det;
    const int px = static_cast<int>(std::lround(x)), py = static_cast<int>(std::lround(y));
    if (px - WINDOW_RADIUS < 0 || py - WINDOW_RADIUS < 0 || px + WINDOW_RADIUS >= image.width ||
        py + WINDOW_RADIUS >= image.height)
      return Moments::Wandered;
    double s0 = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
    for (int v = py - WINDOW_RADIUS; v <= py + WINDOW_RADIUS; ++v)
      for (int u = px - WINDOW_RADIUS; u <= px + WINDOW_RADIUS; ++u) {
        const double dx = u - x, dy = v - y;
        const double w = std::exp(-0.5 * (ixx * dx * dx + 2 * ixy * dx * dy + iyy * dy * dy));
        const double value = w * (image.at(u, v) - sky);
        s0 += value;
        sx += value * dx;
        sy += value * dy;
        sxx += value * dx * dx;
        sxy += value * dx * dy;
        syy += value * dy * dy;
      }
    if (!(s0 > 0)) return Moments::Wandered;
    const double ox = sx / s0, oy = sy / s0;
    // The weighted covariance of a Gaussian under a Gaussian weight of the same shape is
    // half of it: 2 C is the fixed point.
    const double nxx = 2 * (sxx / s0 - ox * ox);
    const double nxy = 2 * (sxy / s0 - ox * oy);
    const double nyy = 2 * (syy / s0 - oy * oy);
    x += ox;
    y += oy;
    if (std::hypot(x - x0, y - y0) > WINDOW_RADIUS / 2.0) return Moments::Wandered;
    if (!(nxx > 0 && nyy > 0 && nxx * nyy - nxy * nxy > 1e-8)) return Moments::Collapsed;
    if (nxx > largest || nyy > largest) return Moments::Wandered;
    const double change = std::max({std::fabs(nxx - mxx), std::fabs(nxy - mxy), std::fabs(nyy - myy)});
    mxx = nxx;
    mxy = nxy;
    myy = nyy;
    if (change < 1e-7 * (mxx + myy) && std::hypot(ox, oy) < 1e-6) {
      out = {mxx, mxy, myy};
      return Moments::Settled;
    }
  }
  return Moments::Wandered;
}

}  // namespace

const char* rejectionName(Rejection r) {
  switch (r) {
    case Rejection::None: return "used";
    case Rejection::NearEdge: return "near the edge";
    case Rejection::NearBlank: return "near blank or masked pixels";
    case Rejection::Saturated: return "saturated";
    case Rejection::FlatTop: return "flat-topped core";
    case Rejection::Crowded: return "crowded";
    case Rejection::Faint: return "faint";
    case Rejection::Unmeasured: return "moments did not settle";
    case Rejection::Extended: return "extended";
    case Rejection::Sharp: return "sharper than a star";
    case Rejection::Outlier: return "far from the fit";
  }
  return "?";
}

double robustNoise(const ImageView& image) {
  // The spread of the values within small boxes, in the median over the boxes: a
  // gradient or a galaxy moves few boxes, and unlike the differences of neighbours it
  // sees noise that is correlated between pixels (resampled or compressed frames).
  std::vector<double> spreads, values;
  for (int by = 0; by + SKY_BOX <= image.height; by += SKY_BOX)
    for (int bx = 0; bx + SKY_BOX <= image.width; bx += SKY_BOX) {
      values.clear();
      for (int y = by; y < by + SKY_BOX; ++y)
        for (int x = bx; x < bx + SKY_BOX; ++x)
          if (std::isfinite(image.at(x, y))) values.push_back(image.at(x, y));
      if (values.size() < SKY_BOX * SKY_BOX / 2) continue;
      const double centre = median(values);
      for (double& v : values) v = std::fabs(v - centre);
      spreads.push_back(1.4826 * median(values));
    }
  return spreads.empty() ? 0 : median(spreads);
}

bool adaptiveMoments(const ImageView& image, double sky, double& x, double& y, Covariance& moments) {
  return measureMoments(image, sky, x, y, moments) == Moments::Settled;
}

StarSearch findStars(const ImageView& image, const StarOptions& options) {
  StarSearch search;
  if (image.width < 2 * SKY_OUTER + 1 || image.height < 2 * SKY_OUTER + 1) return search;
  search.noise = robustNoise(image);
  // Zeros are a mask only where the sky is well away from 0.
  std::vector<double> all;
  for (std::size_t i = 0; i < static_cast<std::size_t>(image.width) * image.height; i += 7)
    if (std::isfinite(image.pixels[i])) all.push_back(image.pixels[i]);
  const double level = median(all);
  const bool zeroIsMask = std::isfinite(level) && std::fabs(level) > 5 * search.noise && search.noise > 0;

  // Without a known level, a maximum shared by several pixels is a clip.
  std::optional<double> saturation = options.saturation;
  if (!saturation) {
    float top = -HUGE_VALF;
    int count = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(image.width) * image.height; ++i) {
      const float v = image.pixels[i];
      if (!std::isfinite(v)) continue;
      if (v > top) {
        top = v;
        count = 1;
      } else if (v == top) {
        ++count;
      }
    }
    if (count >= 3) saturation = top;
  }

  int boxesX = 0;
  const std::vector<double> sky = boxSky(image, boxesX);
  const double threshold = options.detectSigma * search.noise;

  // Local maxima well over the coarse sky; a flat top yields several, kept once below.
  std::vector<Candidate> candidates;
  for (int y = 1; y + 1 < image.height; ++y)
    for (int x = 1; x + 1 < image.width; ++x) {
      const float v = image.at(x, y);
      if (!std::isfinite(v)) continue;
      const double s = sky[static_cast<std::size_t>(y / SKY_BOX) * boxesX + x / SKY_BOX];
      if (!(v - s > threshold) || !(v - s > 0)) continue;
      bool peak = true;
      for (int dy = -1; dy <= 1 && peak; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if ((dx || dy) && image.at(x + dx, y + dy) > v) {
            peak = false;
            break;
          }
      if (peak) candidates.push_back({x, y, v - s});
    }
  // Each candidate's height over its own ring of sky: on a galaxy's slope the coarse
  // sky lets noise bumps through, the ring does not.
  std::vector<double> ring;
  auto ringSky = [&](int cx, int cy) {
    ring.clear();
    for (int dy = -SKY_OUTER; dy <= SKY_OUTER; ++dy)
      for (int dx = -SKY_OUTER; dx <= SKY_OUTER; ++dx) {
        if (std::max(std::abs(dx), std::abs(dy)) < SKY_INNER) continue;
        const int x = std::clamp(cx + dx, 0, image.width - 1), y = std::clamp(cy + dy, 0, image.height - 1);
        const float v = image.at(x, y);
        if (std::isfinite(v)) ring.push_back(v);
      }
    return median(ring);
  };
  std::vector<Candidate> local;
  for (const Candidate& c : candidates) {
    const double height = image.at(c.x, c.y) - ringSky(c.x, c.y);
    if (height > threshold) local.push_back({c.x, c.y, height});
  }
  candidates.swap(local);
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.height > b.height; });
  std::vector<Candidate> sources;
  for (const Candidate& c : candidates) {
    bool twin = false;
    for (const Candidate& s : sources)
      if (std::abs(s.x - c.x) <= 3 && std::abs(s.y - c.y) <= 3) {
        twin = true;
        break;
      }
    if (!twin) sources.push_back(c);
    if (sources.size() >= static_cast<std::size_t>(options.maxStars) * 4) break;
  }

  for (std::size_t n = 0; n < sources.size() && search.stars.size() < static_cast<std::size_t>(options.maxStars); ++n) {
    const Candidate& c = sources[n];
    Star star;
    star.x = c.x;
    star.y = c.y;
    star.peak = c.height;
    star.snr = search.noise > 0 ? c.height / search.noise : 0;
    auto reject = [&](Rejection why) {
      star.why = why;
      search.stars.push_back(star);
    };
    if (c.x < SKY_OUTER || c.y < SKY_OUTER || c.x + SKY_OUTER >= image.width || c.y + SKY_OUTER >= image.height) {
      reject(Rejection::NearEdge);
      continue;
    }
    bool blank = false;
    ring.clear();
    for (int dy = -SKY_OUTER; dy <= SKY_OUTER; ++dy)
      for (int dx = -SKY_OUTER; dx <= SKY_OUTER; ++dx) {
        const float v = image.at(c.x + dx, c.y + dy);
        if (!std::isfinite(v) || (zeroIsMask && v == 0.0f)) blank = true;
        if (std::max(std::abs(dx), std::abs(dy)) >= SKY_INNER) ring.push_back(v);
      }
    if (blank) {
      reject(Rejection::NearBlank);
      continue;
    }
    star.sky = median(ring);
    const float top = image.at(c.x, c.y);
    star.peak = top - star.sky;
    star.snr = search.noise > 0 ? star.peak / search.noise : 0;
    if (!(star.peak > threshold)) {
      reject(Rejection::Faint);
      continue;
    }
    if (saturation && top >= *saturation) {
      reject(Rejection::Saturated);
      continue;
    }
    // Clipping leaves neighbours with the very same value; a real peak is never that flat.
    int equal = 0, nearTop = 0;
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx) {
        const float v = image.at(c.x + dx, c.y + dy);
        if (v == top) ++equal;
        if (std::abs(dx) <= 1 && std::abs(dy) <= 1 && v - star.sky >= 0.995 * star.peak) ++nearTop;
      }
    if (equal >= 2 || nearTop >= 3) {
      reject(Rejection::FlatTop);
      continue;
    }
    // A neighbour biases the moments only where the weight still reaches it: within a
    // few of the star's own widths, or a little further for a brighter one.
    auto crowdedWithin = [&](double reach) {
      for (std::size_t m = 0; m < sources.size(); ++m) {
        if (m == n) continue;
        const double d = std::hypot(sources[m].x - c.x, sources[m].y - c.y);
        if ((d <= reach && sources[m].height > 0.05 * c.height) || (d <= reach + 4 && sources[m].height > c.height))
          return true;
      }
      return false;
    };
    double x = c.x, y = c.y;
    const Moments m = measureMoments(image, star.sky, x, y, star.moments);
    star.x = x;
    star.y = y;
    if (m != Moments::Settled) {
      // Moments that collapse belong to a hot pixel or a cosmic ray; moments that run out
      // of the window to a blend, or to something larger than a star.
      star.moments = {};
      reject(m == Moments::Collapsed ? Rejection::Sharp
                                     : crowdedWithin(WINDOW_RADIUS) ? Rejection::Crowded : Rejection::Extended);
      continue;
    }
    const double reach = std::clamp(4 * principalWidths(star.moments).major + 2, 4.0, double(WINDOW_RADIUS));
    if (crowdedWithin(reach)) {
      reject(Rejection::Crowded);
      continue;
    }
    search.stars.push_back(star);
  }

  // Size outliers against the typical star. The minor width is the same over the whole
  // field in the model, so it is the fair yardstick; the major one grows outwards.
  std::vector<double> minors;
  for (const Star& s : search.stars)
    if (s.used()) minors.push_back(principalWidths(s.moments).minor);
  const double typical = median(minors);
  for (Star& s : search.stars) {
    if (!s.used()) continue;
    const Widths w = principalWidths(s.moments);
    if (w.minor > 1.5 * typical || w.major > 4 * typical + 1.5) s.why = Rejection::Extended;
    else if (w.minor < 0.5 * typical) s.why = Rejection::Sharp;
  }
  return search;
}

}  // namespace psffit
