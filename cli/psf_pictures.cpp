/*
 * Draws two PNG pictures of one plane's PSF estimate with cairo: the image with its stars marked,
 * and a plot of the stars' widths against distance from the optical centre. writePsfPictures is
 * the way in and checks that the plane has an estimate, which both drawing functions then
 * dereference without asking. Each draws on a Surface of its own and saves it at the end. An
 * estimate may be there while its fit did not succeed (fit.ok is false); the stars are then still
 * drawn, but nothing is computed from the fitted fields.
 */
#include "cli/psf_pictures.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cli/preview.h"
#include "cli/psf_choice.h"

namespace cli {

namespace {

// Owns both cairo handles and releases them when it goes out of scope. s must stay declared before
// cr, because members are initialised in that order and cr is created from s. It must not be
// copied: two destructors would release the same handles.
struct Surface {
  cairo_surface_t* s;
  cairo_t* cr;
  Surface(int w, int h)
      : s(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h)), cr(cairo_create(s)) {}
  ~Surface() {
    cairo_destroy(cr);
    cairo_surface_destroy(s);
  }
  bool save(const std::string& path, std::string& error) {
    cairo_surface_flush(s);
    if (cairo_surface_write_to_png(s, path.c_str()) != CAIRO_STATUS_SUCCESS) {
      error = "cannot write the picture";
      return false;
    }
    return true;
  }
};

// (x, y) is the left end of the text's baseline, not its upper corner.
void text(cairo_t* cr, double x, double y, const std::string& t, double size = 13) {
  cairo_set_font_size(cr, size);
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, t.c_str());
}

// An ellipse of the covariance, `sigmas` standard deviations across, at (x, y).
void ellipse(cairo_t* cr, double x, double y, const psffit::Covariance& c, double sigmas) {
  const psffit::Widths w = psffit::principalWidths(c);
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_rotate(cr, w.angle);
  // A unit circle is stretched into the ellipse. The floor of 0.05 pixels keeps either scale from
  // being 0, which cairo rejects as an invalid matrix, after which the context draws nothing more.
  cairo_scale(cr, std::max(w.major, 0.05) * sigmas, std::max(w.minor, 0.05) * sigmas);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  // The path survives the restore, so the caller's stroke runs with the untransformed pen and the
  // line is equally thick all round.
  cairo_restore(cr);
}

