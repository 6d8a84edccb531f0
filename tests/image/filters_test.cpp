/*
 * Exercises three routines on small float grids: a 3x3 minimum filter, an in-place range sort and
 * a star picker that divides the image into ten by ten cells. The filter and the picker take no
 * size arguments, so a test has to store the grid size in the global plugin state before it calls
 * them. The filter is held against a brute-force window minimum, the sort mainly against
 * std::sort, and the picker against peaks planted at computed positions. Picker results land in
 * the global star table, which is reset before each call so that entries from an earlier run
 * cannot pass for new ones.
 */
#include "image/filters.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "base/plugin_state.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The size stays in the global state after a test ends, so each test that filters or picks has to
// set its own, directly or by constructing an Image.
void setGeometry(std::int32_t width, std::int32_t height) {
  plugin.width = width;
  plugin.height = height;
}

// ---------------------------------------------------------------------------------
// Erosion

// The minimum over the (2 radius + 1)^2 window clipped to the grid, from 1e30f.
std::vector<float> naiveWindowMin(const std::vector<float>& src, int width, int height,
                                  int radius) {
  std::vector<float> out(src.size());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      float m = 1e30f;
      // Both loops clip the window rather than repeat edge pixels: at (0, 0) with radius 1 only
      // columns 0..1 and rows 0..1 are read, four pixels instead of nine.
      for (int yy = std::max(0, y - radius); yy <= std::min(height - 1, y + radius); ++yy)
        for (int xx = std::max(0, x - radius); xx <= std::min(width - 1, x + radius); ++xx)
          if (src[xx + yy * width] < m) m = src[xx + yy * width];
      out[x + y * width] = m;
    }
  }
  return out;
}

// The output starts at -777, below every value the tests feed in. A pixel the filter failed to
// write would therefore show up as a mismatch instead of passing for a plausible minimum.
std::vector<float> erode(const std::vector<float>& src) {
  std::vector<float> dst(src.size(), -777.0f);
  minFilter3x3(src.data(), dst.data());
  return dst;
}

TEST(MinFilter, MatchesTheClippedWindowMinimum) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> value(-50.0f, 50.0f);
  struct Case {
    int width, height;
  };
  // The small grids make clipping the normal case: in 2 x 2 every window covers the whole grid,
  // and 1 x 6 and 6 x 1 have neighbours along one axis only. 7 x 5 and 16 x 9 add interior pixels
  // with a full window.
  for (const Case c : {Case{1, 1}, Case{1, 6}, Case{6, 1}, Case{2, 2}, Case{7, 5}, Case{16, 9}}) {
    setGeometry(c.width, c.height);
    std::vector<float> src(static_cast<std::size_t>(c.width * c.height));
    for (float& v : src) v = value(random);
    EXPECT_EQ(erode(src), naiveWindowMin(src, c.width, c.height, 1))
        << c.width << " x " << c.height;
  }
}

// Each pass widens the reach by one pixel on every side, so six passes reach 6 pixels out, a
// window of 2 * 6 + 1 = 13. Exact comparison is sound because a minimum picks an existing value
// and never rounds.
TEST(MinFilter, SixPassesGiveTheThirteenByThirteenMinimum) {
  const int width = 31, height = 20;
  setGeometry(width, height);
  std::mt19937 random(11);
  std::uniform_real_distribution<float> value(0.0f, 1000.0f);
  std::vector<float> image(width * height);
  for (float& v : image) v = value(random);
  std::vector<float> eroded = image;
  for (int pass = 0; pass < 6; ++pass) eroded = erode(eroded);
  EXPECT_EQ(eroded, naiveWindowMin(image, width, height, 6));
}

TEST(MinFilter, SingleLowPixelSpreadsToItsEightNeighboursOnly) {
  const int width = 6, height = 5;
  setGeometry(width, height);
  std::vector<float> src(width * height, 4.0f);
  src[2 + 2 * width] = -1.0f;
  const std::vector<float> out = erode(src);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // True for columns 1..3 and rows 1..3, the low pixel at (2, 2) included. The other 21 of the
      // 30 pixels must keep 4.
      const bool near = std::abs(x - 2) <= 1 && std::abs(y - 2) <= 1;
      EXPECT_EQ(out[x + y * width], near ? -1.0f : 4.0f) << x << ", " << y;
    }
  }
}

TEST(MinFilter, HugeValuesAndNaNsGiveExactly1e30) {
  setGeometry(3, 1);
  // Infinity and 2e30 never beat the start value; NaN compares below nothing.
  EXPECT_EQ(erode({kInf, 2e30f, kInf}), std::vector<float>(3, 1e30f));
  const std::vector<float> nans = erode({kNaN, kNaN, kNaN});
  // Comparing bit patterns pins the result to the exact start value, with no tolerance for a
  // neighbouring float.
  for (float v : nans) EXPECT_EQ(std::bit_cast<std::uint32_t>(v), std::bit_cast<std::uint32_t>(1e30f));
  // A NaN does not hide the numbers around it.
  EXPECT_EQ(erode({5.0f, kNaN, 3.0f}), (std::vector<float>{5.0f, 3.0f, 3.0f}));
}

