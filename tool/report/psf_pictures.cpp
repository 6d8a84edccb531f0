#include "tool/report/psf_pictures.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tool/job/psf_choice.h"
#include "tool/output/stretch.h"
#include "tool/report/picture_parts.h"

namespace cli {

namespace {

// An ellipse of the covariance, `sigmas` standard deviations across, at (x, y).
void ellipse(cairo_t* cr, double x, double y, const psffit::Covariance& c, double sigmas) {
  const psffit::Widths w = psffit::principalWidths(c);
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_rotate(cr, w.angle);
  cairo_scale(cr, std::max(w.major, 0.05) * sigmas, std::max(w.minor, 0.05) * sigmas);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  cairo_restore(cr);
}

// How a rejected source is marked: one colour for each family of reasons, so that a
// user sees at a glance whether the galaxy, the clipped stars or the crowding took them.
struct RejectionMark {
  const char* label;
  double r, g, b;
};

RejectionMark rejectionMark(psffit::Rejection why) {
  using R = psffit::Rejection;
  switch (why) {
    case R::Saturated:
    case R::FlatTop: return {"saturated or flat-topped", 1.0, 0.2, 0.2};
    case R::Crowded: return {"crowded", 0.75, 0.45, 1.0};
    case R::Extended: return {"extended (galaxy, blend)", 1.0, 0.35, 0.85};
    case R::Sharp: return {"sharper than a star (hot pixel, cosmic ray)", 0.35, 0.65, 1.0};
    case R::NearEdge:
    case R::NearBlank: return {"near the edge, blanks or a mask", 0.2, 0.85, 0.75};
    case R::Outlier: return {"far from the fit", 1.0, 1.0, 0.2};
    case R::Faint:
    case R::Unmeasured:
    case R::None: break;
  }
  return {"faint or not measurable", 0.7, 0.7, 0.7};
}

void cross(cairo_t* cr, double x, double y, double r) {
  cairo_move_to(cr, x - r, y - r);
  cairo_line_to(cr, x + r, y + r);
  cairo_move_to(cr, x - r, y + r);
  cairo_line_to(cr, x + r, y - r);
}

// The engine's PSF: a filled, outlined ellipse, unlike the rings that mark the stars.
void psfMark(cairo_t* cr) {
  cairo_set_source_rgba(cr, 1.0, 0.6, 0.1, 0.25);
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, 1.0, 0.6, 0.1);
  cairo_stroke(cr);
}

// The optical centre the fit found, or the image centre the plug-in takes without one.
struct Centre {
  double x, y;
};
Centre opticalCentre(const psffit::PsfEstimate& e, const Image& image) {
  if (!e.fit.ok) return {image.width / 2.0, image.height / 2.0};
  return {static_cast<double>(e.fit.fields.centerX), static_cast<double>(e.fit.fields.centerY)};
}

// Each family of rejections present, with how many sources it took, in the order met.
using Families = std::vector<std::pair<RejectionMark, int>>;
Families rejectionFamilies(const std::vector<psffit::Star>& stars) {
  Families families;
  for (const psffit::Star& s : stars) {
    if (s.used()) continue;
    const RejectionMark m = rejectionMark(s.why);
    auto it = std::find_if(families.begin(), families.end(),
                           [&](const auto& f) { return std::string(f.first.label) == m.label; });
    if (it == families.end()) families.push_back({m, 1});
    else ++it->second;
  }
  return families;
}

// Image coordinates (pixel centres) on the zoomed canvas.
struct Zoom {
  double factor;
  double operator()(double x) const { return (x + 0.5) * factor; }
};

// The image, stretched as the previews are, first plane only, `zoom` times its size.
void paintImage(cairo_t* cr, const Image& image, double zoom) {
  Image grey;
  grey.width = image.width;
  grey.height = image.height;
  grey.planes = 1;
  grey.pixels.assign(image.plane(0), image.plane(0) + image.planeSize());
  cairo_surface_t* picture =
      stretchedRegion(grey.pixels.data(), image.width, 0, 0, image.width, image.height, autoStretch(grey));
  cairo_save(cr);
  cairo_scale(cr, zoom, zoom);
  cairo_set_source_surface(cr, picture, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(picture);
}

// The used stars ringed in green, each rejected source crossed in its family's colour;
// rejected first, so that a used star's ring is never hidden under a neighbour's cross.
void markStars(cairo_t* cr, const std::vector<psffit::Star>& stars, const Zoom& px) {
  const double mark = 7 * std::max(px.factor, 1.0);
  cairo_set_line_width(cr, 1.5);
  for (const psffit::Star& s : stars) {
    if (s.used()) continue;
    const RejectionMark m = rejectionMark(s.why);
    cairo_set_source_rgb(cr, m.r, m.g, m.b);
    cross(cr, px(s.x), px(s.y), 0.6 * mark);
    cairo_stroke(cr);
  }
  cairo_set_source_rgb(cr, 0.2, 0.95, 0.2);
  for (const psffit::Star& s : stars) {
    if (!s.used()) continue;
    cairo_new_sub_path(cr);
    cairo_arc(cr, px(s.x), px(s.y), mark, 0, 2 * M_PI);
  }
  cairo_stroke(cr);
}

// The engine's PSF for the fitted fields on a 6 x 6 grid, out to 2.5 sigma, enlarged so
// that the largest spans about a third of a cell: its shape and direction show, and the
// stars between stay in view. Returns how many times it is enlarged.
double drawEnginePsfs(cairo_t* cr, const Image& image, const psffit::PsfEstimate& e, const Zoom& px) {
  psffit::EnginePsf engine(image.width, image.height, e.model);
  std::vector<double> xs, ys;
  for (int gy = 0; gy < 6; ++gy)
    for (int gx = 0; gx < 6; ++gx) {
      xs.push_back((gx + 0.5) * image.width / 6);
      ys.push_back((gy + 0.5) * image.height / 6);
    }
  const std::vector<psffit::Covariance> c = engine.covariances(e.fit.fields, xs, ys);
  double largest = 0;
  for (const psffit::Covariance& k : c) largest = std::max(largest, psffit::principalWidths(k).major);
  const double cell = std::min(image.width, image.height) / 6.0;
  const double enlarge = std::max(1.0, std::floor(0.17 * cell / (2.5 * std::max(largest, 0.1))));
  for (std::size_t n = 0; n < c.size(); ++n) {
    ellipse(cr, px(xs[n]), px(ys[n]), c[n], 2.5 * enlarge * px.factor);
    psfMark(cr);
  }
  return enlarge;
}

// The optical centre's cross: white on a dark edge, so that it shows on a star or a
// galaxy's core as on the sky.
void markCentre(cairo_t* cr, double x, double y) {
  cairo_move_to(cr, x - 14, y);
  cairo_line_to(cr, x + 14, y);
  cairo_move_to(cr, x, y - 14);
  cairo_line_to(cr, x, y + 14);
  cairo_set_line_width(cr, 5);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_stroke_preserve(cr);
  cairo_set_line_width(cr, 2);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_stroke(cr);
}

// The legend under the stars' picture, a row at a time, each row with its mark.
class StarsLegend {
 public:
  static constexpr int ROW = 20;
  // The rows a legend takes for these families; one more where a fit fails a check.
  static int rowsFor(const Families& families, bool refused) {
    return 3 + refused + static_cast<int>(families.size() + 1) / 2;
  }
  StarsLegend(cairo_t* cr, double top, int canvasWidth) : cr_(cr), y_(top + 6 + ROW * 0.7), width_(canvasWidth) {
    cairo_set_line_width(cr_, 1.5);
  }

  // The used stars, the rejected ones' total, and each family of rejections, two a row.
  void stars(const psffit::PsfEstimate& e, const Families& families) {
    cairo_set_source_rgb(cr_, 0.2, 0.95, 0.2);
    cairo_new_sub_path(cr_);
    cairo_arc(cr_, 14, y_, 6, 0, 2 * M_PI);
    cairo_stroke(cr_);
    const std::size_t rejected = e.search.stars.size() - static_cast<std::size_t>(e.fit.starsUsed);
    std::snprintf(line_, sizeof line_, "used for the fit: %d stars      rejected: %zu sources%s", e.fit.starsUsed,
                  rejected, rejected ? ", by reason:" : "");
    label(6, line_);
    for (std::size_t f = 0; f < families.size(); ++f) {
      if (f % 2 == 0) y_ += ROW;
      const double x = f % 2 == 0 ? 6 : width_ / 2.0;
      const RejectionMark& m = families[f].first;
      cairo_set_source_rgb(cr_, m.r, m.g, m.b);
      cross(cr_, x + 8, y_, 5);
      cairo_stroke(cr_);
      std::snprintf(line_, sizeof line_, "%s: %d", m.label, families[f].second);
      label(x, line_);
    }
    y_ += ROW;
  }

  // The engine's PSF as drawn over the field, or why there is no fit.
  void psf(const psffit::PsfEstimate& e, double enlarge) {
    if (e.fit.ok) {
      cairo_new_path(cr_);  // the text left a current point
      cairo_save(cr_);
      cairo_translate(cr_, 14, y_);
      cairo_scale(cr_, 8, 4);
      cairo_arc(cr_, 0, 0, 1, 0, 2 * M_PI);
      cairo_restore(cr_);
      psfMark(cr_);
      char size[48] = "at its true size";
      if (enlarge > 1) std::snprintf(size, sizeof size, "drawn %.0f times its size", enlarge);
      std::snprintf(line_, sizeof line_,
                    "the engine's PSF for the fitted fields, out to 2.5 sigma, %s; misfit %.1f %%", size,
                    100 * e.fit.residual);
    } else {
      std::snprintf(line_, sizeof line_, "no fit: %s", e.failed.empty() ? "" : e.failed[0].c_str());
    }
    label(6, line_);
  }

  // A fit that fails a check says so in its own row: the run would refuse it.
  void refusal(const psffit::PsfEstimate& e) {
    y_ += ROW;
    cairo_set_source_rgb(cr_, 1.0, 0.35, 0.3);
    std::snprintf(line_, sizeof line_, "the fit fails a check, and a run refuses it: %s", e.failed[0].c_str());
    text(cr_, 24, y_ + 4, line_, 12);
  }

  void centre(bool fitted, const Centre& c, bool bottomUp) {
    y_ += ROW;
    cairo_set_source_rgb(cr_, 1, 1, 1);
    cairo_move_to(cr_, 6, y_);
    cairo_line_to(cr_, 22, y_);
    cairo_move_to(cr_, 14, y_ - 8);
    cairo_line_to(cr_, 14, y_ + 8);
    cairo_stroke(cr_);
    std::snprintf(line_, sizeof line_, "optical centre %s: %.0f, %.0f%s", fitted ? "(fit)" : "(image centre)", c.x, c.y,
                  bottomUp ? "      FITS row 0 at the bottom" : "");
    label(6, line_);
  }

 private:
  void label(double x, const std::string& t) {
    cairo_set_source_rgb(cr_, 1, 1, 1);
    text(cr_, x + 18, y_ + 4, t, 12);
  }
  cairo_t* cr_;
  double y_;
  int width_;
  char line_[256];
};

bool drawStars(const std::string& path, const Image& image, const PlaneOutcome& plane, std::string& error) {
  const psffit::PsfEstimate& e = *plane.fit;
  // Big images are drawn smaller, small ones larger, so that the marks stay readable.
  const Zoom px{std::clamp(1000.0 / std::max(image.width, image.height), 0.25, 4.0)};
  const int w = static_cast<int>(image.width * px.factor), h = static_cast<int>(image.height * px.factor);
  const Families families = rejectionFamilies(e.search.stars);
  const bool refused = e.fit.ok && !e.trusted();
  const int canvasWidth = std::max(w, 760);
  Surface out(canvasWidth, h + 12 + StarsLegend::ROW * StarsLegend::rowsFor(families, refused));
  cairo_t* cr = out.cr;
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  cairo_paint(cr);

  // FITS rows run upwards: row 0 at the bottom, as the previews and FITS viewers show it.
  const bool bottomUp = image.format == FileFormat::Fits;
  cairo_save(cr);
  // An image narrower than the legend sits in the middle of the canvas.
  cairo_translate(cr, std::floor((canvasWidth - w) / 2.0), 0);
  if (bottomUp) {
    cairo_translate(cr, 0, h);
    cairo_scale(cr, 1, -1);
  }
  paintImage(cr, image, px.factor);
  markStars(cr, e.search.stars, px);
  const double enlarge = e.fit.ok ? drawEnginePsfs(cr, image, e, px) : 0;
  const Centre centre = opticalCentre(e, image);
  markCentre(cr, px(centre.x), px(centre.y));
  cairo_restore(cr);

  StarsLegend legend(cr, h, canvasWidth);
  legend.stars(e, families);
  legend.psf(e, enlarge);
  if (refused) legend.refusal(e);
  legend.centre(e.fit.ok, centre, bottomUp);
  return out.save(path, error);
}

// A width at a distance r from the optical centre: along the line from it (or the rows,
// for the tracking model) and across.
struct WidthPoint {
  double r, along, across;
};

struct Directions {
  Centre centre;
  bool tracking;
  WidthPoint at(double x, double y, const psffit::Covariance& c) const {
    const double dx = x - centre.x, dy = y - centre.y, r = std::hypot(dx, dy);
    const double ux = tracking || r == 0 ? 1 : dx / r;
    const double uy = tracking || r == 0 ? 0 : dy / r;
    return {r, psffit::widthAlong(c, ux, uy), psffit::widthAlong(c, -uy, ux)};
  }
};

// The distance from the centre to the farthest corner (at least 1).
double reachOf(const Image& image, const Centre& c) {
  return std::max({std::hypot(c.x, c.y), std::hypot(image.width - c.x, c.y), std::hypot(c.x, image.height - c.y),
                   std::hypot(image.width - c.x, image.height - c.y), 1.0});
}

std::vector<WidthPoint> starWidths(const std::vector<psffit::Star>& stars, const Directions& d) {
  std::vector<WidthPoint> points;
  for (const psffit::Star& s : stars)
    if (s.used()) points.push_back(d.at(s.x, s.y, s.moments));
  return points;
}

// The engine's widths for the fields at points along the lines from the centre to the
// four corners.
std::vector<WidthPoint> engineWidths(const Image& image, psffit::Model model, const psffit::FieldValues& f,
                                     const Directions& d) {
  psffit::EnginePsf engine(image.width, image.height, model);
  const double cx = d.centre.x, cy = d.centre.y;
  std::vector<double> xs, ys;
  for (int corner = 0; corner < 4; ++corner) {
    const double tx = corner & 1 ? image.width - 1 : 0, ty = corner & 2 ? image.height - 1 : 0;
    for (int k = 0; k <= 40; ++k) {
      xs.push_back(cx + (tx - cx) * k / 40);
      ys.push_back(cy + (ty - cy) * k / 40);
    }
  }
  const std::vector<psffit::Covariance> c = engine.covariances(f, xs, ys);
  std::vector<WidthPoint> points;
  for (std::size_t n = 0; n < c.size(); ++n) points.push_back(d.at(xs[n], ys[n], c[n]));
  return points;
}

double largestAlong(const std::vector<WidthPoint>& points, double from) {
  for (const WidthPoint& p : points) from = std::max(from, p.along);
  return from;
}

// The plug-in's own fields, where they can be drawn at all.
bool drawable(const psffit::FieldValues& own) {
  return std::isfinite(own.minorRadius) && std::isfinite(own.majorCenter) && std::isfinite(own.majorCorner) &&
         own.majorCorner < 1000 && own.majorCenter < 1000;
}

const double RED[3] = {0.85, 0.1, 0.1}, BLUE[3] = {0.1, 0.2, 0.85};
const double DARK_GREY[3] = {0.45, 0.45, 0.45}, LIGHT_GREY[3] = {0.7, 0.7, 0.7};

void colour(cairo_t* cr, const double* c) { cairo_set_source_rgb(cr, c[0], c[1], c[2]); }
void dot(cairo_t* cr, double x, double y) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x, y, 2, 0, 2 * M_PI);
}
void ring(cairo_t* cr, double x, double y) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x, y, 3.5, 0, 2 * M_PI);
}

