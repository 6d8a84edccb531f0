// The smooth sky the restoration holds as a known background, and the noise about it.
#pragma once

#include <cstdint>
#include <vector>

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

// The same sky held as its mesh rows interpolated along x (a row of doubles per mesh row,
// a box's height in rows fewer than the plane), each pixel finished where it is read with
// the very operations that fill the plane above: the same values, without the plane.
class SkyMesh {
 public:
  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }
  // Pixels [begin, end) in raster order into out[0 .. end - begin).
  void fill(std::int64_t begin, std::int64_t end, float* out) const;
  // Row y, columns [x0, x1), into out[0 .. x1 - x0).
  void row(std::int32_t y, std::int32_t x0, std::int32_t x1, float* out) const;

 private:
  friend SkyEstimate estimateSky(const float*, const float*, std::int32_t, std::int32_t, std::int32_t, SkyMesh&,
                                 SkyStatistic);
  std::int32_t width_ = 0, height_ = 0, ny_ = 0;
  double boxH_ = 1;
  std::vector<double> across_;  // empty: no sky found, every pixel 0
};
SkyEstimate estimateSky(const float* data, const float* weight, std::int32_t width, std::int32_t height,
                        std::int32_t box, SkyMesh& sky, SkyStatistic statistic = SkyStatistic::Mode);

}  // namespace restore