bool drawStars(const std::string& path, const Image& image, const PlaneOutcome& plane, std::string& error) {
  const psffit::PsfEstimate& e = *plane.fit;
  // Big images are drawn smaller, small ones larger, so that the marks stay readable.
  const double zoom = std::clamp(1000.0 / std::max(image.width, image.height), 0.25, 4.0);
  // An image of 4000 x 3000 gets zoom 0.25 and a picture of 1000 x 750; one of 100 x 100 would
  // want 10, is held at 4 and becomes 400 x 400. The legend's strip is added below.
  const int w = static_cast<int>(image.width * zoom), h = static_cast<int>(image.height * zoom);
  const int legend = 60;
  Surface out(w, h + legend);
  cairo_t* cr = out.cr;

  // The image, stretched as the previews are, first plane only.
  Image grey;
  grey.width = image.width;
  grey.height = image.height;
  grey.planes = 1;
  grey.pixels.assign(image.plane(0), image.plane(0) + image.planeSize());
  const Stretch stretch = autoStretch(grey);
  cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, image.width, image.height);
  unsigned char* data = cairo_image_surface_get_data(picture);
  // cairo may pad its rows, so a row is found by the stride in bytes and not by the width.
  const int stride = cairo_image_surface_get_stride(picture);
  cairo_surface_flush(picture);
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const float v = grey.pixels[static_cast<std::size_t>(y) * image.width + x];
      // Blanks (NaN) and infinities are given the black point, since they can be neither scaled
      // nor rounded.
      double t = std::isfinite(v) ? (v - stretch.black[0]) / (stretch.white[0] - stretch.black[0]) : 0;
      t = midtonesTransfer(stretch.midtones[0], std::clamp(t, 0.0, 1.0));
      const auto g = static_cast<std::uint32_t>(std::lround(255 * t));
      // An RGB24 pixel is one 32-bit word with red, green and blue in its lower three bytes; equal
      // values make grey.
      reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(y) * stride)[x] = g << 16 | g << 8 | g;
    }
  cairo_surface_mark_dirty(picture);
  // FITS rows run upwards: row 0 at the bottom, as the previews and FITS viewers show it.
  cairo_save(cr);
  // The flip stays in force for the stars and ellipses too, so that they land on the pixels they
  // belong to.
  if (image.format == FileFormat::Fits) {
    cairo_translate(cr, 0, h);
    cairo_scale(cr, 1, -1);
  }
  cairo_save(cr);
  cairo_scale(cr, zoom, zoom);
  cairo_set_source_surface(cr, picture, 0, 0);
  // Enlarged pixels stay square blocks instead of being blurred into each other.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(picture);

  // Image coordinates are pixel centres.
  auto px = [&](double x) { return (x + 0.5) * zoom; };
  cairo_set_line_width(cr, 1.5);
  for (const psffit::Star& s : e.search.stars) {
    if (s.used()) {
      cairo_set_source_rgb(cr, 0.2, 0.9, 0.2);
      // The mark's size is in pixels of the picture and does not shrink with the image: radius 7
      // at zoom 0.25 and at 1, 28 at zoom 4.
      cairo_arc(cr, px(s.x), px(s.y), 7 * std::max(zoom, 1.0), 0, 2 * M_PI);
    } else {
      cairo_set_source_rgb(cr, 0.95, 0.25, 0.2);
      const double r = 4 * std::max(zoom, 1.0);
      cairo_move_to(cr, px(s.x) - r, px(s.y) - r);
      cairo_line_to(cr, px(s.x) + r, px(s.y) + r);
      cairo_move_to(cr, px(s.x) - r, px(s.y) + r);
      cairo_line_to(cr, px(s.x) + r, px(s.y) - r);
    }
    cairo_stroke(cr);
  }

  // The engine's PSF for the fitted fields on a 6 x 6 grid, five sigmas across, scaled
  // up so that its shape shows.
  const double magnify = 3 * std::max(zoom, 1.0);
  if (e.fit.ok) {
    psffit::EnginePsf engine(image.width, image.height, e.model);
    std::vector<double> xs, ys;
    for (int gy = 0; gy < 6; ++gy)
      for (int gx = 0; gx < 6; ++gx) {
        // The middle of each of six equal cells: for a width of 1200 they are 100, 300 and so on
        // up to 1100.
        xs.push_back((gx + 0.5) * image.width / 6);
        ys.push_back((gy + 0.5) * image.height / 6);
      }
    const std::vector<psffit::Covariance> c = engine.covariances(e.fit.fields, xs, ys);
    cairo_set_source_rgb(cr, 1.0, 0.65, 0.1);
    for (std::size_t n = 0; n < c.size(); ++n) {
      // 2.5 sigmas is the radius, hence five across. magnify already holds the zoom for enlarged
      // images: at zoom 4 it is 12, three times the picture's own scale.
      ellipse(cr, px(xs[n]), px(ys[n]), c[n], 2.5 * magnify);
      cairo_stroke(cr);
    }
    cairo_set_source_rgb(cr, 0.3, 0.7, 1.0);
    const double cx = px(static_cast<double>(e.fit.fields.centerX)), cy = px(static_cast<double>(e.fit.fields.centerY));
    cairo_move_to(cr, cx - 10, cy);
    cairo_line_to(cr, cx + 10, cy);
    cairo_move_to(cr, cx, cy - 10);
    cairo_line_to(cr, cx, cy + 10);
    cairo_stroke(cr);
  }

  // Ends the flip before the legend, whose text would otherwise come out mirrored.
  cairo_restore(cr);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  cairo_rectangle(cr, 0, h, w, legend);
  cairo_fill(cr);
  char line[256];
  std::snprintf(line, sizeof line, "stars used: %d (green circles)   rejected: %zu (red crosses)", e.fit.starsUsed,
                e.search.stars.size() - static_cast<std::size_t>(e.fit.starsUsed));
  cairo_set_source_rgb(cr, 1, 1, 1);
  text(cr, 8, h + 22, line);
  if (e.fit.ok)
    std::snprintf(line, sizeof line,
                  "orange: the engine's PSF for the fit, 5 sigma across, x%.0f; blue cross: optical centre; misfit %.1f %%",
                  magnify / std::max(zoom, 1.0), 100 * e.fit.residual);
  else
    std::snprintf(line, sizeof line, "no fit: %s", e.failed.empty() ? "" : e.failed[0].c_str());
  text(cr, 8, h + 44, line);
  return out.save(path, error);
}

