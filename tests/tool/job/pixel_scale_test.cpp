#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "image/fast_path.h"
#include "tool/job/pixel_scale.h"

namespace {

struct ScaleCase {
  const char* name;
  std::vector<float> pixels;
  int exponent;
};

class Scale : public testing::TestWithParam<ScaleCase> {};

TEST_P(Scale, ChosenFromTheData) {
  const ScaleCase& c = GetParam();
  EXPECT_EQ(cli::chooseScaleExponent(c.pixels.data(), c.pixels.size()), c.exponent) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Data, Scale,
    testing::Values(ScaleCase{"sixteen_bit_counts", {0, 812, 65535}, 0},
                    ScaleCase{"eight_bit_counts", {0, 17, 255}, 0},
                    ScaleCase{"float_counts", {100.5f, 20000.25f}, 0},
                    ScaleCase{"normalised", {0.001f, 0.25f, 0.999f}, 16},
                    ScaleCase{"milli_units", {0.1f, 2.2f}, 14},
                    ScaleCase{"large", {1.5e7f, 3.5f}, -8},
                    ScaleCase{"negative_peak", {-0.75f, 0.5f}, 16},
                    ScaleCase{"blank_and_zero", {NAN, 0.0f, INFINITY}, 0},
                    ScaleCase{"counts_with_blanks", {NAN, 812, 3000, -INFINITY}, 0},
                    ScaleCase{"fraction_in_the_last_pixel", {3000, 12, 0.5f}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// Powers of two scale exactly both ways, so the run's result comes back bit for bit.
TEST(Scale, RoundTripIsExact) {
  std::vector<float> v = {0.1f, 1e-30f, 3.4e30f, -7.25f, NAN};
  const std::vector<float> original = v;
  cli::scaleByPowerOfTwo(v.data(), v.size(), 16);
  cli::scaleByPowerOfTwo(v.data(), v.size(), -16);
  for (std::size_t i = 0; i < v.size(); ++i)
    if (std::isnan(original[i])) EXPECT_TRUE(std::isnan(v[i]));
    else EXPECT_EQ(v[i], original[i]);
}

// A plane is scaled in place for the plug-in and back only where that gives every bit
// back: held against doing it, one value at a time, over the values at the float range's
// ends, below the normal range, and NaN (whose bits a product may change).
TEST(Scale, ExactBothWaysWhereTheRoundTripGivesEveryBitBack) {
  const float values[] = {0.0f, -0.0f, 1.0f, -7.25f, 65535.0f, 3.0e38f, 1.2e-38f, 1e-40f, 1e-45f,
                          INFINITY, -INFINITY, NAN, std::bit_cast<float>(0x7fa00001u)};
  for (const int k : {0, 1, 3, 16, 40, 127, 200, -1, -3, -16, -40, -126, -200}) {
    for (const float v : values) {
      float there = v;
      cli::scaleByPowerOfTwo(&there, 1, k);
      cli::scaleByPowerOfTwo(&there, 1, -k);
      const bool back = std::bit_cast<std::uint32_t>(there) == std::bit_cast<std::uint32_t>(v);
      // Not exact where it could be (a subnormal result with bits to spare) is allowed:
      // the plane is then copied instead. Claimed exact where it is not is the fault.
      if (cli::scalesExactly(&v, 1, k)) {
        EXPECT_TRUE(back) << v << " times 2^" << k;
      }
      // What must count as exact: any value for k = 0, and a finite normal value whose
      // product stays normal.
      const float product = std::ldexp(v, k);
      if (k == 0 || (std::isnormal(v) && std::isnormal(product)) || v == 0.0f) {
        EXPECT_TRUE(cli::scalesExactly(&v, 1, k)) << v << " times 2^" << k;
      }
    }
  }
  // One lossy pixel among many decides for the plane, in whichever chunk it lies.
  std::vector<float> plane(300000, 1.0f);
  plane[299999] = 1e-40f;
  EXPECT_TRUE(cli::scalesExactly(plane.data(), plane.size(), 20));
  EXPECT_FALSE(cli::scalesExactly(plane.data(), plane.size(), -20));
}

}  // namespace

// The product by 2^k against ldexp: the same bits, in place and copied, through the
// normal range's ends, values below it, blanks with payloads, and factors that are not
// normal floats themselves.
TEST(Scale, ProductByAPowerOfTwoMatchesLdexp) {
  std::vector<float> v(1100000);
  std::uint32_t state = 12345;
  for (float& p : v) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    p = static_cast<float>(state % 200001) * 0.5f - 50000.0f;
  }
  const std::vector<float> special = {0.0f, -0.0f, 1e-40f, -1e-45f, 1.17549435e-38f, 3.4e38f, -3.4e38f,
                                      8388607.5f, 8388608.0f, 16777217.0f, INFINITY, -INFINITY, NAN,
                                      std::bit_cast<float>(0x7fc01234u), std::bit_cast<float>(0xffa00001u)};
  std::copy(special.begin(), special.end(), v.begin() + 199999);

  for (int k : {-150, -127, -126, -40, -1, 0, 1, 16, 127, 128, 200}) {
    std::vector<float> fast = v, plain = v, copied(v.size());
    cli::scaleByPowerOfTwo(fast.data(), fast.size(), k);
    cli::copyScaledByPowerOfTwo(v.data(), copied.data(), v.size(), k);
    setComputePath(ComputePath::Reference);
    cli::scaleByPowerOfTwo(plain.data(), plain.size(), k);
    setComputePath(ComputePath::Fast);
    EXPECT_EQ(std::memcmp(fast.data(), plain.data(), fast.size() * sizeof(float)), 0) << "k = " << k;
    EXPECT_EQ(std::memcmp(copied.data(), plain.data(), copied.size() * sizeof(float)), 0) << "copied, k = " << k;
  }
}