// ---------------------------------------------------------------------------------
// Sort

std::vector<float> sorted(std::vector<float> values, std::int32_t lo, std::int32_t hi) {
  // Both bounds are inclusive, so a whole vector is 0 to size - 1. The vector is taken by value,
  // which leaves the caller's input unsorted for later comparison.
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
  // For each length one input has only nine possible values, so 1001 elements repeat each about
  // 111 times, and the other is spread so widely that repeats are rare.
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

// The pair (0, -1) is what size - 1 yields for an empty array, and (2, 0) is a range reversed by
// more than one. Both count as empty, although the values are out of order and a stray swap would
// show.
TEST(SortFloats, EmptyAndSingleRangesChangeNothing) {
  const std::vector<float> values = {3.0f, 1.0f, 2.0f};
  EXPECT_EQ(sorted(values, 0, -1), values);
  EXPECT_EQ(sorted(values, 1, 1), values);
  EXPECT_EQ(sorted(values, 2, 0), values);
}

// Indices 2 to 5 hold 7, 6, 5, 4 and come out reversed. The values outside are also descending, so
// a sort that strayed over either bound would move them.
TEST(SortFloats, TouchesOnlyItsSubRange) {
  const std::vector<float> values = {9.0f, 8.0f, 7.0f, 6.0f, 5.0f, 4.0f, 3.0f, 2.0f};
  EXPECT_EQ(sorted(values, 2, 5),
            (std::vector<float>{9.0f, 8.0f, 4.0f, 5.0f, 6.0f, 7.0f, 3.0f, 2.0f}));
}

TEST(SortFloats, NumbersAroundNaNsStillComeOutAscending) {
  std::vector<float> values = {4.0f, kNaN, -2.0f, 7.0f, kNaN, 1.0f, 1.0f, kNaN, -5.0f, 3.0f};
  const std::vector<float> result = sorted(values, 0, static_cast<std::int32_t>(values.size()) - 1);
  // NaN is unequal even to itself, so the whole result cannot be compared with an expected vector.
  // The NaNs are counted and the remaining numbers compared in order; where the NaNs end up is
  // left open.
  std::vector<float> numbers;
  int nanCount = 0;
  for (float v : result) {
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
  struct Job {
    std::vector<float> values = std::vector<float>(20000, 2.5f);
    bool ok = false;
  } job;
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  // With 128 KiB for 20000 elements, one nested call per element would have about 6 bytes each,
  // far less than a stack frame needs. The values themselves live on the heap and take none of it.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 128 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* argument) -> void* {
                  Job& j = *static_cast<Job*>(argument);
                  j.values[12345] = 1.0f;  // one smaller value, so the pivot moves once
                  sortFloats(j.values.data(), 0, static_cast<std::int32_t>(j.values.size()) - 1);
                  j.ok = j.values[0] == 1.0f &&
                         std::all_of(j.values.begin() + 1, j.values.end(),
                                     [](float v) { return v == 2.5f; });
                  return nullptr;
                },
                &job),
            0);
  // The join must come before ok is read and before job goes out of scope, since the thread works
  // on it through a bare pointer.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_TRUE(job.ok);
}

// ---------------------------------------------------------------------------------
// Star picking

constexpr std::int32_t kUnset = -1;

// The default of -1 can never be a pixel coordinate, so an entry still holding it was not written
// by the picker.
void clearStarTable(std::int32_t value = kUnset) {
  std::fill(std::begin(plugin.starTable.starX), std::end(plugin.starTable.starX), value);
  std::fill(std::begin(plugin.starTable.starY), std::end(plugin.starTable.starY), value);
}

// Row-major pixels whose constructor also publishes the size globally. The picker sees the size of
// the Image constructed last, so two of different size should not be used in alternation.
struct Image {
  int width, height;
  std::vector<float> pixels;
  Image(int w, int h, float fill = 0.0f) : width(w), height(h), pixels(w * h, fill) {
    setGeometry(w, h);
  }
  float& at(int x, int y) { return pixels[x + y * width]; }
};