// The widths' plot: distance from the centre across, width up to ymax.
class WidthsPlot {
 public:
  static constexpr int W = 900, H = 620, LEFT = 70, RIGHT = 20, TOP = 138, BOTTOM = 60;
  WidthsPlot(cairo_t* cr, double reach, double ymax) : cr_(cr), reach_(reach), ymax_(ymax) {}
  double X(double r) const { return LEFT + (W - LEFT - RIGHT) * r / reach_; }
  double Y(double v) const { return H - BOTTOM - (H - TOP - BOTTOM) * v / ymax_; }

  // Axes, ticks, grid lines and the axes' labels.
  void axes(double vStep, const Centre& centre, bool fitted) const {
    cairo_set_source_rgb(cr_, 0, 0, 0);
    cairo_set_line_width(cr_, 1);
    cairo_move_to(cr_, LEFT, TOP);
    cairo_line_to(cr_, LEFT, H - BOTTOM);
    cairo_line_to(cr_, W - RIGHT, H - BOTTOM);
    cairo_stroke(cr_);
    char label[200];
    const double rStep = niceStep(reach_, 8);
    for (double r = 0; r <= reach_ + 1e-9; r += rStep) {
      cairo_move_to(cr_, X(r), H - BOTTOM);
      cairo_line_to(cr_, X(r), H - BOTTOM + 5);
      cairo_stroke(cr_);
      std::snprintf(label, sizeof label, "%.0f", r);
      text(cr_, X(r) - 10, H - BOTTOM + 20, label, 11);
    }
    for (double v = 0; v <= ymax_ + 1e-9; v += vStep) {
      cairo_set_source_rgb(cr_, 0.9, 0.9, 0.9);
      cairo_move_to(cr_, LEFT + 1, Y(v));
      cairo_line_to(cr_, W - RIGHT, Y(v));
      cairo_stroke(cr_);
      cairo_set_source_rgb(cr_, 0, 0, 0);
      cairo_move_to(cr_, LEFT - 5, Y(v));
      cairo_line_to(cr_, LEFT, Y(v));
      cairo_stroke(cr_);
      std::snprintf(label, sizeof label, vStep < 1 ? "%.1f" : "%.0f", v);
      text(cr_, LEFT - 35, Y(v) + 4, label, 11);
    }
    std::snprintf(label, sizeof label, "distance from the optical centre %s%.0f, %.0f (pixels)",
                  fitted ? "" : "(image centre) ", centre.x, centre.y);
    text(cr_, W / 2 - 170, H - 15, label);
    cairo_save(cr_);
    cairo_move_to(cr_, 22, (H + TOP - BOTTOM) / 2 + 70);
    cairo_rotate(cr_, -M_PI / 2);
    cairo_set_font_size(cr_, 13);
    cairo_show_text(cr_, "width, sigma (pixels)");
    cairo_restore(cr_);
  }

