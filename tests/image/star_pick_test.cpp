#include "image/star_pick.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "base/plugin_state.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

void setGeometry(std::int32_t width, std::int32_t height) {
  plugin.width = width;
  plugin.height = height;
}


constexpr std::int32_t kUnset = -1;

void clearStarTable(std::int32_t value = kUnset) {
  std::fill(std::begin(plugin.starTable.starX), std::end(plugin.starTable.starX), value);
  std::fill(std::begin(plugin.starTable.starY), std::end(plugin.starTable.starY), value);
}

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
    wantX[k] = column * 20 + 8 + k % 4;
    wantY[k] = row * 23 + 8 + k % 7;
    image.at(wantX[k], wantY[k]) = 5.0f + static_cast<float>(k);
    // Brighter, but in the margins of the cell: never searched.
    image.at(column * 20 + 7, row * 23 + 10) = 100.0f;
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
