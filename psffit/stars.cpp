#include "psffit/stars.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "image/fast_path.h"
#include "psffit/parallel.h"
#include "platform/large_pages.h"
#include "psffit/kth_smallest.h"

namespace psffit {

namespace {

constexpr int SKY_INNER = WINDOW_RADIUS + 1;  // the local sky: a square ring outside the window
constexpr int SKY_OUTER = WINDOW_RADIUS + 4;
constexpr int SKY_BOX = 32;                   // the coarse sky of the detection

// The search is spread over the tool's threads where the fast path is on; every part
// writes its own slots and they are joined in order, so the threads never change a
// result. The plain path runs it all on the calling thread, looks for neighbours by
// comparing every pair and takes its medians with nth_element.
bool fastSearch() { return computePath() == ComputePath::Fast; }

// The upper median of finite numbers; v's order is left unspecified.
template <class T>
T median(std::span<T> v) {
  if (v.empty()) return std::nan("");
  return fastSearch() ? radixSmallest(std::span<const T>(v), v.size() / 2) : nthSmallest(v, v.size() / 2);
}
template <class T>
T median(std::vector<T>& v) {
  return median(std::span<T>(v));
}

std::int32_t searchThreads() { return pathThreads(); }

// The median of a set of millions, its counting spread over the threads; outside any
// parallel task only.
float sharedMedian(std::span<float> v) {
  if (v.empty()) return std::nan("");
  return fastSearch() ? radixSmallestShared(v, v.size() / 2, searchThreads()) : nthSmallest(v, v.size() / 2);
}

template <class Body>
void inParallel(std::size_t count, Body body) {
  if (count == 0) return;
  auto task = [&](std::int32_t index, std::int32_t slot) { body(static_cast<std::size_t>(index), slot); };
  parallelForOrThrow(static_cast<std::int32_t>(count), searchThreads(), task);
}

// Each SKY_BOX square's median (NaN where it holds no finite pixel) and, for the whole
// squares at least half finite, the spread of its values (else NaN): the median of the
// absolute deviations, scaled to a standard deviation. A box's values are taken as
// floats: they order as their doubles do, so the median is the same number.
struct BoxStatistics {
  int boxesX = 0, boxesY = 0;
  std::vector<double> median, spread;
};

BoxStatistics boxStatistics(const ImageView& image, bool withSpread) {
  BoxStatistics b;
  b.boxesX = (image.width + SKY_BOX - 1) / SKY_BOX;
  b.boxesY = (image.height + SKY_BOX - 1) / SKY_BOX;
  const std::size_t boxes = static_cast<std::size_t>(b.boxesX) * b.boxesY;
  b.median.assign(boxes, std::nan(""));
  b.spread.assign(boxes, std::nan(""));
  // A row of boxes is gathered row after row of pixels, each box's values into its own
  // stretch of a thread's buffer: read across the boxes, the rows are read in the order
  // they lie in memory, where one box after the other would stride down the image.
  constexpr std::size_t BOX_PIXELS = SKY_BOX * SKY_BOX;
  struct Scratch {
    std::vector<float> values;
    std::vector<std::size_t> counts;
    std::vector<double> deviations;
  };
  const std::int32_t threads = std::max(searchThreads(), 1);
  std::vector<Scratch> scratch(static_cast<std::size_t>(threads));
  inParallel(static_cast<std::size_t>(b.boxesY), [&](std::size_t by, std::int32_t slot) {
    Scratch& s = scratch[static_cast<std::size_t>(slot)];
    s.values.resize(BOX_PIXELS * static_cast<std::size_t>(b.boxesX));
    s.counts.assign(static_cast<std::size_t>(b.boxesX), 0);
    const int y0 = static_cast<int>(by) * SKY_BOX, y1 = std::min(image.height, y0 + SKY_BOX);
    for (int y = y0; y < y1; ++y) {
      const float* row = image.pixels + static_cast<std::size_t>(y) * image.width;
      for (int bx = 0; bx < b.boxesX; ++bx) {
        const int x0 = bx * SKY_BOX, x1 = std::min(image.width, x0 + SKY_BOX);
        float* out = s.values.data() + BOX_PIXELS * static_cast<std::size_t>(bx);
        std::size_t count = s.counts[static_cast<std::size_t>(bx)];
        for (int x = x0; x < x1; ++x) {
          out[count] = row[x] * image.factor;
          count += std::isfinite(row[x]) ? 1 : 0;
        }
        s.counts[static_cast<std::size_t>(bx)] = count;
      }
    }
    for (int bx = 0; bx < b.boxesX; ++bx) {
      const int x0 = bx * SKY_BOX, x1 = std::min(image.width, x0 + SKY_BOX);
      const std::span<float> v(s.values.data() + BOX_PIXELS * static_cast<std::size_t>(bx),
                               s.counts[static_cast<std::size_t>(bx)]);
      const std::size_t box = by * static_cast<std::size_t>(b.boxesX) + static_cast<std::size_t>(bx);
      if (v.empty()) continue;
      const double centre = median(v);
      b.median[box] = centre;
      const bool whole = y1 - y0 == SKY_BOX && x1 - x0 == SKY_BOX;
      if (!withSpread || !whole || v.size() < BOX_PIXELS / 2) continue;
      s.deviations.resize(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) s.deviations[i] = std::fabs(v[i] - centre);
      b.spread[box] = 1.4826 * median(s.deviations);
    }
  });
  return b;
}

// The per-pixel noise: the spread of the values within small boxes, in the median over
// the boxes (a gradient or a galaxy moves few boxes, and unlike the differences of
// neighbours it sees noise that is correlated between pixels: resampled or compressed
// frames).
double noiseOf(const BoxStatistics& b) {
  std::vector<double> spreads;
  for (double s : b.spread)
    if (!std::isnan(s)) spreads.push_back(s);
  return spreads.empty() ? 0 : median(spreads);
}

// Sources near a point, for the questions "is there one within d pixels": a grid of
// cells of CELL pixels with the sources of each in a chain. The plain path asks every
// source.
class Neighbours {
 public:
  static constexpr int CELL = 16;
  template <class Point>
  Neighbours(const std::vector<Point>& points, std::size_t count, int width, int height)
      : cellsX_((width + CELL - 1) / CELL), cellsY_((height + CELL - 1) / CELL),
        head_(static_cast<std::size_t>(cellsX_) * cellsY_, -1), next_(count, -1) {
    for (std::size_t n = count; n-- > 0;) add(points[n].x, points[n].y, n);
  }
  void add(int x, int y, std::size_t n) {
    if (next_.size() <= n) next_.resize(n + 1, -1);
    std::int32_t& head = head_[cellOf(x, y)];
    next_[n] = head;
    head = static_cast<std::int32_t>(n);
  }
  // f(n) for every source within reach of (x, y) in x and in y, and perhaps some
  // further; stops at the first f that returns true, and says so.
  template <class F>
  bool any(int x, int y, int reach, F f) const {
    const int cx0 = std::max(0, (x - reach) / CELL), cx1 = std::min(cellsX_ - 1, (x + reach) / CELL);
    const int cy0 = std::max(0, (y - reach) / CELL), cy1 = std::min(cellsY_ - 1, (y + reach) / CELL);
    for (int cy = cy0; cy <= cy1; ++cy)
      for (int cx = cx0; cx <= cx1; ++cx)
        for (std::int32_t n = head_[static_cast<std::size_t>(cy) * cellsX_ + cx]; n >= 0;
             n = next_[static_cast<std::size_t>(n)])
          if (f(static_cast<std::size_t>(n))) return true;
    return false;
  }

