/*
 * Finds the black point, white point and midtones for each plane and applies them to single
 * pixels. autoStretch and peakStretch only choose the numbers; stretchedLevel scales a value by
 * them and sends it through midtonesTransfer. autoStretch uses that same curve backwards to find
 * its midtones.
 */
#include "tool/output/stretch.h"

#include <algorithm>
#include <cmath>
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

// Reorders values and needs at least one. For an even count it takes the upper of the middle two:
// 1, 2, 3, 4 gives 3.
float medianOf(std::vector<float>& values) {
  const auto middle = values.begin() + static_cast<long>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace

double midtonesTransfer(double m, double x) {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  return (m - 1) * x / ((2 * m - 1) * x - m);
}

unsigned char stretchedLevel(const Stretch& stretch, int p, float value) {
  const double range = stretch.white[p] - stretch.black[p];
  const double level = std::isfinite(value) && range > 0 ? (value - stretch.black[p]) / range : 0.0;
  return static_cast<unsigned char>(std::lround(midtonesTransfer(stretch.midtones[p], level) * 255.0));
}

Stretch autoStretch(const Image& image) {
  Stretch s;
  for (int p = 0; p < image.planes && p < 3; ++p) {
    std::vector<float> values = finiteValues(image.plane(p), image.planeSize());
    if (values.empty()) continue;
    const float top = *std::max_element(values.begin(), values.end());
    const float bottom = *std::min_element(values.begin(), values.end());
    const float median = medianOf(values);
    // Overwrites the values with their deviations, so top, bottom and median have to be taken
    // before.
    for (float& v : values) v = std::fabs(v - median);
    const float mad = medianOf(values) * 1.4826f;
    const float black = std::max(bottom, median - 2.8f * mad);
    s.black[p] = black;
    // A constant plane would have no range; white one above black keeps the division below
    // defined.
    s.white[p] = top > black ? top : black + 1;
    const double level = (median - black) / static_cast<double>(s.white[p] - black);
    // Swapping target and level solves for the balance: a median at 0.01 gives about 0.029, and
    // that balance sends 0.01 to 0.25.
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
    // A pixel at 2% of the peak is shown at half brightness.
    s.midtones[p] = 0.02f;
  }
  return s;
}

}  // namespace cli
