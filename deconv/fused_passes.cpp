// The passes between the blurs, fused.
//
// The plain run makes one whole-plane pass per operation. Each pixel of these passes
// depends only on the same pixel of the planes, so the fast path takes every operation
// of a pixel in one visit, in the same order, each result rounded to float as before: the
// same bits from a fraction of the memory traffic, spread over the thread pool.
#include "deconv/fused_passes.h"

#include <cstdint>

#include "base/plugin_state.h"
#include "deconv/deconv_internal.h"
#include "image/pixel_chunks.h"
#include "image/plane.h"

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
