/*
 * Chooses black, white and midtones levels for each plane and applies them when writing an 8-bit
 * PNG. autoStretch derives the levels from the median and spread of the pixels, peakStretch from
 * the maximum alone; both leave non-finite pixels out. writePng scales each pixel between black
 * and white and bends it with midtonesTransfer, the same curve autoStretch uses to find its
 * midtones.
 */
#include "cli/preview.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace cli {

namespace {

std::vector<float> finiteValues(const float* plane, std::size_t count) {
  std::vector<float> values;
  values.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    if (std::isfinite(plane[i])) values.push_back(plane[i]);
  return values;
}

// Reorders values and must not get an empty vector. For an even count it returns the upper of the
// two middle values: 1, 2, 3, 4 gives 3.
float medianOf(std::vector<float>& values) {
  const auto middle = values.begin() + static_cast<long>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace

// Maps 0 to 0, m to 0.5 and 1 to 1; m = 0.5 changes nothing, and a smaller m brightens. The early
// returns also clip x, which keeps the output within 0 to 1 for m between 0 and 1.
double midtonesTransfer(double m, double x) {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  return (m - 1) * x / ((2 * m - 1) * x - m);
}

Stretch autoStretch(const Image& image) {
  Stretch s;
  for (int p = 0; p < image.planes && p < 3; ++p) {
    std::vector<float> values = finiteValues(image.plane(p), image.planeSize());
    // A plane without finite pixels keeps the defaults of Stretch.
    if (values.empty()) continue;
    const float top = *std::max_element(values.begin(), values.end());
    const float bottom = *std::min_element(values.begin(), values.end());
    const float median = medianOf(values);
    // Overwrites the pixels with their deviations, so top, bottom and median have to be taken
    // first.
    for (float& v : values) v = std::fabs(v - median);
    // The factor 1.4826 turns a median absolute deviation into the sigma of normally distributed
    // noise.
    const float mad = medianOf(values) * 1.4826f;
    // With median 100, deviation 2 and minimum 90, black is 100 - 2.8 * 2.965 = 91.7; it never
    // falls below the minimum.
    const float black = std::max(bottom, median - 2.8f * mad);
    s.black[p] = black;
    // A constant plane has top equal to black; the 1 avoids a division by zero.
    s.white[p] = top > black ? top : black + 1;
    const double level = (median - black) / static_cast<double>(s.white[p] - black);
    // The curve is its own solver: the midtones value that shows level at 0.25 is
    // midtonesTransfer(0.25, level). A level of 0.2 gives 0.429, and that curve maps 0.2 back to
    // 0.25.
    s.midtones[p] = static_cast<float>(level > 0 ? midtonesTransfer(0.25, level) : 0.5);
  }
  return s;
}

Stretch peakStretch(const Image& image) {
  Stretch s;
  for (int p = 0; p < image.planes && p < 3; ++p) {
    float top = 0;
    const float* plane = image.plane(p);
    for (std::size_t i = 0; i < image.planeSize(); ++i)
      if (std::isfinite(plane[i])) top = std::max(top, plane[i]);
    s.black[p] = 0;
    s.white[p] = top > 0 ? top : 1;
    // A pixel at 2% of the peak is shown at half brightness, which brings out faint wings.
    s.midtones[p] = 0.02f;
  }
  return s;
}

bool writePng(const std::string& path, const Image& image, const Stretch& stretch, bool bottomUp,
              std::string& error) {
  const int channels = image.planes == 3 ? 3 : 1;
  const std::size_t width = static_cast<std::size_t>(image.width);
  const std::size_t height = static_cast<std::size_t>(image.height);
  std::vector<unsigned char> bytes(width * height * channels);
  for (int c = 0; c < channels; ++c) {
    const float* plane = image.plane(c);
    const double range = stretch.white[c] - stretch.black[c];
    for (std::size_t y = 0; y < height; ++y)
      for (std::size_t x = 0; x < width; ++x) {
        const float v = plane[x + y * width];
        double level = std::isfinite(v) && range > 0 ? (v - stretch.black[c]) / range : 0.0;
        level = midtonesTransfer(stretch.midtones[c], level);
        const std::size_t row = bottomUp ? height - 1 - y : y;
        // Samples are interleaved, so channel c of a pixel sits c bytes after its first one.
        bytes[(x + row * width) * channels + c] =
            static_cast<unsigned char>(std::lround(level * 255.0));
      }
  }

  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  FILE* out = fdopen(fd, "wb");
  if (!out) {
    error = std::strerror(errno);
    close(fd);
    return false;
  }
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(width);
  png.height = static_cast<png_uint_32>(height);
  png.format = channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
  const bool written = png_image_write_to_stdio(&png, out, 0, bytes.data(), 0, nullptr) != 0;
  if (!written) error = png.message;
  png_image_free(&png);
  const bool closed = std::fclose(out) == 0;
  if (written && !closed) error = std::strerror(errno);
  return written && closed;
}

}  // namespace cli
