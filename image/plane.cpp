#include "image/plane.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/plugin_state.h"
#include "image/fast_path.h"
#include "image/pixel_chunks.h"
#include "platform/large_pages.h"

namespace {

// The number of pixels of the current geometry; 0 for an empty or nonsensical grid, so
// that the element-wise operations touch nothing then.
std::int64_t pixelCount() {
  if (plugin.width <= 0 || plugin.height <= 0) return 0;
  return static_cast<std::int64_t>(plugin.width) * plugin.height;
}

}  // namespace

std::int64_t planePixelCount() { return pixelCount(); }

namespace {

// A scratch plane given back, kept for the next scratch plane of the same geometry.
struct SparePlane {
  Plane plane = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
};
SparePlane spare;

void dropSpare() {
  std::free(spare.plane);
  spare = SparePlane{};
}

}  // namespace

Plane allocPlane() {
  if (plugin.width < 0 || plugin.height < 0) return nullptr;
  const std::int64_t bytes = static_cast<std::int64_t>(plugin.width) * plugin.height * 4;
  // The callers count bytes in 32-bit signed integers; a plane they cannot address is
  // refused rather than allocated at a wrapped size.
  if (bytes > std::numeric_limits<std::int32_t>::max()) return nullptr;
  // An empty grid still gets a real block: nullptr means only "no memory", and the
  // element-wise operations never touch a zero-pixel plane.
  const std::size_t size = bytes > 0 ? static_cast<std::size_t>(bytes) : 1;
  Plane plane = static_cast<Plane>(allocLarge(size));
  if (plane == nullptr && spare.plane != nullptr) {
    // The kept plane never stands in the way of one that is needed.
    dropSpare();
    plane = static_cast<Plane>(allocLarge(size));
  }
  return plane;
}

Plane allocBackedPlane() {
  const Plane plane = allocPlane();
  if (plane != nullptr) populateLarge(plane, static_cast<std::size_t>(pixelCount()) * 4);
  return plane;
}

void freePlane(Plane plane) { std::free(plane); }

Plane takeScratchPlane() {
  if (spare.plane != nullptr && spare.width == plugin.width && spare.height == plugin.height) {
    const Plane plane = spare.plane;
    spare = SparePlane{};
    return plane;
  }
  dropSpare();
  return allocBackedPlane();
}

void giveBackScratchPlane(Plane plane) {
  const std::int64_t bytes = planePixelCount() * 4;
  if (plane == nullptr || bytes < static_cast<std::int64_t>(2 * LARGE_PAGE_BYTES)) {
    freePlane(plane);
    return;
  }
  dropSpare();
  spare.plane = plane;
  spare.width = plugin.width;
  spare.height = plugin.height;
}

Plane* const workingPlanes[WORKING_PLANE_COUNT] = {
    &plugin.estimate, &plugin.blurred,  &plugin.blurInput, &plugin.work,
    &plugin.negative, &plugin.observed, &plugin.background};

namespace {
void releaseFirst(int count) {
  for (int i = 0; i < count; ++i) {
    freePlane(*workingPlanes[i]);
    *workingPlanes[i] = nullptr;
  }
}
}  // namespace

void releaseWorkingPlanes() {
  releaseFirst(WORKING_PLANE_COUNT);
  dropSpare();
}

void releaseRunPlanes() {
  releaseFirst(RUN_PLANE_COUNT);
  dropSpare();
}

namespace {

// The element-wise passes are bound by memory bandwidth, and a large plane moves faster
// through several cores (image/pixel_chunks.h).

template <class Op>
void combinePlanes(float* a, const float* b, Op op) {
  forEachChunk(pixelCount(), [=](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) a[i] = op(a[i], b[i]);
  });
}

}  // namespace

void copyPlane(const float* src, float* dst) {
  // Moved as bytes: a float load through the x87 unit would quiet a signalling NaN.
  // memmove, because nothing forbids a caller from copying a plane onto itself.
  forEachChunk(pixelCount(), [=](std::int64_t begin, std::int64_t end) {
    std::memmove(dst + begin, src + begin, static_cast<std::size_t>(end - begin) * sizeof(float));
  });
}

void addPlane(float* a, const float* b) {
  combinePlanes(a, b, [](float x, float y) { return x + y; });
}

void subPlane(float* a, const float* b) {
  combinePlanes(a, b, [](float x, float y) { return x - y; });
}

void mulPlane(float* a, const float* b) {
  combinePlanes(a, b, [](float x, float y) { return x * y; });
}

void divPlane(float* a, const float* b) {
  combinePlanes(a, b, [](float x, float y) { return x / y; });
}

void differencePlanes(const float* a, const float* b, float* out) {
  forEachChunk(pixelCount(), [=](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) out[i] = a[i] - b[i];
  });
}

void quotientPlanes(const float* a, const float* b, float* out) {
  forEachChunk(pixelCount(), [=](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) out[i] = a[i] / b[i];
  });
}

float getGridPixel(const float* plane, std::int32_t width, std::int32_t height, std::int32_t x,
                   std::int32_t y) {
  // An empty grid has no pixel to clamp to; 0 lets a neighbourhood sum over it stay 0
  // instead of reading before the plane.
  if (width <= 0 || height <= 0) return 0.0f;
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  if (x >= width) x = width - 1;
  if (y >= height) y = height - 1;
  return plane[x + static_cast<std::int64_t>(y) * width];
}

void putGridPixel(float* plane, std::int32_t width, std::int32_t height, std::int32_t x,
                  std::int32_t y, float value) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  plane[x + static_cast<std::int64_t>(y) * width] = value;
}

float getPixel(const float* plane, std::int32_t x, std::int32_t y) {
  return getGridPixel(plane, plugin.width, plugin.height, x, y);
}

void putPixel(float* plane, std::int32_t x, std::int32_t y, float value) {
  putGridPixel(plane, plugin.width, plugin.height, x, y, value);
}

void swapFloats(float* array, std::int32_t i, std::int32_t j) {
  const float saved = array[i];
  array[i] = array[j];
  array[j] = saved;
}
