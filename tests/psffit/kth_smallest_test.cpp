// The counting selection against nth_element: the same bits at every rank looked at, on
// sets shaped like the search's (a sky's noise, a star's ring, a masked frame) and on the
// awkward ones (both zeros, infinities, subnormals, every number equal, wide spans).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "psffit/kth_smallest.h"

namespace {

struct Case {
  std::string name;
  std::size_t size;
  std::function<double(std::mt19937&, std::size_t)> draw;
};

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

template <class T>
void expectSameAtRanks(const std::vector<T>& set, const std::string& name) {
  const std::size_t n = set.size();
  std::vector<std::size_t> ranks{0, n / 2, n - 1, n / 3, (2 * n) / 3};
  for (std::size_t k : ranks) {
    std::vector<T> plain = set;
    const T expected = psffit::nthSmallest(plain, k);
    const T got = psffit::radixSmallest(set, k);
    EXPECT_EQ(bits(got), bits(expected))
        << name << ", " << n << " numbers, rank " << k << ": " << got << " against " << expected;
    if constexpr (std::is_same_v<T, float>) {
      const float shared = psffit::radixSmallestShared(set, k, 4);
      EXPECT_EQ(bits(shared), bits(expected))
          << name << ", " << n << " numbers over threads, rank " << k << ": " << shared << " against " << expected;
    }
  }
}

TEST(Select, CountingSelectionGivesNthElementsBits) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases{
      {"one number", 1, [](std::mt19937&, std::size_t) { return 3.5; }},
      {"a few", 7, [](std::mt19937& r, std::size_t) { return std::normal_distribution<double>(0, 1)(r); }},
      {"just over the few", 49, [](std::mt19937& r, std::size_t) { return std::normal_distribution<double>(0, 1)(r); }},
      {"sky box", 1024, [](std::mt19937& r, std::size_t) { return std::normal_distribution<double>(1000, 12)(r); }},
      {"star ring, faint sky", 400,
       [](std::mt19937& r, std::size_t) { return std::normal_distribution<double>(2e-4, 3e-5)(r); }},
      {"all equal", 1000, [](std::mt19937&, std::size_t) { return -7.25; }},
      {"few values, many repeats", 3001, [](std::mt19937& r, std::size_t) { return double(r() % 5) - 2; }},
      {"both zeros", 999, [](std::mt19937& r, std::size_t i) { return i % 3 == 0 ? -0.0 : (r() % 2 ? 0.0 : 1.0); }},
      {"masked frame", 5000, [](std::mt19937& r, std::size_t i) { return i % 2 ? 0.0 : 100.0 + r() % 7; }},
      {"infinities and huge", 777,
       [inf](std::mt19937& r, std::size_t i) { return i % 50 == 0 ? (i % 100 ? inf : -inf) : double(r()) * 1e30 - 2e39; }},
      {"subnormals", 600, [](std::mt19937& r, std::size_t) { return (double(r() % 2000) - 1000) * 1e-310; }},
      {"both signs, wide span", 100000,
       [](std::mt19937& r, std::size_t) { return std::ldexp(double(r()) / 4e9 - 0.5, int(r() % 120) - 60); }},
      // Large enough to be counted over threads: a frame's sample with stars, a masked
      // stretch and both zeros, and one of a few values only.
      {"frame sample", 700001,
       [](std::mt19937& r, std::size_t i) {
         if (i % 11 == 0) return i % 22 ? 0.0 : -0.0;
         return r() % 97 == 0 ? 5000.0 + r() % 60000 : std::normal_distribution<double>(800, 9)(r);
       }},
      // A third of each: rank n / 3 is the first key past a bin's end.
      {"frame of few values", 300000, [](std::mt19937&, std::size_t i) { return double(i % 3); }},
  };
  std::mt19937 random(20261222);
  for (const Case& c : cases) {
    std::vector<double> doubles(c.size);
    for (std::size_t i = 0; i < c.size; ++i) doubles[i] = c.draw(random, i);
    std::vector<float> floats(doubles.begin(), doubles.end());
    expectSameAtRanks(doubles, c.name + " (double)");
    expectSameAtRanks(floats, c.name + " (float)");
  }
}

}  // namespace