  // The engine's widths: dots, one per tile crossed on the way to each corner.
  void dots(const std::vector<WidthPoint>& points, bool along, const double* c) const {
    colour(cr_, c);
    for (const WidthPoint& p : points) {
      const double v = along ? p.along : p.across;
      if (v <= ymax_) dot(cr_, X(p.r), Y(v));
    }
    cairo_fill(cr_);
  }

  // The stars' PSF as the fit describes it, before the engine is matched to it: dashed.
  void smoothModel(const psffit::SmoothModel& sm) const {
    cairo_set_line_width(cr_, 1.5);
    const double dash[] = {6, 4};
    cairo_set_dash(cr_, dash, 2, 0);
    for (const double* c : {RED, BLUE}) {
      colour(cr_, c);
      for (int k = 0; k <= 100; ++k) {
        const double r = reach_ * k / 100, v = c == RED ? sm.along(r) : sm.minor;
        if (k == 0) cairo_move_to(cr_, X(r), Y(std::min(v, ymax_)));
        else cairo_line_to(cr_, X(r), Y(std::min(v, ymax_)));
      }
      cairo_stroke(cr_);
    }
    cairo_set_dash(cr_, nullptr, 0, 0);
  }

  // The stars: open circles.
  void stars(const std::vector<WidthPoint>& points) const {
    cairo_set_line_width(cr_, 1.2);
    for (const double* c : {RED, BLUE}) {
      colour(cr_, c);
      for (const WidthPoint& p : points) ring(cr_, X(p.r), Y(std::min(c == RED ? p.along : p.across, ymax_)));
      cairo_stroke(cr_);
    }
  }