TEST(PickStars, RecordsTheBrightestSearchedPixelOfEveryCell) {
  Image image(205, 233);  // cells of 20 x 23: columns 8..11 and rows 8..14 are searched
  std::mt19937 random(9);
  std::uniform_real_distribution<float> dim(0.0f, 1.0f);
  for (float& v : image.pixels) v = dim(random);
  std::int32_t wantX[STAR_COUNT], wantY[STAR_COUNT];
  for (int k = 0; k < STAR_COUNT; ++k) {
    const int row = k / 10, column = k % 10;
    // The offsets k % 4 and k % 7 move the peak over all searched columns and rows. Cell 37, for
    // example, gets x = 7 * 20 + 8 + 1 = 149 and y = 3 * 23 + 8 + 2 = 79, with brightness 42 over
    // a background below 1.
    wantX[k] = column * 20 + 8 + k % 4;
    wantY[k] = row * 23 + 8 + k % 7;
    image.at(wantX[k], wantY[k]) = 5.0f + static_cast<float>(k);
    // Brighter, but in the margins of the cell: never searched.
    image.at(column * 20 + 7, row * 23 + 10) = 100.0f;
    // Offsets 7 and 12 across, and 7 and 15 down, lie just outside the searched block, so a bound
    // wrong by one on any side picks a 100 instead of the planted peak.
    image.at(column * 20 + 12, row * 23 + 10) = 100.0f;
    image.at(column * 20 + 9, row * 23 + 7) = 100.0f;
    image.at(column * 20 + 9, row * 23 + 15) = 100.0f;
  }
  // The remainder of the image belongs to no cell.
  image.at(203, 231) = 1000.0f;
  clearStarTable();
  pickStars(image.pixels.data());
  for (int k = 0; k < STAR_COUNT; ++k) {
    EXPECT_EQ(plugin.starTable.starX[k], wantX[k]) << "cell " << k;
    EXPECT_EQ(plugin.starTable.starY[k], wantY[k]) << "cell " << k;
  }
}

TEST(PickStars, FirstOfEqualMaximaWinsUpperRowThenLeft) {
  Image image(170 + 10 * 10, 170 + 10 * 10);  // cells of 27 x 27
  // Cell 0: equal maxima in two rows, the upper one on the right.
  image.at(17, 9) = 3.0f;
  // This pixel is further left but lower, so a column-by-column scan would wrongly find it first.
  image.at(10, 12) = 3.0f;
  // Cell 1: equal maxima in one row.
  image.at(27 + 15, 10) = 3.0f;
  image.at(27 + 11, 10) = 3.0f;
  clearStarTable();
  pickStars(image.pixels.data());
  EXPECT_EQ(plugin.starTable.starX[0], 17);
  EXPECT_EQ(plugin.starTable.starY[0], 9);
  EXPECT_EQ(plugin.starTable.starX[1], 27 + 11);
  EXPECT_EQ(plugin.starTable.starY[1], 10);
}

TEST(PickStars, KeepsEntriesOfCellsWithoutAPositivePixel) {
  Image image(180, 180, -1.0f);  // nothing positive except in cell 37
  // Cell 37 is row 3, column 7, and 18-pixel cells put its peak at (135, 63). The -1 background
  // shows that a pixel must be positive to count, not merely the largest in its cell.
  image.at(7 * 18 + 9, 3 * 18 + 9) = 2.0f;
  image.at(5 * 18 + 9, 1 * 18 + 9) = kNaN;  // cell 15: a NaN is never a star
  clearStarTable();
  pickStars(image.pixels.data());
  for (int k = 0; k < STAR_COUNT; ++k) {
    if (k == 37) continue;
    EXPECT_EQ(plugin.starTable.starX[k], kUnset) << k;
    EXPECT_EQ(plugin.starTable.starY[k], kUnset) << k;
  }
  EXPECT_EQ(plugin.starTable.starX[37], 7 * 18 + 9);
  EXPECT_EQ(plugin.starTable.starY[37], 3 * 18 + 9);
}

TEST(PickStars, NarrowCellsSearchOneColumnOrNothing) {
  // Width 175: cells of 17 columns, of which only offset 8 is searched.
  {
    Image image(175, 200, 1.0f);
    // Brightness grows to the right, so searching even one column past offset 8 would change x.
    // Rows are identical, so the tie goes to the first searched row, offset 8.
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 175; ++x) image.at(x, y) = 1.0f + static_cast<float>(x);
    clearStarTable();
    pickStars(image.pixels.data());
    for (int k = 0; k < STAR_COUNT; ++k) {
      EXPECT_EQ(plugin.starTable.starX[k], (k % 10) * 17 + 8) << k;  // 8, 25, ... 161
      EXPECT_EQ(plugin.starTable.starY[k], (k / 10) * 20 + 8) << k;
    }
  }
  // Below 170 on either side no pixel is searched at all.
  for (auto [w, h] : {std::pair{169, 400}, std::pair{400, 169}, std::pair{9, 9}, std::pair{0, 0}}) {
    // The fill is positive everywhere, so an unset entry can only mean that nothing was searched:
    // 169 / 10 gives cells of 16, and an 8-pixel margin on both sides leaves no column or row.
    Image image(w, h, 50.0f);
    clearStarTable();
    pickStars(image.pixels.data());
    for (int k = 0; k < STAR_COUNT; ++k) {
      ASSERT_EQ(plugin.starTable.starX[k], kUnset) << w << " x " << h;
      ASSERT_EQ(plugin.starTable.starY[k], kUnset) << w << " x " << h;
    }
  }
}

}  // namespace