 private:
  std::size_t cellOf(int x, int y) const {
    return static_cast<std::size_t>(std::clamp(y / CELL, 0, cellsY_ - 1)) * cellsX_ +
           static_cast<std::size_t>(std::clamp(x / CELL, 0, cellsX_ - 1));
  }
  int cellsX_, cellsY_;
  std::vector<std::int32_t> head_, next_;
};

struct Candidate {
  int x, y;
  double height;              // over the coarse sky, then over its own ring
  double sky = std::nan("");  // the median of its ring, once taken
};

// The local maxima of rows [y0, y1) well over the coarse sky, in row order, as
// localMaximaPlain finds them. Each pixel's three rows are read through their own
// pointers, and the eight neighbours are asked all at once rather than one at a time
// until one is higher: whether any is higher does not depend on the order of asking,
// and the early way out was a branch the processor missed on nearly every pixel over
// the threshold (a star's core and wings are many of them).
void localMaxima(const ImageView& image, const double* sky, int boxesX, double threshold, int y0, int y1,
                 std::vector<Candidate>& out) {
  const std::size_t width = static_cast<std::size_t>(image.width);
  for (int y = y0; y < y1; ++y) {
    const float* row = image.pixels + static_cast<std::size_t>(y) * width;
    const float* up = row - width;
    const float* down = row + width;
    const double* skyRow = sky + static_cast<std::size_t>(y / SKY_BOX) * boxesX;
    for (int x = 1; x + 1 < image.width; ++x) {
      const float v = row[x];
      if (!std::isfinite(v)) continue;
      const double over = v * image.factor - skyRow[x / SKY_BOX];
      if (!(over > threshold) || !(over > 0)) continue;
      const bool higher = (up[x - 1] > v) | (up[x] > v) | (up[x + 1] > v) | (row[x - 1] > v) | (row[x + 1] > v) |
                          (down[x - 1] > v) | (down[x] > v) | (down[x + 1] > v);
      if (!higher) out.push_back({x, y, over});
    }
  }
}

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
    const auto [s0, sx, sy, sxx, sxy, syy] = weightedWindowSums(image, sky, px, py, x, y, ixx, ixy, iyy);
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


// Zeros are a mask only where the sky is well away from 0: the frame's level (the median
// of every seventh pixel) against the noise. The samples are gathered in chunks that each
// pack their finite values at their own start, then closed up: the median takes them in
// any order.
bool zerosAreMask(const ImageView& image, double noise) {
  const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
  constexpr std::size_t SAMPLE_CHUNK = 1 << 16;
  const std::size_t samples = (pixels + 6) / 7;
  // Uncleared: the gathering threads touch its pages first.
  const LargeArray<float> all = makeLargeArray<float>(samples);
  std::vector<std::size_t> finite((samples + SAMPLE_CHUNK - 1) / SAMPLE_CHUNK);
  inParallel(finite.size(), [&](std::size_t chunk, std::int32_t) {
    const std::size_t from = chunk * SAMPLE_CHUNK, to = std::min(samples, from + SAMPLE_CHUNK);
    std::size_t kept = from;
    for (std::size_t j = from; j < to; ++j) {
      const float v = image.pixels[7 * j] * image.factor;
      all[kept] = v;
      kept += std::isfinite(v) ? 1 : 0;
    }
    finite[chunk] = kept - from;
  });
  std::size_t packed = 0;
  for (std::size_t chunk = 0; chunk < finite.size(); ++chunk) {
    if (packed != chunk * SAMPLE_CHUNK) std::copy_n(all.get() + chunk * SAMPLE_CHUNK, finite[chunk], all.get() + packed);
    packed += finite[chunk];
  }
  const double level = sharedMedian(std::span<float>(all.get(), packed));
  return std::isfinite(level) && std::fabs(level) > 5 * noise && noise > 0;
}

// The search works in bands of rows, each on its own thread, joined in order.
constexpr int BAND_ROWS = 64;
std::size_t bandsOf(const ImageView& image) { return static_cast<std::size_t>((image.height + BAND_ROWS - 1) / BAND_ROWS); }

// Without a known level, a maximum shared by several pixels is a clip. Each band of rows
// keeps its own maximum and count; joined in order they are the frame's.
std::optional<double> clipLevel(const ImageView& image) {
  const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
  const std::size_t bands = bandsOf(image);
  std::vector<std::pair<float, int>> tops(bands, {-HUGE_VALF, 0});
  inParallel(bands, [&](std::size_t band, std::int32_t) {
    float top = -HUGE_VALF;
    int count = 0;
    const std::size_t end = std::min(pixels, (band + 1) * BAND_ROWS * static_cast<std::size_t>(image.width));
    for (std::size_t i = band * BAND_ROWS * static_cast<std::size_t>(image.width); i < end; ++i) {
      const float v = image.pixels[i] * image.factor;
      if (!std::isfinite(v)) continue;
      if (v > top) {
        top = v;
        count = 1;
      } else if (v == top) {
        ++count;
      }
    }
    tops[band] = {top, count};
  });
  float top = -HUGE_VALF;
  int count = 0;
  for (const auto& [bandTop, bandCount] : tops) {
    if (bandCount == 0) continue;
    if (bandTop > top) {
      top = bandTop;
      count = bandCount;
    } else if (bandTop == top) {
      count += bandCount;
    }
  }
  if (count >= 3) return top;
  return std::nullopt;
}

// The plain path's local maxima of rows [y0, y1): each neighbour asked in turn.
void localMaximaPlain(const ImageView& image, const double* sky, int boxesX, double threshold, int y0, int y1,
                      std::vector<Candidate>& out) {
  for (int y = y0; y < y1; ++y)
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
      if (peak) out.push_back({x, y, v - s});
    }
}

// Local maxima well over the coarse sky, in row order; a flat top yields several, kept
// once later. Found band by band and joined in order.
std::vector<Candidate> peaksOverSky(const ImageView& image, const BoxStatistics& boxes, double threshold) {
  const std::size_t bands = bandsOf(image);
  std::vector<std::vector<Candidate>> found(bands);
  inParallel(bands, [&](std::size_t band, std::int32_t) {
    const int y0 = std::max(1, static_cast<int>(band) * BAND_ROWS);
    const int y1 = std::min(image.height - 1, static_cast<int>(band + 1) * BAND_ROWS);
    if (fastSearch()) localMaxima(image, boxes.median.data(), boxes.boxesX, threshold, y0, y1, found[band]);
    else localMaximaPlain(image, boxes.median.data(), boxes.boxesX, threshold, y0, y1, found[band]);
  });
  std::vector<Candidate> candidates;
  for (const std::vector<Candidate>& f : found) candidates.insert(candidates.end(), f.begin(), f.end());
  return candidates;
}

// The median of the finite values in the square ring of sky around (cx, cy); the ring's
// order is no matter to the median. Away from the edges each row of the ring is read as
// the stretches it has, with no pixel clamped.
float ringSky(const ImageView& image, int cx, int cy, std::vector<float>& ring) {
  ring.clear();
  const bool inside = cx >= SKY_OUTER && cy >= SKY_OUTER && cx + SKY_OUTER < image.width && cy + SKY_OUTER < image.height;
  if (inside) {
    auto take = [&ring, factor = image.factor](const float* from, int count) {
      for (int i = 0; i < count; ++i)
        if (std::isfinite(from[i])) ring.push_back(from[i] * factor);
    };
    for (int dy = -SKY_OUTER; dy <= SKY_OUTER; ++dy) {
      const float* row = image.pixels + static_cast<std::size_t>(cy + dy) * image.width + (cx - SKY_OUTER);
      if (std::abs(dy) >= SKY_INNER) {
        take(row, 2 * SKY_OUTER + 1);
      } else {
        take(row, SKY_OUTER - SKY_INNER + 1);
        take(row + SKY_OUTER + SKY_INNER, SKY_OUTER - SKY_INNER + 1);
      }
    }
    return median(ring);
  }
  for (int dy = -SKY_OUTER; dy <= SKY_OUTER; ++dy)
    for (int dx = -SKY_OUTER; dx <= SKY_OUTER; ++dx) {
      if (std::max(std::abs(dx), std::abs(dy)) < SKY_INNER) continue;
      const int x = std::clamp(cx + dx, 0, image.width - 1), y = std::clamp(cy + dy, 0, image.height - 1);
      const float v = image.at(x, y);
      if (std::isfinite(v)) ring.push_back(v);
    }
  return median(ring);
}

// Each candidate's height over its own ring of sky, those still over the threshold kept,
// highest first: on a galaxy's slope the coarse sky lets noise bumps through, the ring
// does not.
void overOwnSky(const ImageView& image, double threshold, std::vector<Candidate>& candidates) {
  const std::int32_t threads = std::max(searchThreads(), 1);
  std::vector<std::vector<float>> rings(static_cast<std::size_t>(threads));
  constexpr std::size_t CHUNK = 256;
  inParallel((candidates.size() + CHUNK - 1) / CHUNK, [&](std::size_t chunk, std::int32_t slot) {
    for (std::size_t i = chunk * CHUNK; i < std::min(candidates.size(), (chunk + 1) * CHUNK); ++i) {
      Candidate& c = candidates[i];
      c.sky = ringSky(image, c.x, c.y, rings[static_cast<std::size_t>(slot)]);
      c.height = image.at(c.x, c.y) - c.sky;
    }
  });
  std::vector<Candidate> local;
  for (const Candidate& c : candidates)
    if (c.height > threshold) local.push_back(c);
  candidates.swap(local);
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.height > b.height; });
}

