#include "tool/report/compare_picture.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tool/job/psf_choice.h"
#include "tool/output/stretch.h"
#include "tool/report/picture_parts.h"

namespace cli {

namespace {

// The local sky's square ring, just outside the moments' window as the star search has it.
constexpr int RING_INNER = psffit::WINDOW_RADIUS + 1;
constexpr int RING_OUTER = psffit::WINDOW_RADIUS + 4;
constexpr double FWHM_PER_SIGMA = 2.3548200450309493;  // 2 sqrt(2 ln 2)

double ringMedian(const psffit::ImageView& image, int px, int py) {
  std::vector<float> ring;
  for (int v = py - RING_OUTER; v <= py + RING_OUTER; ++v)
    for (int u = px - RING_OUTER; u <= px + RING_OUTER; ++u) {
      if (std::max(std::abs(u - px), std::abs(v - py)) < RING_INNER) continue;
      const float value = image.at(u, v);
      if (std::isfinite(value)) ring.push_back(value);
    }
  if (ring.size() < 8) return NAN;
  const auto middle = ring.begin() + static_cast<long>(ring.size() / 2);
  std::nth_element(ring.begin(), middle, ring.end());
  return *middle;
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  const auto middle = v.begin() + static_cast<long>(v.size() / 2);
  std::nth_element(v.begin(), middle, v.end());
  return *middle;
}

// The five places, as the picture shows them: display columns and rows 0 (left, top),
// 1 (middle) and 2 (right, bottom).
struct Place {
  const char* name;
  int column, row;
};
constexpr Place PLACES[5] = {{"top left", 0, 0}, {"top right", 2, 0}, {"centre", 1, 1}, {"bottom left", 0, 2},
                             {"bottom right", 2, 2}};

// Where a place lies in the image: the crop shown and the wider region whose stars
// give its figures, as pixel ranges [x0, x0 + size) and [y0, y0 + size).
struct Region {
  int x0, y0, size;
  bool holds(double x, double y) const { return x >= x0 && x < x0 + size && y >= y0 && y < y0 + size; }
};

Region regionOf(const Place& p, int width, int height, int size, bool bottomUp) {
  auto start = [&](int k, int extent) { return k == 0 ? 0 : k == 2 ? extent - size : (extent - size) / 2; };
  // FITS rows run upwards: the top of the picture is the image's last rows.
  const int row = bottomUp ? 2 - p.row : p.row;
  return {start(p.column, width), start(row, height), size};
}

struct Summary {
  double fwhm = NAN, elongation = NAN;
  int stars = 0;
};

Summary summarise(const std::vector<StarShape>& shapes, const Region& r) {
  std::vector<double> f, e;
  for (const StarShape& s : shapes)
    if (r.holds(s.x, s.y)) {
      f.push_back(s.fwhm);
      e.push_back(s.elongation);
    }
  return {median(f), median(e), static_cast<int>(f.size())};
}

std::string describe(const Summary& s) {
  char line[120];
  if (s.stars == 0) return "no star measured";
  std::snprintf(line, sizeof line, "FWHM %.2f px   elong. %.2f   %d star%s", s.fwhm, s.elongation, s.stars,
                s.stars == 1 ? "" : "s");
  return line;
}

const double BEFORE[3] = {0.45, 0.45, 0.45};
const double AFTER[3] = {0.85, 0.3, 0.05};

void colour(cairo_t* cr, const double* c) { cairo_set_source_rgb(cr, c[0], c[1], c[2]); }

struct Point {
  double r, v;
};

// One plot of a measure against the distance from the optical centre: each star before
// (grey rings) and after (dots), and their medians in eight rings of distance.
void plot(cairo_t* cr, double left, double top, double w, double h, double reach, const std::vector<Point>& before,
          const std::vector<Point>& after, double floor, const char* what) {
  std::vector<double> all;
  for (const auto* set : {&before, &after})
    for (const Point& p : *set) all.push_back(p.v);
  // The top at the 98th percentile, so that a few stars caught on a neighbour do not
  // squeeze the rest into the bottom; those above are drawn on the top line.
  std::sort(all.begin(), all.end());
  const double high = all.empty() ? floor + 1 : all[std::min(all.size() - 1, all.size() * 98 / 100)];
  const double step = niceStep(std::max(high - floor, 0.1) * 1.1, 6);
  const double vmax = floor + std::ceil(std::max(high - floor, 0.1) * 1.1 / step) * step;
  auto X = [&](double r) { return left + w * r / reach; };
  auto Y = [&](double v) { return top + h - h * (std::min(v, vmax) - floor) / (vmax - floor); };

  char label[80];
  cairo_set_line_width(cr, 1);
  for (double v = floor; v <= vmax + 1e-9; v += step) {
    cairo_set_source_rgb(cr, 0.9, 0.9, 0.9);
    cairo_move_to(cr, left + 1, Y(v));
    cairo_line_to(cr, left + w, Y(v));
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    std::snprintf(label, sizeof label, step < 1 ? "%.1f" : "%.0f", v);
    text(cr, left - 30, Y(v) + 4, label, 11);
  }
  const double rStep = niceStep(reach, 6);
  for (double r = 0; r <= reach + 1e-9; r += rStep) {
    cairo_move_to(cr, X(r), top + h);
    cairo_line_to(cr, X(r), top + h + 4);
    cairo_stroke(cr);
    std::snprintf(label, sizeof label, "%.0f", r);
    text(cr, X(r) - 10, top + h + 17, label, 11);
  }
  cairo_move_to(cr, left, top);
  cairo_line_to(cr, left, top + h);
  cairo_line_to(cr, left + w, top + h);
  cairo_stroke(cr);
  text(cr, left, top - 8, what, 13);

  for (const auto* set : {&before, &after}) {
    const bool isAfter = set == &after;
    colour(cr, isAfter ? AFTER : BEFORE);
    cairo_set_line_width(cr, 1);
    for (const Point& p : *set) {
      cairo_new_sub_path(cr);
      cairo_arc(cr, X(p.r), Y(p.v), isAfter ? 1.8 : 2.8, 0, 2 * M_PI);
    }
    if (isAfter) cairo_fill(cr);
    else cairo_stroke(cr);
  }
  // The medians, where a ring of distance holds three stars or more: before's dashed and
  // over after's, so that it shows where the run changed nothing.
  for (const auto* set : {&after, &before}) {
    const bool isAfter = set == &after;
    colour(cr, isAfter ? AFTER : BEFORE);
    cairo_set_line_width(cr, 2.5);
    const double dash[] = {7, 5};
    cairo_set_dash(cr, dash, isAfter ? 0 : 2, 0);
    bool drawing = false;
    for (int k = 0; k < 8; ++k) {
      std::vector<double> in;
      for (const Point& p : *set)
        if (p.r >= reach * k / 8 && p.r < reach * (k + 1) / 8) in.push_back(p.v);
      if (in.size() < 3) continue;
      const double x = X(reach * (k + 0.5) / 8), y = Y(median(in));
      if (drawing) cairo_line_to(cr, x, y);
      else cairo_move_to(cr, x, y);
      drawing = true;
    }
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0);
  }
}

// The optical centre the run used: its dialog's fields, else the fit's, else the middle.
struct Centre {
  double x, y;
};
Centre usedCentre(const PlaneOutcome& plane, int width, int height) {
  if (!plane.used.centerX.empty() && !plane.used.centerY.empty()) {
    const psffit::FieldValues used = fieldValues({}, plane.used);
    return {static_cast<double>(used.centerX), static_cast<double>(used.centerY)};
  }
  if (plane.fit && plane.fit->fit.ok)
    return {static_cast<double>(plane.fit->fit.fields.centerX), static_cast<double>(plane.fit->fit.fields.centerY)};
  return {width / 2.0, height / 2.0};
}

// The stars the search kept (used by the fit or only far from it).
std::vector<psffit::Star> keptStars(const PlaneOutcome& plane) {
  std::vector<psffit::Star> kept;
  if (plane.fit)
    for (const psffit::Star& s : plane.fit->search.stars)
      if (s.used() || s.why == psffit::Rejection::Outlier) kept.push_back(s);
  return kept;
}

// Where everything goes on the canvas, from the image's size.
struct Layout {
  int W, H;     // the image's
  bool bottomUp;
  int crop;     // a crop's side in the image
  int zoom;     // how many times it is enlarged
  int panel;    // a crop's side on the canvas
  int region;   // the side of the square whose stars a place's figures take
  static constexpr int GAP = 16, LEFT = 64, TOP = 62, BELOW = 30, PLOT_HEIGHT = 260;
  int column, canvasWidth, plotTop, canvasHeight;
};

Layout layoutFor(const Image& image) {
  Layout l;
  l.W = image.width;
  l.H = image.height;
  l.bottomUp = image.format == FileFormat::Fits;
  // Each crop at least twice enlarged where the image allows, so that a star's shape shows.
  l.crop = std::max(1, std::min(100, std::min(l.W, l.H) / 3));
  l.zoom = std::max(1, 200 / l.crop);
  l.panel = l.crop * l.zoom;
  l.region = std::max(l.crop, std::min(l.W, l.H) / 4);
  // A column wide enough for the figures under its crop.
  l.column = std::max(l.panel, 240);
  l.canvasWidth = std::max(Layout::LEFT + 5 * (l.column + Layout::GAP), 900);
  const int rowsHeight = 2 * (l.panel + Layout::BELOW + 22);
  l.plotTop = Layout::TOP + rowsHeight + 40;
  l.canvasHeight = l.plotTop + Layout::PLOT_HEIGHT + 70;
  return l;
}

// One stretch for all ten crops, from their own pixels.
Stretch cropsStretch(const Image& before, const Image& after, const Layout& l) {
  Image sample;
  sample.width = l.crop;
  sample.height = 10 * l.crop;
  sample.planes = 1;
  sample.pixels.reserve(static_cast<std::size_t>(10) * l.crop * l.crop);
  for (const Image* image : {&before, &after})
    for (const Place& p : PLACES) {
      const Region r = regionOf(p, l.W, l.H, l.crop, l.bottomUp);
      for (int y = r.y0; y < r.y0 + l.crop; ++y)
        sample.pixels.insert(sample.pixels.end(), image->plane(0) + static_cast<std::size_t>(y) * l.W + r.x0,
                             image->plane(0) + static_cast<std::size_t>(y) * l.W + r.x0 + l.crop);
    }
  return autoStretch(sample);
}

void drawTitle(cairo_t* cr, const Layout& l) {
  char line[200];
  cairo_set_source_rgb(cr, 0, 0, 0);
  std::snprintf(line, sizeof line, "Before and after: the centre and the four corners at one stretch (%d x %d px, shown %d times)",
                l.crop, l.crop, l.zoom);
  text(cr, 10, 22, line, 15);
  std::snprintf(line, sizeof line,
                "under each: the median FWHM and elongation (second moments) of the stars in the %d x %d px at that "
                "corner or about the centre",
                l.region, l.region);
  text(cr, 10, 42, line, 12);
}

// A row of the five crops (pass 0 before, 1 after), each with its stars' figures under it.
void drawCropRow(cairo_t* cr, const Layout& l, int pass, const Image& image, const std::vector<StarShape>& shapes,
                 const Stretch& stretch) {
  const double rowTop = Layout::TOP + pass * (l.panel + Layout::BELOW + 22) + 16;
  cairo_save(cr);
  cairo_translate(cr, 24, rowTop + l.panel / 2.0 + 24);
  cairo_rotate(cr, -M_PI / 2);
  colour(cr, pass == 0 ? BEFORE : AFTER);
  text(cr, 0, 0, pass == 0 ? "before" : "after", 15);
  cairo_restore(cr);
  for (int k = 0; k < 5; ++k) {
    const Place& p = PLACES[k];
    const double x = Layout::LEFT + k * (l.column + Layout::GAP);
    const Region r = regionOf(p, l.W, l.H, l.crop, l.bottomUp);
    cairo_surface_t* picture = stretchedRegion(image.plane(0), l.W, r.x0, r.y0, l.crop, l.crop, stretch);
    cairo_save(cr);
    cairo_translate(cr, x, rowTop);
    if (l.bottomUp) {
      cairo_translate(cr, 0, l.panel);
      cairo_scale(cr, 1, -1);
    }
    cairo_scale(cr, l.zoom, l.zoom);
    cairo_set_source_surface(cr, picture, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(picture);
    cairo_set_source_rgb(cr, 0, 0, 0);
    if (pass == 0) text(cr, x, rowTop - 6, p.name, 12);
    const Region wide = regionOf(p, l.W, l.H, std::min(l.region, std::min(l.W, l.H)), l.bottomUp);
    colour(cr, pass == 0 ? BEFORE : AFTER);
    text(cr, x, rowTop + l.panel + 16, describe(summarise(shapes, wide)), 11.5);
  }
}

// Across the field: each star's FWHM and elongation against its distance from the centre.
void drawAcrossField(cairo_t* cr, const Layout& l, const Centre& c, const std::vector<StarShape>& before,
                     const std::vector<StarShape>& after) {
  const double reach = std::max({std::hypot(c.x, c.y), std::hypot(l.W - c.x, c.y), std::hypot(c.x, l.H - c.y),
                                 std::hypot(l.W - c.x, l.H - c.y), 1.0});
  std::vector<Point> fwhmBefore, fwhmAfter, elongBefore, elongAfter;
  for (const StarShape& s : before) {
    fwhmBefore.push_back({std::hypot(s.x - c.x, s.y - c.y), s.fwhm});
    elongBefore.push_back({std::hypot(s.x - c.x, s.y - c.y), s.elongation});
  }
  for (const StarShape& s : after) {
    fwhmAfter.push_back({std::hypot(s.x - c.x, s.y - c.y), s.fwhm});
    elongAfter.push_back({std::hypot(s.x - c.x, s.y - c.y), s.elongation});
  }
  const double plotWidth = (l.canvasWidth - 3 * 60) / 2.0;
  plot(cr, 60, l.plotTop, plotWidth, Layout::PLOT_HEIGHT, reach, fwhmBefore, fwhmAfter, 0, "FWHM (px)");
  plot(cr, 2 * 60 + plotWidth + 20, l.plotTop, plotWidth - 20, Layout::PLOT_HEIGHT, reach, elongBefore, elongAfter, 1,
       "elongation (major / minor axis)");
}

void drawLegend(cairo_t* cr, const Layout& l, const Centre& c, std::size_t starsBefore, std::size_t starsAfter) {
  char line[200];
  const double legendY = l.plotTop + Layout::PLOT_HEIGHT + 42;
  cairo_set_source_rgb(cr, 0, 0, 0);
  std::snprintf(line, sizeof line, "distance from the optical centre %.0f, %.0f (px)%s", c.x, c.y,
                l.bottomUp ? "      FITS row 0 at the bottom" : "");
  text(cr, 60, legendY, line, 12);
  colour(cr, BEFORE);
  cairo_set_line_width(cr, 1);
  cairo_new_sub_path(cr);
  cairo_arc(cr, 66, legendY + 16, 2.8, 0, 2 * M_PI);
  cairo_stroke(cr);
  std::snprintf(line, sizeof line, "before: %zu stars", starsBefore);
  text(cr, 76, legendY + 20, line, 12);
  colour(cr, AFTER);
  cairo_new_sub_path(cr);
  cairo_arc(cr, 226, legendY + 16, 1.8, 0, 2 * M_PI);
  cairo_fill(cr);
  std::snprintf(line, sizeof line, "after: %zu stars      lines: the medians in eight rings of distance (before dashed)", starsAfter);
  text(cr, 236, legendY + 20, line, 12);
}

}  // namespace

std::vector<StarShape> measureShapes(const psffit::ImageView& image, const std::vector<psffit::Star>& at) {
  std::vector<StarShape> shapes;
  for (const psffit::Star& star : at) {
    const int px = static_cast<int>(std::lround(star.x)), py = static_cast<int>(std::lround(star.y));
    if (px < RING_OUTER || py < RING_OUTER || px + RING_OUTER >= image.width || py + RING_OUTER >= image.height)
      continue;
    const double sky = ringMedian(image, px, py);
    const psffit::Covariance& w = star.moments;
    const double wdet = w.xx * w.yy - w.xy * w.xy;
    if (!std::isfinite(sky) || !(wdet > 0) || !(w.xx > 0)) continue;
    const double ixx = w.yy / wdet, ixy = -w.xy / wdet, iyy = w.xx / wdet;
    // The weight stays the star's own PSF: the centroid settles under it, then the moments.
    double x = star.x, y = star.y;
    psffit::WindowSums sums;
    bool settled = false;
    for (int iteration = 0; iteration < 20 && !settled; ++iteration) {
      sums = psffit::weightedWindowSums(image, sky, px, py, x, y, ixx, ixy, iyy);
      if (!(sums.s0 > 0)) break;
      const double ox = sums.sx / sums.s0, oy = sums.sy / sums.s0;
      x += ox;
      y += oy;
      settled = std::hypot(ox, oy) < 1e-3;
    }
    if (!settled || std::hypot(x - star.x, y - star.y) > 2) continue;
    // Moments about the centroid (its last step below a thousandth of a pixel).
    const double mxx = sums.sxx / sums.s0, mxy = sums.sxy / sums.s0, myy = sums.syy / sums.s0;
    const double mdet = mxx * myy - mxy * mxy;
    if (!(mdet > 0) || !(mxx > 0)) continue;
    // A Gaussian of covariance C under a Gaussian weight W shows (C^-1 + W^-1)^-1: undo
    // the weight. The star's own moments in the input come back as they were measured.
    const double axx = myy / mdet - ixx, axy = -mxy / mdet - ixy, ayy = mxx / mdet - iyy;
    const double adet = axx * ayy - axy * axy;
    if (!(adet > 0) || !(axx > 0)) continue;
    const psffit::Widths widths = psffit::principalWidths({ayy / adet, -axy / adet, axx / adet});
    if (!(widths.minor > 0)) continue;
    shapes.push_back({x, y, FWHM_PER_SIGMA * std::sqrt(widths.major * widths.minor), widths.major / widths.minor});
  }
  return shapes;
}

std::string compareName(const std::string& prefix) { return prefix + "-compare.png"; }

bool writeComparePicture(const std::string& path, const Image& before, const Image& after, const PlaneOutcome& plane,
                         std::string& error) {
  if (before.width != after.width || before.height != after.height || before.width < 1 || before.height < 1) {
    error = "the result is not the input's size";
    return false;
  }
  // The stars the search kept, measured the same way in both.
  const std::vector<psffit::Star> kept = keptStars(plane);
  const psffit::ImageView beforeView{before.plane(0), before.width, before.height};
  const psffit::ImageView afterView{after.plane(0), after.width, after.height};
  const std::vector<StarShape> shapesBefore = measureShapes(beforeView, kept);
  const std::vector<StarShape> shapesAfter = measureShapes(afterView, kept);
  const Centre centre = usedCentre(plane, before.width, before.height);
  const Layout layout = layoutFor(before);
  const Stretch stretch = cropsStretch(before, after, layout);

  Surface out(layout.canvasWidth, layout.canvasHeight);
  cairo_t* cr = out.cr;
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  drawTitle(cr, layout);
  drawCropRow(cr, layout, 0, before, shapesBefore, stretch);
  drawCropRow(cr, layout, 1, after, shapesAfter, stretch);
  drawAcrossField(cr, layout, centre, shapesBefore, shapesAfter);
  drawLegend(cr, layout, centre, shapesBefore.size(), shapesAfter.size());
  return out.save(path, error);
}

}  // namespace cli
