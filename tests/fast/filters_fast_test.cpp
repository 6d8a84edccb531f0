// The fast erosion against the plain loop, bit for bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "image/filters.h"
#include "image/filters_fast.h"
#include "plugin/plugin_state.h"

namespace {

// Values chosen to tell orders apart: +0 and -0 (equal, so the first one seen wins),
// NaN (passed over), infinities and values from 1e30 up (never below the start), and
// ordinary numbers.
std::vector<float> trickyPlane(std::int32_t width, std::int32_t height, std::uint32_t seed) {
  const float pool[] = {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(),
                        std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity(), 1e30f, 2e30f, 3.5f, -2.25f,
                        100.0f, 1e-40f /* subnormal */};
  std::vector<float> plane(static_cast<std::size_t>(width) * height);
  std::uint32_t s = seed * 2654435761u + 1u;
  for (float& v : plane) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    // Mostly zeros of both signs and large values, so that many neighbourhoods hold
    // nothing else.
    v = (s % 3 == 0) ? pool[(s >> 8) % (sizeof pool / sizeof pool[0])]
                     : ((s >> 8) % 2 ? 0.0f : -0.0f);
  }
  return plane;
}

TEST(FastErosion, MatchesPlainLoopBitForBit) {
  // Below the vector width, exactly at it (6 columns: one vector), with and without a
  // tail, single rows and columns.
  const std::int32_t sizes[][2] = {{1, 1}, {1, 7}, {7, 1}, {2, 3}, {5, 4}, {6, 3},
                                   {7, 7}, {9, 5}, {10, 10}, {33, 17}, {64, 9}};
  for (const auto& size : sizes) {
    const std::int32_t w = size[0], h = size[1];
    plugin.width = w;
    plugin.height = h;
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
      const std::vector<float> src = trickyPlane(w, h, seed + 100u * w + h);
      std::vector<float> expected(src.size(), 7.0f), got(src.size(), 7.0f);
      setFastFilters(false);
      minFilter3x3(src.data(), expected.data());
      setFastFilters(true);
      minFilter3x3(src.data(), got.data());
      ASSERT_EQ(0, std::memcmp(expected.data(), got.data(), src.size() * sizeof(float)))
          << w << " x " << h << ", seed " << seed;
    }
  }
}

}  // namespace
