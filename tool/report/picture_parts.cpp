#include "tool/report/picture_parts.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace cli {

Surface::Surface(int w, int h) : s(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h)), cr(cairo_create(s)) {}

Surface::~Surface() {
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

bool Surface::save(const std::string& path, std::string& error) {
  cairo_surface_flush(s);
  if (cairo_surface_write_to_png(s, path.c_str()) != CAIRO_STATUS_SUCCESS) {
    error = "cannot write the picture";
    return false;
  }
  return true;
}

void text(cairo_t* cr, double x, double y, const std::string& t, double size) {
  cairo_set_font_size(cr, size);
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, t.c_str());
}

double niceStep(double range, int ticks) {
  const double raw = range / ticks;
  const double power = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0})
    if (m * power >= raw) return m * power;
  return 10 * power;
}

cairo_surface_t* stretchedRegion(const float* plane, int width, int x0, int y0, int w, int h, const Stretch& stretch) {
  cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  unsigned char* data = cairo_image_surface_get_data(picture);
  const int stride = cairo_image_surface_get_stride(picture);
  cairo_surface_flush(picture);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint32_t g = stretchedLevel(stretch, 0, plane[static_cast<std::size_t>(y0 + y) * width + (x0 + x)]);
      reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(y) * stride)[x] = g << 16 | g << 8 | g;
    }
  cairo_surface_mark_dirty(picture);
  return picture;
}

}  // namespace cli
