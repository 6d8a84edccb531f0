// The smooth sky the restoration holds as a known background, and the noise about it.
#pragma once

#include <cstdint>

namespace restore {

struct SkyEstimate {
  double noise = 0;  // per pixel, about the sky: the median of the boxes' clipped spreads
  bool found = false;  // false: no box held enough usable pixels (sky 0, noise 0)
};

// The sky of a plane on a mesh of boxes of about `box` pixels: per box the median of its
// usable pixels (weight non-zero, finite) clipped at 3 sigma until it settles, the mesh
// smoothed by a 3 x 3 median, boxes without enough pixels filled from their neighbours,
// and the plane interpolated bilinearly between box centres. weight may be null (all
// usable). sky gets width x height values.
enum class SkyStatistic {
  Mode,         // the level most pixels lie about (2.5 median - 1.5 mean when the box is not crowded)
  ClippedMean,  // the mean of what stays within 3 sigma: for a level that is a mean by nature
};
SkyEstimate estimateSky(const float* data, const float* weight, std::int32_t width, std::int32_t height,
                        std::int32_t box, float* sky, SkyStatistic statistic = SkyStatistic::Mode);

}  // namespace restore