 private:
  cairo_t* cr_;
  double reach_, ymax_;
};

// A row of the legend above the widths' plot: its marks in two colours (along, across),
// or none, and what they are.
struct LegendEntry {
  enum class Mark { None, Ring, Dots, Line } mark;
  const double* along;
  const double* across;
  std::string what;
};

void drawLegend(cairo_t* cr, const std::vector<LegendEntry>& entries) {
  using Mark = LegendEntry::Mark;
  double ly = 42;
  for (const LegendEntry& en : entries) {
    const double x = WidthsPlot::LEFT + 6;
    if (en.mark != Mark::None)
      for (int k = 0; k < 2; ++k) {
        colour(cr, k ? en.across : en.along);
        const double mx = x + 12 + 26 * k;
        if (en.mark == Mark::Ring) {
          cairo_set_line_width(cr, 1.2);
          ring(cr, mx, ly - 4);
          cairo_stroke(cr);
        } else if (en.mark == Mark::Dots) {
          for (int d = -1; d <= 1; ++d) dot(cr, mx + 5 * d, ly - 4);
          cairo_fill(cr);
        } else {
          cairo_set_line_width(cr, 1.5);
          cairo_move_to(cr, mx - 10, ly - 4);
          cairo_line_to(cr, mx + 10, ly - 4);
          cairo_stroke(cr);
        }
      }
    cairo_set_source_rgb(cr, 0, 0, 0);
    text(cr, x + (en.mark != Mark::None ? 60 : 0), ly, en.what, 12);
    ly += 17;
  }
}