bool drawWidths(const std::string& path, const Image& image, const PlaneOutcome& plane, std::string& error) {
  const psffit::PsfEstimate& e = *plane.fit;
  const int W = 900, H = 560, left = 70, right = 20, top = 40, bottom = 60;
  Surface out(W, H);
  cairo_t* cr = out.cr;
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);

  const psffit::FieldValues own = fieldValues({}, plane.estimate);
  const psffit::FieldValues fit = e.fit.fields;
  // Without a fit the image's middle serves as the centre, so that the stars can still be placed
  // by distance.
  const double cx = e.fit.ok ? static_cast<double>(fit.centerX) : image.width / 2.0;
  const double cy = e.fit.ok ? static_cast<double>(fit.centerY) : image.height / 2.0;
  // The distance to the farthest corner, so that the axis covers the whole image: for 1000 x 800
  // with the centre at (400, 300) it is hypot(600, 500), about 781.
  const double reach = std::max({std::hypot(cx, cy), std::hypot(image.width - cx, cy), std::hypot(cx, image.height - cy),
                                 std::hypot(image.width - cx, image.height - cy)});

  // The points: each used star's widths along and across the line from the fitted centre.
  struct Point {
    double r, along, across;
  };
  std::vector<Point> stars;
  // Starting from 1 keeps the vertical axis from having no height when no star was used.
  double top_ = 1;
  for (const psffit::Star& s : e.search.stars) {
    if (!s.used()) continue;
    const double dx = s.x - cx, dy = s.y - cy, r = std::hypot(dx, dy);
    // A star exactly at the centre has no direction from it; the x axis is taken, which avoids
    // dividing by 0. (-uy, ux) below is the same direction turned by a right angle.
    const double ux = r > 0 ? dx / r : 1, uy = r > 0 ? dy / r : 0;
    stars.push_back({r, psffit::widthAlong(s.moments, ux, uy), psffit::widthAlong(s.moments, -uy, ux)});
    top_ = std::max(top_, stars.back().along);
  }
  // The engine's widths at points along the diagonals from the centre, for both sets of
  // fields.
  auto curve = [&](const psffit::FieldValues& f, std::vector<Point>& points) {
    psffit::EnginePsf engine(image.width, image.height, e.model);
    std::vector<double> xs, ys, rs;
    for (int corner = 0; corner < 4; ++corner) {
      // The two bits of corner choose right or left and last or first row, so 0 to 3 visit all
      // four corners. Each line has 41 points, from the centre (k = 0) to the corner (k = 40).
      const double tx = corner & 1 ? image.width - 1 : 0, ty = corner & 2 ? image.height - 1 : 0;
      for (int k = 0; k <= 40; ++k) {
        xs.push_back(cx + (tx - cx) * k / 40);
        ys.push_back(cy + (ty - cy) * k / 40);
      }
    }
    const std::vector<psffit::Covariance> c = engine.covariances(f, xs, ys);
    for (std::size_t n = 0; n < c.size(); ++n) {
      const double dx = xs[n] - cx, dy = ys[n] - cy, r = std::hypot(dx, dy);
      const double ux = r > 0 ? dx / r : 1, uy = r > 0 ? dy / r : 0;
      points.push_back({r, psffit::widthAlong(c[n], ux, uy), psffit::widthAlong(c[n], -uy, ux)});
    }
  };
  std::vector<Point> fitted, plugin;
  if (e.fit.ok) curve(fit, fitted);
  // The plug-in's estimate can hold values that are no numbers or are very large; its curve is
  // then left out, and the caption says so.
  const bool ownDrawable = std::isfinite(own.minorRadius) && std::isfinite(own.majorCenter) &&
                           std::isfinite(own.majorCorner) && own.majorCorner < 50 && own.majorCenter < 50;
  if (ownDrawable) curve(own, plugin);
  // The curves may raise the axis, but a single point can at most triple it, which limits how far
  // one outlying width squeezes the stars' points together.
  for (const auto* set : {&fitted, &plugin})
    for (const Point& p : *set) top_ = std::max(top_, std::min(p.along, 3 * top_));
  // 15 % of headroom, rounded up to the next half: 2.3 becomes 2.645 and then 3.
  const double ymax = std::ceil(top_ * 1.15 * 2) / 2;

  auto X = [&](double r) { return left + (W - left - right) * r / reach; };
  auto Y = [&](double v) { return H - bottom - (H - top - bottom) * v / ymax; };

  // Axes, ticks, labels.
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_line_width(cr, 1);
  cairo_move_to(cr, left, top);
  cairo_line_to(cr, left, H - bottom);
  cairo_line_to(cr, W - right, H - bottom);
  cairo_stroke(cr);
  char label[160];
  const double rStep = std::pow(10, std::floor(std::log10(reach / 2)));
  // The step is a power of ten, doubled when that would make more than eight intervals: a reach of
  // 781 gets ticks every 100, one of 1500 every 200.
  for (double r = 0; r <= reach; r += rStep * (reach / rStep > 8 ? 2 : 1)) {
    cairo_move_to(cr, X(r), H - bottom);
    cairo_line_to(cr, X(r), H - bottom + 5);
    cairo_stroke(cr);
    std::snprintf(label, sizeof label, "%.0f", r);
    text(cr, X(r) - 10, H - bottom + 20, label, 11);
  }
  const double vStep = ymax > 5 ? 1 : 0.5;
  for (double v = 0; v <= ymax + 1e-9; v += vStep) {
    cairo_move_to(cr, left - 5, Y(v));
    cairo_line_to(cr, left, Y(v));
    cairo_stroke(cr);
    std::snprintf(label, sizeof label, "%.1f", v);
    text(cr, left - 35, Y(v) + 4, label, 11);
  }
  text(cr, W / 2 - 140, H - 15, "distance from the optical centre (pixels)");
  cairo_save(cr);
  cairo_move_to(cr, 20, H / 2 + 60);
  cairo_rotate(cr, -M_PI / 2);
  cairo_set_font_size(cr, 13);
  cairo_show_text(cr, "width, sigma (pixels)");
  cairo_restore(cr);

  auto dots = [&](const std::vector<Point>& points, bool along, double r, double g, double b, double size) {
    cairo_set_source_rgb(cr, r, g, b);
    for (const Point& p : points) {
      const double v = along ? p.along : p.across;
      // Points above the axis are dropped, not drawn into the caption over the plot.
      if (v > ymax) continue;
      cairo_arc(cr, X(p.r), Y(v), size, 0, 2 * M_PI);
      cairo_fill(cr);
    }
  };
  // The engine's widths: small dots, one per tile crossed on the way to each corner.
  dots(plugin, true, 0.6, 0.6, 0.6, 1.8);
  // The grey dots go first, so that the fit's dots and the stars' circles lie on top of them.
  dots(plugin, false, 0.75, 0.75, 0.75, 1.8);
  dots(fitted, true, 0.85, 0.1, 0.1, 1.8);
  dots(fitted, false, 0.1, 0.2, 0.85, 1.8);
  // The stars: open circles.
  cairo_set_line_width(cr, 1.2);
  for (const Point& p : stars) {
    cairo_set_source_rgb(cr, 0.85, 0.1, 0.1);
    cairo_arc(cr, X(p.r), Y(p.along), 3.5, 0, 2 * M_PI);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.1, 0.2, 0.85);
    cairo_arc(cr, X(p.r), Y(p.across), 3.5, 0, 2 * M_PI);
    cairo_stroke(cr);
  }

  cairo_set_source_rgb(cr, 0, 0, 0);
  std::snprintf(label, sizeof label, "circles: stars (red along, blue across the line from the centre %.0f, %.0f)", cx, cy);
  text(cr, left + 10, 18, label, 12);
  std::snprintf(label, sizeof label, "dots: the engine's PSF for the fit (red, blue) and the plug-in's own estimate (grey)%s",
                ownDrawable ? "" : " - not drawable");
  text(cr, left + 10, 33, label, 12);
  return out.save(path, error);
}

}  // namespace

// The order is that of writePsfPictures' two path arguments, stars and then widths.
std::vector<std::string> pictureNames(const std::string& prefix) {
  return {prefix + "-stars.png", prefix + "-widths.png"};
}

bool writePsfPictures(const std::string& starsPath, const std::string& widthsPath, const Image& image,
                      const PlaneOutcome& plane, std::string& error) {
  if (!plane.fit) {
    error = "no PSF fit to draw";
    return false;
  }
  // If the first picture cannot be saved, the second is not attempted and error keeps the first
  // one's message. If only the second fails, the stars picture stays on disk although false is
  // returned.
  return drawStars(starsPath, image, plane, error) && drawWidths(widthsPath, image, plane, error);
}

}  // namespace cli
