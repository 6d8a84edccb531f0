// The residual's box smoothing: the fast form (row groups, column blocks, bands of rows,
// each vector width, threads) against the plain loops bit for bit, over shapes that meet a group's, a
// block's and a band's edges, and boxes wider than the plane.
#include "restore/box_smooth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "image/fast_path.h"
#include "restore/blur_f32.h"

namespace {

using restore::BlurF32Isa;

struct Shape {
  std::int32_t width, height, radius;
};

TEST(BoxSmooth, FastFormGivesThePlainBits) {
  const Shape shapes[] = {{1, 1, 8}, {5, 3, 8}, {63, 40, 1}, {64, 17, 8}, {65, 200, 8}, {130, 9, 3}, {257, 70, 8}, {3, 300, 20},
                          {513, 37, 8}, {300, 1100, 8}, {20, 1031, 40}};
  constexpr std::size_t GUARD = 16;
  for (const Shape& s : shapes) {
    const std::size_t n = static_cast<std::size_t>(s.width) * s.height;
    std::mt19937 random(static_cast<unsigned>(n));
    std::normal_distribution<float> gauss(100.0f, 30.0f);
    std::vector<float> input(n + GUARD, -7.0f);
    // Values of every size, so that the sums' rounding shows any change of order.
    for (std::size_t i = 0; i < n; ++i) input[i] = i % 37 == 0 ? 1e7f * gauss(random) : gauss(random);
    std::vector<float> plain = input;
    restore::smoothBoxesReference(plain.data(), s.width, s.height, s.radius);
    for (BlurF32Isa isa : {BlurF32Isa::Scalar, BlurF32Isa::Avx2, BlurF32Isa::Avx512}) {
      restore::setBlurF32Isa(isa);
      if (restore::blurF32Isa() != isa) continue;  // not on this processor
      for (std::int32_t threads : {1, 2, 7}) {
        SCOPED_TRACE(testing::Message() << s.width << " x " << s.height << ", radius " << s.radius << ", "
                                        << restore::blurF32IsaName(isa) << ", " << threads << " threads");
        setComputeThreads(threads);
        std::vector<float> fast = input;
        restore::smoothBoxes(fast.data(), s.width, s.height, s.radius);
        EXPECT_EQ(std::memcmp(fast.data(), plain.data(), (n + GUARD) * sizeof(float)), 0);
      }
    }
  }
  restore::setBlurF32Isa(BlurF32Isa::Auto);
  setComputeThreads(0);
}

// The weights' sums where every pixel counts, made from a small plane, against a whole
// plane of ones smoothed by the plain loops: planes exactly and just over the small one's
// side, far wider or taller, radius 1 to 20, and below the side (the whole plane smoothed).
TEST(BoxSmooth, OnesFromTheSmallPlaneGiveTheWholePlanesBits) {
  const Shape shapes[] = {{49, 49, 8}, {50, 300, 8}, {700, 90, 8}, {200, 130, 3}, {7, 7, 1}, {400, 600, 20}, {48, 100, 8}};
  constexpr std::size_t GUARD = 16;
  for (const Shape& s : shapes) {
    const std::size_t n = static_cast<std::size_t>(s.width) * s.height;
    std::vector<float> plain(n + GUARD, -7.0f);
    std::fill(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(n), 1.0f);
    restore::smoothBoxesReference(plain.data(), s.width, s.height, s.radius);
    for (std::int32_t threads : {1, 7}) {
      SCOPED_TRACE(testing::Message() << s.width << " x " << s.height << ", radius " << s.radius << ", " << threads << " threads");
      setComputeThreads(threads);
      std::vector<float> fast(n + GUARD, -7.0f);
      restore::smoothOnes(fast.data(), s.width, s.height, s.radius);
      EXPECT_EQ(std::memcmp(fast.data(), plain.data(), (n + GUARD) * sizeof(float)), 0);
    }
  }
  setComputeThreads(0);
}

}  // namespace