// The candidates, highest first, less those within 3 pixels of a higher one (the other
// maxima of a flat top), `most` at most.
std::vector<Candidate> distinctSources(const ImageView& image, const std::vector<Candidate>& candidates,
                                       std::size_t most) {
  std::vector<Candidate> sources;
  Neighbours kept(sources, 0, image.width, image.height);
  for (const Candidate& c : candidates) {
    auto near = [&](std::size_t n) { return std::abs(sources[n].x - c.x) <= 3 && std::abs(sources[n].y - c.y) <= 3; };
    bool twin = false;
    if (fastSearch()) {
      twin = kept.any(c.x, c.y, 3, near);
    } else {
      for (std::size_t n = 0; n < sources.size() && !twin; ++n) twin = near(n);
    }
    if (!twin) {
      kept.add(c.x, c.y, sources.size());
      sources.push_back(c);
    }
    if (sources.size() >= most) break;
  }
  return sources;
}

// What a source is measured against: the frame's noise and levels, and the other sources.
struct Measuring {
  const ImageView& image;
  const std::vector<Candidate>& sources;
  const Neighbours& around;
  double noise, threshold;
  std::optional<double> saturation;
  bool zeroIsMask;
};

// A neighbour biases the moments only where the weight still reaches it: within `reach`,
// or a little further for a brighter one.
bool crowdedWithin(const Measuring& m, std::size_t n, double reach) {
  const Candidate& c = m.sources[n];
  auto biases = [&](std::size_t k) {
    if (k == n) return false;
    const double d = std::hypot(m.sources[k].x - c.x, m.sources[k].y - c.y);
    return (d <= reach && m.sources[k].height > 0.05 * c.height) || (d <= reach + 4 && m.sources[k].height > c.height);
  };
  if (fastSearch()) return m.around.any(c.x, c.y, static_cast<int>(std::ceil(reach)) + 4, biases);
  for (std::size_t k = 0; k < m.sources.size(); ++k)
    if (biases(k)) return true;
  return false;
}

