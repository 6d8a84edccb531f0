// The Show PSF command: the model PSF drawn at every star, scaled by the star's peak,
// in a host window of its own that lives as long as the library.
#include <cstdint>

#include "base/host.h"
#include "base/plugin_state.h"
#include "base/window_titles.h"
#include "deconv/deconv.h"
#include "deconv/deconv_internal.h"
#include "image/plane.h"
#include "psf/blur.h"
#include "psf/params.h"

namespace {

// The window, its pixels and the canvas were made for one geometry; an image of another
// size gets new ones, since nothing may be read or written past the size they have.
void forgetPreviewOfOtherGeometry() {
  if (plugin.psfWindow == 0) return;
  if (plugin.psfWidth == plugin.width && plugin.psfHeight == plugin.height) return;
  freePlane(plugin.psfCanvas);
  plugin.psfCanvas = nullptr;
  plugin.psfWindow = 0;
  plugin.psfPixels = nullptr;
}

// Creates what is missing. A window is kept only together with its pixels, so that a
// host that cannot supply them now is asked again at the next press.
bool ensurePreviewWindow(HWND dialog) {
  forgetPreviewOfOtherGeometry();
  if (plugin.psfWindow == 0) {
    const HostImage window = callHost(HOST_NEW_IMAGE, plugin.width, plugin.height, 0);
    float* pixels = nullptr;
    if (window != 0) callHost(HOST_GET_PIXELS, window, reinterpret_cast<HostWord>(&pixels), 0);
    if (window == 0 || pixels == nullptr) {
      reportFailure(dialog, "The host could not open the PSFs window.");
      return false;
    }
    plugin.psfWindow = window;
    plugin.psfPixels = pixels;
    plugin.psfWidth = plugin.width;
    plugin.psfHeight = plugin.height;
  }
  if (plugin.psfCanvas == nullptr) {
    plugin.psfCanvas = allocPlane();
    if (plugin.psfCanvas == nullptr) {
      reportFailure(dialog, "Not enough memory to show the PSFs.");
      return false;
    }
  }
  return true;
}

}  // namespace

void showPsfPreview(HWND dialog) {
  if (!ensurePreviewWindow(dialog)) return;
  const PsfParams params = readPsfParams(dialog);

  Plane canvas = plugin.psfCanvas;
  for (std::int32_t x = 0; x < plugin.width; ++x) {
    for (std::int32_t y = 0; y < plugin.height; ++y) putPixel(canvas, x, y, 0.0f);
  }
  // One delta per position, however many entries share it. Entries left from an
  // earlier, larger image may lie outside this one and are not drawn.
  for (int k = 0; k < STAR_COUNT; ++k) {
    const std::int32_t x = plugin.starTable.starX[k];
    const std::int32_t y = plugin.starTable.starY[k];
    if (!isInsideImage(x, y)) continue;
    const std::int64_t index = x + static_cast<std::int64_t>(y) * plugin.width;
    canvas[index] = plugin.hostPixels[index];
  }

  if (!blurWithPsf(canvas, plugin.blurred, params)) {
    reportFailure(dialog, "Not enough memory to show the PSFs.");
    return;
  }
  copyPlane(plugin.blurred, plugin.psfPixels);

  callHost(HOST_SET_TITLE, plugin.psfWindow, reinterpret_cast<HostWord>(PSF_WINDOW_TITLE), 0);
  callHost(HOST_REFRESH, plugin.psfWindow, 1, 1);
}