// The legend's rows: the stars, the fit's curves (or why there is none) and the plug-in's
// own estimate (drawn, off the scale, or not drawable).
std::vector<LegendEntry> legendEntries(const psffit::PsfEstimate& e, bool tracking, bool ownOnScale, bool ownDrawn,
                                       double ownTop) {
  using Mark = LegendEntry::Mark;
  const char* alongAcross = tracking ? "along the rows / across" : "along the line from the centre / across it";
  std::vector<LegendEntry> entries = {{Mark::Ring, RED, BLUE, std::string("stars, measured: ") + alongAcross}};
  if (e.fit.ok) {
    entries.push_back({Mark::Line, RED, BLUE, "the stars' PSF as fitted (the smooth model)"});
    entries.push_back({Mark::Dots, RED, BLUE, "the PSF the engine applies for the fitted fields (one dot per tile)"});
    if (!e.trusted())
      entries.push_back({Mark::None, nullptr, nullptr, "the fit fails a check, and a run refuses it: " + e.failed[0]});
  } else {
    entries.push_back({Mark::None, nullptr, nullptr, "no fit: " + (e.failed.empty() ? std::string() : e.failed[0])});
  }
  if (ownOnScale) {
    entries.push_back({Mark::Dots, DARK_GREY, LIGHT_GREY, "the PSF the engine applies for the plug-in's own estimate"});
  } else if (ownDrawn) {
    char label[200];
    std::snprintf(label, sizeof label, "the plug-in's own estimate: off the scale (its widths reach %.1f px)", ownTop);
    entries.push_back({Mark::None, nullptr, nullptr, label});
  } else {
    entries.push_back({Mark::None, nullptr, nullptr, "the plug-in's own estimate: radii that cannot be drawn"});
  }
  return entries;
}

