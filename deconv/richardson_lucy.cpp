// The Ok command: noise level, preparation and the Richardson-Lucy iterations, shown
// in the result window as they go.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/host.h"
#include "base/plugin_state.h"
#include "base/window_titles.h"
#include "deconv/deconv.h"
#include "deconv/deconv_internal.h"
#include "deconv/fused_passes.h"
#include "deconv/noise.h"
#include "image/fast_path.h"
#include "image/plane.h"
#include "psf/blur.h"
#include "psf/params.h"
#include "resources/resource_ids.h"

namespace {

constexpr const char* OUT_OF_MEMORY = "Not enough memory to run the deconvolution.";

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

void stopForMemory(HWND dialog) {
  releaseRunPlanes();
  reportFailure(dialog, OUT_OF_MEMORY);
}

}  // namespace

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
