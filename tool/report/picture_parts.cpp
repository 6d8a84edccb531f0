/*
 * Wraps cairo for drawing into memory and saving as PNG. A Surface owns an image and its drawing
 * context from construction to destruction; save streams the encoded picture through writePiece
 * into a descriptor that save itself opens and closes. stretchedRegion bypasses cairo's drawing
 * calls and fills pixel memory directly, which is why it brackets the loop with a flush and a
 * dirty mark.
 */
#include "tool/report/picture_parts.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "tool/output/output_files.h"

namespace cli {

// Members are initialised in the order they are declared, so s has to stay declared before cr,
// which is created from it.
Surface::Surface(int w, int h) : s(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h)), cr(cairo_create(s)) {}

Surface::~Surface() {
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

namespace {

// cairo's PNG writer hands over the bytes in pieces; the first failure is kept.
struct PngSink {
  int fd;
  int failure = 0;
};

// write may take only part of a piece, so the loop moves on by what was accepted until nothing is
// left. The errno goes into the sink because cairo's status carries no system reason.
cairo_status_t writePiece(void* closure, const unsigned char* data, unsigned int length) {
  PngSink& sink = *static_cast<PngSink*>(closure);
  while (length > 0) {
    const ssize_t n = write(sink.fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    // A write that accepts nothing counts as an I/O error; otherwise the loop could spin for ever.
    if (n <= 0) {
      sink.failure = n < 0 ? errno : EIO;
      return CAIRO_STATUS_WRITE_ERROR;
    }
    data += n;
    length -= static_cast<unsigned int>(n);
  }
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

bool Surface::save(const std::string& path, std::string& error) {
  cairo_surface_flush(s);
  // Through the output's own file, as every writer opens it: the name may be one that
  // only the commit gives the file.
  PngSink sink{createReserved(path)};
  if (sink.fd < 0) {
    error = std::string("cannot write the picture: ") + std::strerror(errno);
    return false;
  }
  const cairo_status_t status = cairo_surface_write_to_png_stream(s, writePiece, &sink);
  const int closed = close(sink.fd) == 0 ? 0 : errno;
  if (status != CAIRO_STATUS_SUCCESS || closed) {
    // The first failed write explains more than the close after it. Both are zero when cairo
    // itself failed, and the message then has no reason.
    const int why = sink.failure ? sink.failure : closed;
    error = std::string("cannot write the picture") + (why ? std::string(": ") + std::strerror(why) : "");
    return false;
  }
  return true;
}

// x and y give the start of the baseline, not the top left corner of the text.
void text(cairo_t* cr, double x, double y, const std::string& t, double size) {
  cairo_set_font_size(cr, size);
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, t.c_str());
}

// Takes the first candidate not below range / ticks. For a range of 1200 and 5 ticks raw is 240
// and power 100; 100 and 200 are too small, so the step is 500. Both arguments must be positive
// for the logarithm to be finite.
double niceStep(double range, int ticks) {
  const double raw = range / ticks;
  const double power = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0})
    if (m * power >= raw) return m * power;
  return 10 * power;
}

// The region must lie wholly inside the plane: pixels are read without a bounds check.
cairo_surface_t* stretchedRegion(const float* plane, int width, int x0, int y0, int w, int h, const Stretch& stretch) {
  cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  unsigned char* data = cairo_image_surface_get_data(picture);
  // In bytes, and possibly more than 4 * w, so rows are stepped on the byte pointer before the
  // cast to pixels.
  const int stride = cairo_image_surface_get_stride(picture);
  cairo_surface_flush(picture);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint32_t g = stretchedLevel(stretch, 0, plane[static_cast<std::size_t>(y0 + y) * width + (x0 + x)]);
      // An RGB24 pixel is a 32-bit word with red in bits 16 to 23, green below it and blue lowest:
      // level 0x80 gives 0x808080.
      reinterpret_cast<std::uint32_t*>(data + static_cast<std::size_t>(y) * stride)[x] = g << 16 | g << 8 | g;
    }
  cairo_surface_mark_dirty(picture);
  return picture;
}

}  // namespace cli