bool drawWidths(const std::string& path, const Image& image, const PlaneOutcome& plane, std::string& error) {
  const psffit::PsfEstimate& e = *plane.fit;
  const bool tracking = e.model == psffit::Model::Tracking;
  const Centre centre = opticalCentre(e, image);
  const double reach = reachOf(image, centre);
  const Directions directions{centre, tracking};

  // What is drawn: the stars' widths, the engine's for the fit and for the plug-in's own
  // estimate.
  const std::vector<WidthPoint> stars = starWidths(e.search.stars, directions);
  std::vector<WidthPoint> fitted, plugin;
  if (e.fit.ok) fitted = engineWidths(image, e.model, e.fit.fields, directions);
  const psffit::FieldValues own = fieldValues({}, plane.estimate);
  if (drawable(own)) plugin = engineWidths(image, e.model, own, directions);

  // The scale: every star and the fit's curves in view. The plug-in's own estimate may
  // be far off the stars; it then stays off the scale rather than squeezing the stars
  // into the bottom.
  const psffit::SmoothModel& sm = e.fit.smooth;
  double dataTop = largestAlong(fitted, largestAlong(stars, 0.5));
  if (e.fit.ok) dataTop = std::max({dataTop, sm.along(0), sm.along(reach)});
  const double ownTop = largestAlong(plugin, 0);
  const bool ownOnScale = !plugin.empty() && ownTop <= 2 * dataTop;
  if (ownOnScale) dataTop = std::max(dataTop, ownTop);
  const double vStep = niceStep(dataTop * 1.1, 8);
  const double ymax = std::ceil(dataTop * 1.1 / vStep) * vStep;

  Surface out(WidthsPlot::W, WidthsPlot::H);
  cairo_t* cr = out.cr;
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  const WidthsPlot drawn(cr, reach, ymax);
  drawn.axes(vStep, centre, e.fit.ok);
  if (ownOnScale) {
    drawn.dots(plugin, true, DARK_GREY);
    drawn.dots(plugin, false, LIGHT_GREY);
  }
  drawn.dots(fitted, true, RED);
  drawn.dots(fitted, false, BLUE);
  if (e.fit.ok) drawn.smoothModel(sm);
  drawn.stars(stars);

  // Title and legend above the plot.
  char label[200];
  cairo_set_source_rgb(cr, 0, 0, 0);
  std::snprintf(label, sizeof label, "PSF widths against distance from the optical centre: %d usable stars%s",
                static_cast<int>(stars.size()), tracking ? " (tracking model: along = the rows)" : "");
  text(cr, WidthsPlot::LEFT, 20, label, 14);
  drawLegend(cr, legendEntries(e, tracking, ownOnScale, !plugin.empty(), ownTop));
  std::snprintf(label, sizeof label, "red: %s", tracking ? "along the rows" : "along the line from the centre");
  text(cr, WidthsPlot::W - 250, 42, label, 12);
  text(cr, WidthsPlot::W - 250, 59, "blue: across it", 12);
  return out.save(path, error);
}

}  // namespace

std::vector<std::string> pictureNames(const std::string& prefix) {
  return {prefix + "-stars.png", prefix + "-widths.png"};
}

bool writePsfPictures(const std::string& starsPath, const std::string& widthsPath, const Image& image,
                      const PlaneOutcome& plane, std::string& error) {
  if (!plane.fit) {
    error = "no PSF fit to draw";
    return false;
  }
  return drawStars(starsPath, image, plane, error) && drawWidths(widthsPath, image, plane, error);
}

}  // namespace cli
