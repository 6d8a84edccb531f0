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

bool drawWidths(const std::string& path, const Image& image, const PlaneOutcome& plane, std::string& error) {
  const psffit::PsfEstimate& e = *plane.fit;
  const int W = 900, H = 620, left = 70, right = 20, top = 138, bottom = 60;
  Surface out(W, H);
  cairo_t* cr = out.cr;
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);

  const psffit::FieldValues own = fieldValues({}, plane.estimate);
  const psffit::FieldValues fit = e.fit.fields;
  const bool tracking = e.model == psffit::Model::Tracking;
  const double cx = e.fit.ok ? static_cast<double>(fit.centerX) : image.width / 2.0;
  const double cy = e.fit.ok ? static_cast<double>(fit.centerY) : image.height / 2.0;
  const double reach = std::max({std::hypot(cx, cy), std::hypot(image.width - cx, cy), std::hypot(cx, image.height - cy),
                                 std::hypot(image.width - cx, image.height - cy), 1.0});
  // Along and across: the line from the optical centre, or the rows for the tracking model.
  auto frame = [&](double x, double y, double& ux, double& uy) {
    const double dx = x - cx, dy = y - cy, r = std::hypot(dx, dy);
    ux = tracking || r == 0 ? 1 : dx / r;
    uy = tracking || r == 0 ? 0 : dy / r;
    return r;
  };

  struct Point {
    double r, along, across;
  };
  std::vector<Point> stars;
  double starTop = 0.5;
  for (const psffit::Star& s : e.search.stars) {
    if (!s.used()) continue;
    double ux, uy;
    const double r = frame(s.x, s.y, ux, uy);
    stars.push_back({r, psffit::widthAlong(s.moments, ux, uy), psffit::widthAlong(s.moments, -uy, ux)});
    starTop = std::max(starTop, stars.back().along);
  }
  // The engine's widths at points along the lines from the centre to the four corners.
  auto curve = [&](const psffit::FieldValues& f, std::vector<Point>& points) {
    psffit::EnginePsf engine(image.width, image.height, e.model);
    std::vector<double> xs, ys;
    for (int corner = 0; corner < 4; ++corner) {
      const double tx = corner & 1 ? image.width - 1 : 0, ty = corner & 2 ? image.height - 1 : 0;
      for (int k = 0; k <= 40; ++k) {
        xs.push_back(cx + (tx - cx) * k / 40);
        ys.push_back(cy + (ty - cy) * k / 40);
      }
    }
    const std::vector<psffit::Covariance> c = engine.covariances(f, xs, ys);
    for (std::size_t n = 0; n < c.size(); ++n) {
      double ux, uy;
      const double r = frame(xs[n], ys[n], ux, uy);
      points.push_back({r, psffit::widthAlong(c[n], ux, uy), psffit::widthAlong(c[n], -uy, ux)});
    }
  };
  std::vector<Point> fitted, plugin;
  if (e.fit.ok) curve(fit, fitted);
  const bool ownFinite = std::isfinite(own.minorRadius) && std::isfinite(own.majorCenter) &&
                         std::isfinite(own.majorCorner) && own.majorCorner < 1000 && own.majorCenter < 1000;
  if (ownFinite) curve(own, plugin);
  const psffit::SmoothModel& sm = e.fit.smooth;
  double dataTop = starTop;
  for (const Point& p : fitted) dataTop = std::max(dataTop, p.along);
  if (e.fit.ok) dataTop = std::max({dataTop, sm.along(0), sm.along(reach)});
  // The plug-in's own estimate may be far off the stars; it then stays off the scale
  // rather than squeezing the stars into the bottom.
  double ownTop = 0;
  for (const Point& p : plugin) ownTop = std::max(ownTop, p.along);
  const bool ownOnScale = !plugin.empty() && ownTop <= 2 * dataTop;
  if (ownOnScale) dataTop = std::max(dataTop, ownTop);
  const double vStep = niceStep(dataTop * 1.1, 8);
  const double ymax = std::ceil(dataTop * 1.1 / vStep) * vStep;

  auto X = [&](double r) { return left + (W - left - right) * r / reach; };
  auto Y = [&](double v) { return H - bottom - (H - top - bottom) * v / ymax; };

  // Axes, ticks, labels.
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_line_width(cr, 1);
  cairo_move_to(cr, left, top);
  cairo_line_to(cr, left, H - bottom);
  cairo_line_to(cr, W - right, H - bottom);
  cairo_stroke(cr);
  char label[200];
  const double rStep = niceStep(reach, 8);
  for (double r = 0; r <= reach + 1e-9; r += rStep) {
    cairo_move_to(cr, X(r), H - bottom);
    cairo_line_to(cr, X(r), H - bottom + 5);
    cairo_stroke(cr);
    std::snprintf(label, sizeof label, "%.0f", r);
    text(cr, X(r) - 10, H - bottom + 20, label, 11);
  }
  for (double v = 0; v <= ymax + 1e-9; v += vStep) {
    cairo_set_source_rgb(cr, 0.9, 0.9, 0.9);
    cairo_move_to(cr, left + 1, Y(v));
    cairo_line_to(cr, W - right, Y(v));
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, left - 5, Y(v));
    cairo_line_to(cr, left, Y(v));
    cairo_stroke(cr);
    std::snprintf(label, sizeof label, vStep < 1 ? "%.1f" : "%.0f", v);
    text(cr, left - 35, Y(v) + 4, label, 11);
  }
  std::snprintf(label, sizeof label, "distance from the optical centre %s%.0f, %.0f (pixels)",
                e.fit.ok ? "" : "(image centre) ", cx, cy);
  text(cr, W / 2 - 170, H - 15, label);
  cairo_save(cr);
  cairo_move_to(cr, 22, (H + top - bottom) / 2 + 70);
  cairo_rotate(cr, -M_PI / 2);
  cairo_set_font_size(cr, 13);
  cairo_show_text(cr, "width, sigma (pixels)");
  cairo_restore(cr);

  const double red[3] = {0.85, 0.1, 0.1}, blue[3] = {0.1, 0.2, 0.85};
  const double darkGrey[3] = {0.45, 0.45, 0.45}, lightGrey[3] = {0.7, 0.7, 0.7};
  auto colour = [&](const double* c) { cairo_set_source_rgb(cr, c[0], c[1], c[2]); };
  auto dot = [&](double x, double y) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x, y, 2, 0, 2 * M_PI);
  };
  auto ring = [&](double x, double y) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x, y, 3.5, 0, 2 * M_PI);
  };
  auto dots = [&](const std::vector<Point>& points, bool along, const double* c) {
    colour(c);
    for (const Point& p : points) {
      const double v = along ? p.along : p.across;
      if (v <= ymax) dot(X(p.r), Y(v));
    }
    cairo_fill(cr);
  };
  // The engine's widths: dots, one per tile crossed on the way to each corner.
  if (ownOnScale) {
    dots(plugin, true, darkGrey);
    dots(plugin, false, lightGrey);
  }
  dots(fitted, true, red);
  dots(fitted, false, blue);
  // The stars' PSF as the fit describes it, before the engine is matched to it.
  if (e.fit.ok) {
    cairo_set_line_width(cr, 1.5);
    const double dash[] = {6, 4};
    cairo_set_dash(cr, dash, 2, 0);
    for (const double* c : {red, blue}) {
      colour(c);
      for (int k = 0; k <= 100; ++k) {
        const double r = reach * k / 100, v = c == red ? sm.along(r) : sm.minor;
        if (k == 0) cairo_move_to(cr, X(r), Y(std::min(v, ymax)));
        else cairo_line_to(cr, X(r), Y(std::min(v, ymax)));
      }
      cairo_stroke(cr);
    }
    cairo_set_dash(cr, nullptr, 0, 0);
  }
  // The stars: open circles.
  cairo_set_line_width(cr, 1.2);
  for (const double* c : {red, blue}) {
    colour(c);
    for (const Point& p : stars) ring(X(p.r), Y(std::min(c == red ? p.along : p.across, ymax)));
    cairo_stroke(cr);
  }

  // Title and legend above the plot.
  cairo_set_source_rgb(cr, 0, 0, 0);
  std::snprintf(label, sizeof label, "PSF widths against distance from the optical centre: %d usable stars%s",
                static_cast<int>(stars.size()), tracking ? " (tracking model: along = the rows)" : "");
  text(cr, left, 20, label, 14);
  const char* alongAcross = tracking ? "along the rows / across" : "along the line from the centre / across it";
  struct Entry {
    int kind;  // 0 ring, 1 dots, 2 dashed line
    const double* c1;
    const double* c2;
    std::string what;
  };
  std::vector<Entry> entries = {{0, red, blue, std::string("stars, measured: ") + alongAcross}};
  if (e.fit.ok) {
    entries.push_back({2, red, blue, "the stars' PSF as fitted (the smooth model)"});
    entries.push_back({1, red, blue, "the PSF the engine applies for the fitted fields (one dot per tile)"});
    if (!e.trusted()) entries.push_back({-1, nullptr, nullptr, "the fit fails a check, and a run refuses it: " + e.failed[0]});
  } else {
    entries.push_back({-1, nullptr, nullptr, "no fit: " + (e.failed.empty() ? std::string() : e.failed[0])});
  }
  if (ownOnScale) {
    entries.push_back({1, darkGrey, lightGrey, "the PSF the engine applies for the plug-in's own estimate"});
  } else if (!plugin.empty()) {
    std::snprintf(label, sizeof label, "the plug-in's own estimate: off the scale (its widths reach %.1f px)", ownTop);
    entries.push_back({-1, nullptr, nullptr, label});
  } else {
    entries.push_back({-1, nullptr, nullptr, "the plug-in's own estimate: radii that cannot be drawn"});
  }
  double ly = 42;
  for (const Entry& en : entries) {
    const double x = left + 6;
    if (en.kind >= 0)
      for (int k = 0; k < 2; ++k) {
        colour(k ? en.c2 : en.c1);
        const double mx = x + 12 + 26 * k;
        if (en.kind == 0) {
          cairo_set_line_width(cr, 1.2);
          ring(mx, ly - 4);
          cairo_stroke(cr);
        } else if (en.kind == 1) {
          for (int d = -1; d <= 1; ++d) dot(mx + 5 * d, ly - 4);
          cairo_fill(cr);
        } else {
          cairo_set_line_width(cr, 1.5);
          cairo_move_to(cr, mx - 10, ly - 4);
          cairo_line_to(cr, mx + 10, ly - 4);
          cairo_stroke(cr);
        }
      }
    cairo_set_source_rgb(cr, 0, 0, 0);
    text(cr, x + (en.kind >= 0 ? 60 : 0), ly, en.what, 12);
    ly += 17;
  }
  std::snprintf(label, sizeof label, "red: %s", tracking ? "along the rows" : "along the line from the centre");
  text(cr, W - 250, 42, label, 12);
  text(cr, W - 250, 59, "blue: across it", 12);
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
