// The Ok command: noise level, preparation and the Richardson-Lucy iterations, shown
// in the result window as they go.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/host.h"
#include "base/plugin_state.h"
#include "deconv/deconv.h"
#include "deconv/deconv_internal.h"
#include "image/fast_path.h"
#include "image/filters.h"
#include "image/filters_fast.h"
#include "image/pixel_chunks.h"
#include "image/plane.h"
#include "psf/psf.h"
#include "resources/resource_ids.h"

namespace {

constexpr std::int32_t NOISE_STEP = 30;
constexpr std::int32_t NOISE_FIRST = 15;
constexpr std::int32_t NOISE_WINDOW_RADIUS = 2;
constexpr float NOISE_WINDOW_PIXELS = 25.0f;
constexpr double BACKGROUND_NOISE_FACTOR = 5.0;

constexpr const char* OUT_OF_MEMORY = "Not enough memory to run the deconvolution.";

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

void showInResultWindow(const char* title) {
  callHost(HOST_SET_TITLE, plugin.resultWindow, reinterpret_cast<HostWord>(title), 0);
  callHost(HOST_REFRESH, plugin.resultWindow, 1, 1);
}

// The final title, with the host's title cut where needed so that the count always
// shows whole.
void formatFinalTitle(char (&text)[100], std::int32_t iterations) {
  const char* hostTitle = plugin.hostTitle ? plugin.hostTitle : "";
  const int suffixLength = std::snprintf(nullptr, 0, RESULT_TITLE_SUFFIX_FORMAT, iterations);
  const std::size_t room = sizeof text - 1 - static_cast<std::size_t>(suffixLength);
  char shortened[sizeof text];
  std::size_t length = std::strlen(hostTitle);
  if (length > room) length = room;
  std::memcpy(shortened, hostTitle, length);
  shortened[length] = '\0';
  // The title was cut to fit above; the compiler cannot see that through the count.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
  std::snprintf(text, sizeof text, "%s" RESULT_TITLE_SUFFIX_FORMAT, shortened, iterations);
#pragma GCC diagnostic pop
}

// --- The passes between the blurs, fused -------------------------------------------
//
// The plain run makes one whole-plane pass per operation. Each pixel of these passes
// depends only on the same pixel of the planes, so the fast path takes every operation
// of a pixel in one visit, in the same order, each result rounded to float as before: the
// same bits from a fraction of the memory traffic, spread over the thread pool.

// The preparation: the raised background, the image split around it, both lifted by 1,
// and the first estimate.
void prepareFused(float sigma) {
  float* background = plugin.background;
  float* observed = plugin.observed;
  float* negative = plugin.negative;
  float* estimate = plugin.estimate;
  forEachChunk(planePixelCount(), [=](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      const float raised = static_cast<float>(BACKGROUND_NOISE_FACTOR * sigma + background[i]);
      background[i] = raised;
      float above = observed[i] - raised;
      float below = 0.0f;
      if (above < 0.0f) {
        below = -above;
        above = 0.0f;
      }
      above = above + 1.0f;
      observed[i] = above;
      negative[i] = below + 1.0f;
      estimate[i] = above;
    }
  });
}

// The estimate shown at the image's scale: the pending product of the last iteration
// first, when there is one, then the shift for display and, unless the run ends here,
// the shift back.
void showEstimateFused(bool multiply, bool shiftBack) {
  float* estimate = plugin.estimate;
  const float* blurred = plugin.blurred;
  const float* background = plugin.background;
  const float* negative = plugin.negative;
  float* shown = plugin.resultPixels;
  forEachChunk(planePixelCount(), [=](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      float e = estimate[i];
      if (multiply) e = e * blurred[i];
      e = e + background[i];
      e = e - negative[i];
      shown[i] = e;
      if (shiftBack) {
        e = e - background[i];
        e = e + negative[i];
      }
      estimate[i] = e;
    }
  });
}

void stopForMemory(HWND dialog) {
  releaseRunPlanes();
  reportFailure(dialog, OUT_OF_MEMORY);
}

}  // namespace

void reportFailure(HWND dialog, const char* text) {
  MessageBoxA(dialog, text, "Deconvolution", MB_OK | MB_ICONERROR);
}

float estimateNoise(const float* observed) {
  float sigma;
  return measureNoise(observed, sigma) ? sigma : 0.0f;
}

void runDeconvolution(HWND dialog) {
  char text[100];
  const PsfParams params = readPsfParams(dialog);
  // Read unsigned, used signed: counts of 2^31 and more run nothing.
  const auto iterations = static_cast<std::int32_t>(GetDlgItemInt(dialog, IDC_ITERATIONS, nullptr, FALSE));

  float sigma;
  if (!measureNoise(plugin.observed, sigma)) return stopForMemory(dialog);

  // The fast path fuses the element-wise passes and lets the first blur read the
  // estimate itself (its input was only ever a copy); the plain path is the literal
  // sequence of whole-plane operations.
  const bool fused = computePath() == ComputePath::Fast;
  float* background = plugin.background;
  float* observed = plugin.observed;
  float* negative = plugin.negative;
  if (fused) {
    prepareFused(sigma);
  } else {
    const std::int64_t pixels = planePixelCount();
    for (std::int64_t i = 0; i < pixels; ++i) {
      background[i] = static_cast<float>(BACKGROUND_NOISE_FACTOR * sigma + background[i]);
    }
    subPlane(observed, background);
    for (std::int64_t i = 0; i < pixels; ++i) {
      if (observed[i] < 0.0f) {
        negative[i] = -observed[i];
        observed[i] = 0.0f;
      } else {
        negative[i] = 0.0f;
      }
      observed[i] = observed[i] + 1.0f;
      negative[i] = negative[i] + 1.0f;
    }
    copyPlane(observed, plugin.estimate);
  }

  // Fused, the product that ends an iteration waits for the next visit of the estimate.
  bool productPending = false;
  for (std::int32_t i = 0; i < iterations; ++i) {
    // Shifted to the image's scale for display and back; the estimate goes on from
    // what the passes leave, rounding included.
    if (fused) {
      showEstimateFused(productPending, true);
      productPending = false;
    } else {
      addPlane(plugin.estimate, background);
      subPlane(plugin.estimate, negative);
      copyPlane(plugin.estimate, plugin.resultPixels);
      subPlane(plugin.estimate, background);
      addPlane(plugin.estimate, negative);
    }

    std::snprintf(text, sizeof text, PROGRESS_TITLE_FORMAT, i, iterations);
    showInResultWindow(text);

    if (fused) {
      if (!blurWithPsf(plugin.estimate, plugin.blurred, params)) return stopForMemory(dialog);
      quotientPlanes(observed, plugin.blurred, plugin.work);
    } else {
      copyPlane(plugin.estimate, plugin.blurInput);
      copyPlane(observed, plugin.work);
      if (!blurWithPsf(plugin.blurInput, plugin.blurred, params)) return stopForMemory(dialog);
      divPlane(plugin.work, plugin.blurred);
    }
    if (!blurWithPsf(plugin.work, plugin.blurred, params)) return stopForMemory(dialog);
    if (fused)
      productPending = true;
    else
      mulPlane(plugin.estimate, plugin.blurred);
  }

  if (fused) {
    showEstimateFused(productPending, false);
  } else {
    addPlane(plugin.estimate, background);
    subPlane(plugin.estimate, negative);
    copyPlane(plugin.estimate, plugin.resultPixels);
  }
  formatFinalTitle(text, iterations > 0 ? iterations : 0);
  showInResultWindow(text);

  releaseRunPlanes();
}