// Blank or masked pixels anywhere in the square out to the sky ring.
bool blankAround(const Measuring& m, const Candidate& c) {
  bool blank = false;
  for (int dy = -SKY_OUTER; dy <= SKY_OUTER; ++dy)
    for (int dx = -SKY_OUTER; dx <= SKY_OUTER; ++dx) {
      const float v = m.image.at(c.x + dx, c.y + dy);
      if (!std::isfinite(v) || (m.zeroIsMask && v == 0.0f)) blank = true;
    }
  return blank;
}

// Clipping leaves neighbours with the very same value; a real peak is never that flat.
bool flatTopped(const ImageView& image, const Candidate& c, float top, double sky, double peak) {
  int equal = 0, nearTop = 0;
  for (int dy = -2; dy <= 2; ++dy)
    for (int dx = -2; dx <= 2; ++dx) {
      const float v = image.at(c.x + dx, c.y + dy);
      if (v == top) ++equal;
      if (std::abs(dx) <= 1 && std::abs(dy) <= 1 && v - sky >= 0.995 * peak) ++nearTop;
    }
  return equal >= 2 || nearTop >= 3;
}

// Source n measured: where it is, its sky, peak and moments, or why it is left out.
Star measureSource(const Measuring& m, std::size_t n) {
  const ImageView& image = m.image;
  const Candidate& c = m.sources[n];
  Star star;
  star.x = c.x;
  star.y = c.y;
  star.peak = c.height;
  star.snr = m.noise > 0 ? c.height / m.noise : 0;
  auto rejected = [&](Rejection why) {
    star.why = why;
    return star;
  };
  if (c.x < SKY_OUTER || c.y < SKY_OUTER || c.x + SKY_OUTER >= image.width || c.y + SKY_OUTER >= image.height)
    return rejected(Rejection::NearEdge);
  if (blankAround(m, c)) return rejected(Rejection::NearBlank);
  // With no blank in its window, its ring holds the very values whose median the
  // candidate's height was taken over.
  star.sky = c.sky;
  const float top = image.at(c.x, c.y);
  star.peak = top - star.sky;
  star.snr = m.noise > 0 ? star.peak / m.noise : 0;
  if (!(star.peak > m.threshold)) return rejected(Rejection::Faint);
  if (m.saturation && top >= *m.saturation) return rejected(Rejection::Saturated);
  if (flatTopped(image, c, top, star.sky, star.peak)) return rejected(Rejection::FlatTop);
  double x = c.x, y = c.y;
  const Moments settled = measureMoments(image, star.sky, x, y, star.moments);
  star.x = x;
  star.y = y;
  if (settled != Moments::Settled) {
    // Moments that collapse belong to a hot pixel or a cosmic ray; moments that run out
    // of the window to a blend, or to something larger than a star.
    star.moments = {};
    return rejected(settled == Moments::Collapsed ? Rejection::Sharp
                    : crowdedWithin(m, n, WINDOW_RADIUS) ? Rejection::Crowded
                                                         : Rejection::Extended);
  }
  // Within a few of the star's own widths.
  const double reach = std::clamp(4 * principalWidths(star.moments).major + 2, 4.0, double(WINDOW_RADIUS));
  if (crowdedWithin(m, n, reach)) star.why = Rejection::Crowded;
  return star;
}

