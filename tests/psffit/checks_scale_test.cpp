#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "image/fast_path.h"
#include "psffit/checks.h"
#include "psffit/scale.h"

namespace {

using psffit::FieldValues;
using psffit::Star;

// Used stars of width 1 across and 1.5 along, in every quarter of a 200 x 200 field
// unless told otherwise.
std::vector<Star> stars(int count, int quarters = 4) {
  std::vector<Star> out;
  for (int n = 0; n < count; ++n) {
    Star s;
    const int q = n % quarters;
    s.x = (q % 2 ? 150 : 50) + n % 7;
    s.y = (q / 2 ? 150 : 50) + n % 5;
    s.moments = {2.25, 0, 1.0};
    out.push_back(s);
  }
  return out;
}

// The used stars among sources rejected for their shape (too wide), as many as given.
std::vector<Star> amongWide(std::vector<Star> used, int wide) {
  for (int n = 0; n < wide; ++n) {
    Star s;
    s.x = 20 + n;
    s.y = 30;
    s.moments = {9, 0, 9};
    s.why = psffit::Rejection::Extended;
    used.push_back(s);
  }
  return used;
}

struct CheckCase {
  const char* name;
  FieldValues fields;
  std::vector<Star> stars;
  double residual;
  const char* failure;  // a part of the one failure expected, or "" for none
};

class Checks : public testing::TestWithParam<CheckCase> {};

TEST_P(Checks, EachFailureIsNamed) {
  const CheckCase& c = GetParam();
  const std::vector<std::string> failed = psffit::checkEstimate(c.fields, 200, 200, c.stars, c.residual);
  if (std::string(c.failure).empty()) {
    EXPECT_TRUE(failed.empty()) << c.name << ": " << failed[0];
  } else {
    ASSERT_EQ(failed.size(), 1u) << c.name << (failed.empty() ? "" : ": " + failed[0]);
    EXPECT_NE(failed[0].find(c.failure), std::string::npos) << c.name << ": " << failed[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Estimates, Checks,
    testing::Values(CheckCase{"good", {0.8, 1.2, 1.6, 100, 100}, stars(12), 0.05, ""},
                    CheckCase{"equal_within_rounding", {1.2005, 1.2, 1.6, 100, 100}, stars(12), 0.05, ""},
                    CheckCase{"not_a_number", {NAN, 1.2, 1.6, 100, 100}, stars(12), 0.05, "not all positive"},
                    CheckCase{"minor_over_major", {1.4, 1.2, 1.6, 100, 100}, stars(12), 0.05, "larger than a major"},
                    CheckCase{"beyond_the_stars", {0.8, 1.2, 36.2, 100, 100}, stars(12), 0.05, "outside what the stars"},
                    CheckCase{"few_stars", {0.8, 1.2, 1.6, 100, 100}, stars(5), 0.05, "only 5 usable stars"},
                    CheckCase{"one_side", {0.8, 1.2, 1.6, 100, 100}, stars(12, 2), 0.05, "2 of the four quarters"},
                    CheckCase{"poor_match", {0.8, 1.2, 1.6, 100, 100}, stars(12), 0.4, "misses the stars' widths"},
                    CheckCase{"half_too_wide", {0.8, 1.2, 1.6, 100, 100}, amongWide(stars(12), 12), 0.05, ""},
                    CheckCase{"a_remnant", {0.8, 1.2, 1.6, 100, 100}, amongWide(stars(12), 13), 0.05,
                              "rests on 12 of the 25 sources"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ScaleCase {
  const char* name;
  std::vector<float> pixels;
  int exponent;
};

class Scale : public testing::TestWithParam<ScaleCase> {};

TEST_P(Scale, ChosenFromTheData) {
  const ScaleCase& c = GetParam();
  EXPECT_EQ(psffit::chooseScaleExponent(c.pixels.data(), c.pixels.size()), c.exponent) << c.name;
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
                    ScaleCase{"blank_and_zero", {NAN, 0.0f, INFINITY}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Powers of two scale exactly both ways, so the run's result comes back bit for bit.
TEST(Scale, RoundTripIsExact) {
  std::vector<float> v = {0.1f, 1e-30f, 3.4e30f, -7.25f, NAN};
  const std::vector<float> original = v;
  psffit::scaleByPowerOfTwo(v.data(), v.size(), 16);
  psffit::scaleByPowerOfTwo(v.data(), v.size(), -16);
  for (std::size_t i = 0; i < v.size(); ++i)
    if (std::isnan(original[i])) EXPECT_TRUE(std::isnan(v[i]));
    else EXPECT_EQ(v[i], original[i]);
}

}  // namespace

// The threaded, vectorised scan and the product by 2^k against the plain loops and
// ldexp: the same exponent and the same bits, through the normal range's ends, values
// below it, blanks with payloads, and factors that are not normal floats themselves.
TEST(Scale, FastPathMatchesThePlainLoops) {
  std::vector<float> v(1100000);  // 16 chunks and a short one: 4 threads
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
  std::vector<float> whole(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) whole[i] = std::isfinite(v[i]) ? std::trunc(v[i]) : v[i];
  // Camera counts with blanks: whole numbers below 4096 (where being whole decides) and
  // non-finite pixels, which are neither whole nor fractional.
  std::vector<float> counts(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) counts[i] = std::fmod(std::fabs(std::trunc(v[i])), 4000.0f);
  counts[7] = NAN;
  counts[70001] = INFINITY;
  counts[250000] = std::bit_cast<float>(0x7fc01234u);
  std::vector<float> tiny(v);
  for (float& p : tiny) p = std::ldexp(p, -140);

  auto exponent = [](const std::vector<float>& data, ComputePath path) {
    setComputePath(path);
    setComputeThreads(4);
    const int e = psffit::chooseScaleExponent(data.data(), data.size());
    setComputePath(ComputePath::Fast);
    setComputeThreads(0);
    return e;
  };
  for (const std::vector<float>* data : {&v, &whole, &counts, &tiny})
    EXPECT_EQ(exponent(*data, ComputePath::Fast), exponent(*data, ComputePath::Reference));
  // A fraction in the last pixel alone still counts.
  std::vector<float> late(whole);
  late.back() = 0.5f;
  EXPECT_EQ(exponent(late, ComputePath::Fast), exponent(late, ComputePath::Reference));

  for (int k : {-150, -127, -126, -40, -1, 0, 1, 16, 127, 128, 200}) {
    std::vector<float> fast = v, plain = v, copied(v.size());
    setComputeThreads(4);
    psffit::scaleByPowerOfTwo(fast.data(), fast.size(), k);
    psffit::copyScaledByPowerOfTwo(v.data(), copied.data(), v.size(), k);
    setComputePath(ComputePath::Reference);
    psffit::scaleByPowerOfTwo(plain.data(), plain.size(), k);
    setComputePath(ComputePath::Fast);
    setComputeThreads(0);
    EXPECT_EQ(std::memcmp(fast.data(), plain.data(), fast.size() * sizeof(float)), 0) << "k = " << k;
    EXPECT_EQ(std::memcmp(copied.data(), plain.data(), copied.size() * sizeof(float)), 0) << "copied, k = " << k;
  }
}
