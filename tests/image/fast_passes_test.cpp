// The fast erosion, star picking and element-wise passes against their plain loops, bit
// for bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "base/plugin_state.h"
#include "image/fast_path.h"
#include "image/erosion.h"
#include "image/plane.h"
#include "image/star_pick.h"
#include "image/thread_pool.h"
#include "starfield/xorshift.h"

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
  Xorshift32 random{seed * 2654435761u + 1u};
  for (float& v : plane) {
    const std::uint32_t s = random.next();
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
      setComputePath(ComputePath::Reference);
      minFilter3x3(src.data(), expected.data());
      setComputePath(ComputePath::Fast);
      minFilter3x3(src.data(), got.data());
      ASSERT_EQ(0, std::memcmp(expected.data(), got.data(), src.size() * sizeof(float)))
          << w << " x " << h << ", seed " << seed;
    }
  }
}

// The star picker over the same tricky values: ties of large values and infinities (the
// first one stays), NaN (never taken), cells with nothing above 0 (their entries keep
// what they held), and sizes whose cells are too small to search.
TEST(FastStarPicking, MatchesPlainLoop) {
  const std::int32_t sizes[][2] = {{15, 200}, {160, 170}, {233, 181}, {409, 97}};
  for (const auto& size : sizes) {
    plugin.width = size[0];
    plugin.height = size[1];
    for (std::uint32_t seed : {1u, 2u}) {
      std::vector<float> plane = trickyPlane(size[0], size[1], seed);
      // Some cells hold only values at or below 0.
      for (std::size_t i = 0; i < plane.size() / 3; ++i)
        if (plane[i] > 0.0f) plane[i] = -1.0f;
      for (std::int32_t threads : {1, 7}) {
        setComputeThreads(threads);
        StarTable expected, got;
        for (int k = 0; k < STAR_COUNT; ++k) expected.starX[k] = expected.starY[k] = -k;
        got = expected;
        setComputePath(ComputePath::Reference);
        plugin.starTable = expected;
        pickStars(plane.data());
        expected = plugin.starTable;
        setComputePath(ComputePath::Fast);
        plugin.starTable = got;
        pickStars(plane.data());
        got = plugin.starTable;
        EXPECT_EQ(0, std::memcmp(&expected, &got, sizeof expected))
            << size[0] << " x " << size[1] << ", seed " << seed << ", " << threads << " threads";
      }
    }
  }
  setComputeThreads(0);
}

// Planes large enough to be split over threads (in bands of rows, in chunks of
// pixels), with sizes that leave a short last band and chunk, for 1, 2 and 7 threads.
TEST(FastImagePasses, ThreadedPassesMatchThePlainLoops) {
  const std::int32_t sizes[][2] = {{701, 389}, {512, 1031}};
  using Binary = void (*)(float*, const float*);
  const Binary ops[] = {addPlane, subPlane, mulPlane, divPlane};
  for (const auto& size : sizes) {
    plugin.width = size[0];
    plugin.height = size[1];
    const std::size_t n = static_cast<std::size_t>(size[0]) * size[1];
    const std::vector<float> a = trickyPlane(size[0], size[1], 3);
    std::vector<float> b = trickyPlane(size[0], size[1], 4);
    for (std::size_t i = 0; i < n; i += 7) b[i] = static_cast<float>(i % 97) - 48.5f;
    for (std::int32_t threads : {1, 2, 7}) {
      setComputeThreads(threads);
      std::vector<float> expected(n, 7.0f), got(n, 7.0f);

      setComputePath(ComputePath::Reference);
      minFilter3x3(a.data(), expected.data());
      setComputePath(ComputePath::Fast);
      minFilter3x3(a.data(), got.data());
      ASSERT_EQ(0, std::memcmp(expected.data(), got.data(), n * sizeof(float)))
          << "erosion, " << size[0] << " x " << size[1] << ", " << threads << " threads";

      setComputePath(ComputePath::Fast);
      copyPlane(a.data(), got.data());
      ASSERT_EQ(0, std::memcmp(a.data(), got.data(), n * sizeof(float))) << "copy";

      for (std::size_t k = 0; k < sizeof ops / sizeof ops[0]; ++k) {
        expected = a;
        got = a;
        setComputePath(ComputePath::Reference);
        ops[k](expected.data(), b.data());
        setComputePath(ComputePath::Fast);
        ops[k](got.data(), b.data());
        ASSERT_EQ(0, std::memcmp(expected.data(), got.data(), n * sizeof(float)))
            << "operation " << k << ", " << size[0] << " x " << size[1] << ", " << threads
            << " threads";
      }
    }
  }
  setComputeThreads(0);
}

}  // namespace