// Size outliers against the typical star. The minor width is the same over the whole
// field in the model, so it is the fair yardstick; the major one grows outwards.
void rejectSizeOutliers(std::vector<Star>& stars) {
  std::vector<double> minors;
  for (const Star& s : stars)
    if (s.used()) minors.push_back(principalWidths(s.moments).minor);
  const double typical = median(minors);
  for (Star& s : stars) {
    if (!s.used()) continue;
    const Widths w = principalWidths(s.moments);
    if (w.minor > 1.5 * typical || w.major > 4 * typical + 1.5) s.why = Rejection::Extended;
    else if (w.minor < 0.5 * typical) s.why = Rejection::Sharp;
  }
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

double robustNoise(const ImageView& image) { return noiseOf(boxStatistics(image, true)); }

bool adaptiveMoments(const ImageView& image, double sky, double& x, double& y, Covariance& moments) {
  return measureMoments(image, sky, x, y, moments) == Moments::Settled;
}

StarSearch findStars(const ImageView& image, const StarOptions& options) {
  StarSearch search;
  if (image.width < 2 * SKY_OUTER + 1 || image.height < 2 * SKY_OUTER + 1) return search;
  // The coarse sky of the detection and the noise from the same boxes: a whole box's
  // median is the centre its spread is measured from.
  const BoxStatistics boxes = boxStatistics(image, true);
  search.noise = noiseOf(boxes);
  const bool zeroIsMask = zerosAreMask(image, search.noise);
  const std::optional<double> saturation = options.saturation ? options.saturation : clipLevel(image);
  const double threshold = options.detectSigma * search.noise;

  std::vector<Candidate> candidates = peaksOverSky(image, boxes, threshold);
  overOwnSky(image, threshold, candidates);
  const std::vector<Candidate> sources =
      distinctSources(image, candidates, static_cast<std::size_t>(options.maxStars) * 4);

  // The first maxStars sources are measured, each into its own slot.
  const Neighbours around(sources, sources.size(), image.width, image.height);
  const Measuring measuring{image, sources, around, search.noise, threshold, saturation, zeroIsMask};
  search.stars.resize(std::min(sources.size(), static_cast<std::size_t>(options.maxStars)));
  inParallel(search.stars.size(), [&](std::size_t n, std::int32_t) { search.stars[n] = measureSource(measuring, n); });
  rejectSizeOutliers(search.stars);
  return search;
}

WindowSums weightedWindowSums(const ImageView& image, double sky, int px, int py, double x, double y, double ixx,
                              double ixy, double iyy) {
  WindowSums s;
  for (int v = py - WINDOW_RADIUS; v <= py + WINDOW_RADIUS; ++v)
    for (int u = px - WINDOW_RADIUS; u <= px + WINDOW_RADIUS; ++u) {
      const double dx = u - x, dy = v - y;
      const double w = std::exp(-0.5 * (ixx * dx * dx + 2 * ixy * dx * dy + iyy * dy * dy));
      const double value = w * (image.at(u, v) - sky);
      s.s0 += value;
      s.sx += value * dx;
      s.sy += value * dy;
      s.sxx += value * dx * dx;
      s.sxy += value * dx * dy;
      s.syy += value * dy * dy;
    }
  return s;
}

}  // namespace psffit
