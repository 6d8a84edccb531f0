// What the report's pictures share: a cairo canvas saved as PNG, text, tick steps, and
// an image region turned grey through a stretch.
#pragma once

#include <cairo.h>

#include <string>

#include "tool/output/stretch.h"

namespace cli {

struct Surface {
  cairo_surface_t* s;
  cairo_t* cr;
  Surface(int w, int h);
  ~Surface();
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  bool save(const std::string& path, std::string& error);
};

void text(cairo_t* cr, double x, double y, const std::string& t, double size = 13);

// A tick step of 1, 2 or 5 times a power of ten that gives about `ticks` ticks.
double niceStep(double range, int ticks);

// The w x h region at (x0, y0) of a plane `width` pixels wide, grey through the stretch's
// first plane; non-finite pixels black. The caller destroys the surface.
cairo_surface_t* stretchedRegion(const float* plane, int width, int x0, int y0, int w, int h, const Stretch& stretch);

}  // namespace cli
