/*
 * Checks an in-place float sort that takes a pointer and two inclusive indices. Results are
 * compared with std::sort on ordinary input, and with hand-written expectations for empty ranges,
 * partial ranges and NaNs. A last test runs the sort on a thread with a small stack to show that
 * its recursion depth stays bounded when nearly all values are equal.
 */
#include "image/sort.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();


// Works on its own copy, so a test can compare the result with the untouched input.
std::vector<float> sorted(std::vector<float> values, std::int32_t lo, std::int32_t hi) {
  sortFloats(values.data(), lo, hi);
  return values;
}

TEST(SortFloats, SortsAscendingLikeTheStandardSort) {
  std::mt19937 random(3);
  std::uniform_int_distribution<int> small(-4, 4);  // many repeats
  std::uniform_real_distribution<float> wide(-1e6f, 1e6f);
  const std::vector<std::vector<float>> inputs = {
      {3.0f, 1.0f, 2.0f},
      {1.0f, 2.0f, 3.0f, 4.0f, 5.0f},
      {5.0f, 4.0f, 3.0f, 2.0f, 1.0f, 0.0f},
      {2.0f, 2.0f, 1.0f, 2.0f, 1.0f, 2.0f},
      {-0.0f, 0.0f, -kInf, kInf, -1.0f},
  };
  std::vector<std::vector<float>> all = inputs;
  // The generators have fixed seeds, so a failing length fails again with the same values on the
  // next run.
  for (int n : {2, 17, 100, 1001}) {
    std::vector<float> repeats(n), spread(n);
    for (float& v : repeats) v = static_cast<float>(small(random));
    for (float& v : spread) v = wide(random);
    all.push_back(repeats);
    all.push_back(spread);
  }
  for (const std::vector<float>& input : all) {
    std::vector<float> expected = input;
    std::sort(expected.begin(), expected.end());
    const std::vector<float> result =
        sorted(input, 0, static_cast<std::int32_t>(input.size()) - 1);
    // Compared by value: -0 and 0 are equal and may come in either order.
    EXPECT_EQ(result, expected) << "size " << input.size();
  }
}

TEST(SortFloats, EmptyAndSingleRangesChangeNothing) {
  const std::vector<float> values = {3.0f, 1.0f, 2.0f};
  // Nothing may be read or written here: with hi at -1, an access at hi would fall before the
  // array.
  EXPECT_EQ(sorted(values, 0, -1), values);
  EXPECT_EQ(sorted(values, 1, 1), values);
  EXPECT_EQ(sorted(values, 2, 0), values);
}

TEST(SortFloats, TouchesOnlyItsSubRange) {
  const std::vector<float> values = {9.0f, 8.0f, 7.0f, 6.0f, 5.0f, 4.0f, 3.0f, 2.0f};
  // Only the four middle values change places; 9, 8 and 3, 2 must stay although they are out of
  // order with respect to the sorted part.
  EXPECT_EQ(sorted(values, 2, 5),
            (std::vector<float>{9.0f, 8.0f, 4.0f, 5.0f, 6.0f, 7.0f, 3.0f, 2.0f}));
}

TEST(SortFloats, NumbersAroundNaNsStillComeOutAscending) {
  std::vector<float> values = {4.0f, kNaN, -2.0f, 7.0f, kNaN, 1.0f, 1.0f, kNaN, -5.0f, 3.0f};
  const std::vector<float> result = sorted(values, 0, static_cast<std::int32_t>(values.size()) - 1);
  std::vector<float> numbers;
  int nanCount = 0;
  for (float v : result) {
    // NaNs are set aside because they break equality comparison, while their count still proves
    // that none was lost or duplicated.
    if (std::isnan(v)) ++nanCount;
    else numbers.push_back(v);
  }
  EXPECT_EQ(nanCount, 3);
  EXPECT_EQ(numbers, (std::vector<float>{-5.0f, -2.0f, 1.0f, 1.0f, 3.0f, 4.0f, 7.0f}));
}

// Equal values all fall into one part of every partition. A sort that recursed into
// both parts would nest once per element and overflow this small stack; the values run
// the partition quadratically, which bounds how many a unit test can afford.
TEST(SortFloats, ManyEqualValuesDoNotExhaustTheStack) {
  // Carries the input to the thread and the verdict back, so that the assertion itself runs on the
  // test's own thread.
  struct Job {
    std::vector<float> values = std::vector<float>(20000, 2.5f);
    bool ok = false;
  } job;
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 128 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* argument) -> void* {
                  Job& j = *static_cast<Job*>(argument);
                  j.values[12345] = 1.0f;  // one smaller value, so the pivot moves once
                  sortFloats(j.values.data(), 0, static_cast<std::int32_t>(j.values.size()) - 1);
                  // The single 1 planted at index 12345 must reach the front, and the other 19999
                  // values must all still be 2.5, which also rules out lost or overwritten
                  // elements.
                  j.ok = j.values[0] == 1.0f &&
                         std::all_of(j.values.begin() + 1, j.values.end(),
                                     [](float v) { return v == 2.5f; });
                  return nullptr;
                },
                &job),
            0);
  // Waiting here makes the thread's writes to job visible and keeps job alive until the thread has
  // finished with it.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_TRUE(job.ok);
}

}  // namespace
