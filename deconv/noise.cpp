// The noise level: the median of the 5 x 5 standard deviations on a 30-pixel grid.
#include "deconv/noise.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "base/plugin_state.h"
#include "image/plane.h"
#include "image/sort.h"

namespace {

constexpr std::int32_t NOISE_STEP = 30;
constexpr std::int32_t NOISE_FIRST = 15;
constexpr std::int32_t NOISE_WINDOW_RADIUS = 2;
constexpr float NOISE_WINDOW_PIXELS = 25.0f;

// Sample points per axis: 15, 45, 75, ... below size.
std::int32_t noisePointsAlong(std::int32_t size) {
  return size > NOISE_FIRST ? (size - NOISE_FIRST - 1) / NOISE_STEP + 1 : 0;
}

// Population standard deviation of the 5 x 5 window centred on (x, y).
float windowDeviation(const float* plane, std::int32_t x, std::int32_t y) {
  float sum = 0.0f;
  for (std::int32_t xx = x - NOISE_WINDOW_RADIUS; xx <= x + NOISE_WINDOW_RADIUS; ++xx) {
    for (std::int32_t yy = y - NOISE_WINDOW_RADIUS; yy <= y + NOISE_WINDOW_RADIUS; ++yy) {
      sum = static_cast<float>(static_cast<double>(sum) + getPixel(plane, xx, yy));
    }
  }
  // The mean is a pixel value kept between the two passes, so it is stored as one: on
  // whole-number frames a mean held in double moves sigma, and through the background
  // every pixel of the result, in the last bits.
  const float mean = static_cast<float>(static_cast<double>(sum) / NOISE_WINDOW_PIXELS);
  float squares = 0.0f;
  for (std::int32_t xx = x - NOISE_WINDOW_RADIUS; xx <= x + NOISE_WINDOW_RADIUS; ++xx) {
    for (std::int32_t yy = y - NOISE_WINDOW_RADIUS; yy <= y + NOISE_WINDOW_RADIUS; ++yy) {
      const double deviation = static_cast<double>(getPixel(plane, xx, yy)) - static_cast<double>(mean);
      squares = static_cast<float>(squares + deviation * deviation);
    }
  }
  return static_cast<float>(std::sqrt(static_cast<double>(squares) / NOISE_WINDOW_PIXELS));
}

}  // namespace

// The median window deviation, or false when the samples cannot be allocated. An image
// too small for a single sample point has no measurable noise: sigma is 0 then, which
// leaves the background as the erosion found it.
bool measureNoise(const float* observed, float& sigma) {
  const std::int32_t columns = noisePointsAlong(plugin.width);
  const std::int32_t rows = noisePointsAlong(plugin.height);
  const std::int64_t count = static_cast<std::int64_t>(columns) * rows;
  sigma = 0.0f;
  if (count == 0) return true;

  auto* samples = static_cast<float*>(std::malloc(static_cast<std::size_t>(count) * sizeof(float)));
  if (!samples) return false;
  std::int64_t n = 0;
  for (std::int32_t column = 0; column < columns; ++column) {
    for (std::int32_t row = 0; row < rows; ++row) {
      samples[n++] = windowDeviation(observed, NOISE_FIRST + column * NOISE_STEP, NOISE_FIRST + row * NOISE_STEP);
    }
  }
  sortFloats(samples, 0, static_cast<std::int32_t>(count - 1));
  sigma = samples[count / 2];
  std::free(samples);
  return true;
}

float estimateNoise(const float* observed) {
  float sigma;
  return measureNoise(observed, sigma) ? sigma : 0.0f;
}
