#include "image/plane.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/plugin_state.h"
#include "platform/large_pages.h"

namespace {

constexpr float kSentinel = -12345.0f;

void setGeometry(std::int32_t width, std::int32_t height) {
  plugin.width = width;
  plugin.height = height;
}

// A plane of the current geometry whose pixel (x, y) holds 100 * y + x, with sentinels
// before and after it to catch writes outside.
struct GuardedPlane {
  static constexpr int kGuard = 8;
  std::vector<float> storage;
  explicit GuardedPlane(std::int32_t width, std::int32_t height)
      : storage(static_cast<std::size_t>(width * height + 2 * kGuard), kSentinel) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) data()[x + y * width] = static_cast<float>(100 * y + x);
  }
  float* data() { return storage.data() + kGuard; }
  bool guardsIntact() const {
    for (int i = 0; i < kGuard; ++i) {
      if (storage[i] != kSentinel || storage[storage.size() - 1 - i] != kSentinel) return false;
    }
    return true;
  }
};

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

TEST(GetPixel, ClampsEachCoordinateIntoTheGrid) {
  setGeometry(4, 3);
  GuardedPlane plane(4, 3);
  struct Case {
    std::int32_t x, y, wantX, wantY;
  };
  const Case cases[] = {
      {2, 1, 2, 1},      {-5, 1, 0, 1},   {1, -7, 1, 0},     {4, 1, 3, 1},
      {1, 3, 1, 2},      {14, 13, 3, 2},  {-1, -1, 0, 0},    {-3, 9, 0, 2},
      {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), 0, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getPixel(plane.data(), c.x, c.y), static_cast<float>(100 * c.wantY + c.wantX))
        << "at (" << c.x << ", " << c.y << ")";
  }
}

TEST(GetPixel, OneByOneGridAlwaysGivesItsPixel) {
  setGeometry(1, 1);
  const float only = 7.5f;
  for (std::int32_t x : {-3, 0, 1, 50}) {
    for (std::int32_t y : {-9, 0, 1, 2}) EXPECT_EQ(getPixel(&only, x, y), only);
  }
}

TEST(GetPixel, EmptyGridReadsNothingAndGivesZero) {
  // A null plane: any read would crash.
  for (auto [w, h] : {std::pair{0, 0}, std::pair{0, 5}, std::pair{5, 0}}) {
    setGeometry(w, h);
    EXPECT_EQ(getPixel(nullptr, 0, 0), 0.0f);
    EXPECT_EQ(getPixel(nullptr, 3, -2), 0.0f);
  }
}

TEST(PutPixel, WritesInsideAndIgnoresEveryCoordinateOutside) {
  setGeometry(4, 3);
  GuardedPlane plane(4, 3);
  const GuardedPlane untouched(4, 3);
  const std::pair<std::int32_t, std::int32_t> outside[] = {
      {-1, 0}, {4, 0}, {0, -1}, {0, 3}, {-1, -1}, {4, 3}, {3, -1}, {-1, 2},
  };
  for (auto [x, y] : outside) putPixel(plane.data(), x, y, 99.0f);
  EXPECT_EQ(plane.storage, untouched.storage);

  putPixel(plane.data(), 3, 2, 99.0f);
  putPixel(plane.data(), 0, 0, 98.0f);
  EXPECT_EQ(plane.data()[3 + 2 * 4], 99.0f);
  EXPECT_EQ(plane.data()[0], 98.0f);
  EXPECT_TRUE(plane.guardsIntact());
}

TEST(PutPixel, EmptyGridWritesNothing) {
  setGeometry(0, 0);
  putPixel(nullptr, 0, 0, 1.0f);  // would crash if it wrote
}

TEST(ElementWise, MatchSinglePrecisionOperations) {
  setGeometry(3, 2);
  const std::vector<float> a = {1.0f, 0.1f, -3.5f, 1e30f, 16777216.0f, 0.3f};
  const std::vector<float> b = {3.0f, 0.2f, 2.25f, 1e10f, 1.0f, -0.7f};
  struct Op {
    const char* name;
    void (*apply)(float*, const float*);
    float (*naive)(float, float);
  };
  const Op ops[] = {
      {"add", addPlane, [](float x, float y) { return x + y; }},
      {"sub", subPlane, [](float x, float y) { return x - y; }},
      {"mul", mulPlane, [](float x, float y) { return x * y; }},
      {"div", divPlane, [](float x, float y) { return x / y; }},
  };
  for (const Op& op : ops) {
    std::vector<float> result = a;
    const std::vector<float> divisor = b;
    op.apply(result.data(), divisor.data());
    EXPECT_EQ(divisor, b) << op.name << " changed its second operand";
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(bits(result[i]), bits(op.naive(a[i], b[i]))) << op.name << " at " << i;
    }
  }
}

TEST(ElementWise, DivisionByZeroFollowsIeeeAndLeavesOtherPixels) {
  setGeometry(5, 1);
  std::vector<float> a = {2.0f, -2.0f, 0.0f, 6.0f, 1.0f};
  const std::vector<float> b = {0.0f, 0.0f, 0.0f, 3.0f, -0.0f};
  divPlane(a.data(), b.data());
  EXPECT_EQ(a[0], std::numeric_limits<float>::infinity());
  EXPECT_EQ(a[1], -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(a[2]));
  EXPECT_EQ(a[3], 2.0f);
  EXPECT_EQ(a[4], -std::numeric_limits<float>::infinity());
}

TEST(CopyPlane, CopiesEveryBit) {
  setGeometry(3, 2);
  const std::uint32_t patterns[] = {
      0x7FC00001u,  // quiet NaN with a payload
      0x7F800001u,  // signalling NaN
      0xFFC12345u,  // negative NaN
      0x80000000u,  // -0
      0x00000001u,  // smallest subnormal
      0xFF800000u,  // -infinity
  };
  std::vector<float> src;
  for (std::uint32_t p : patterns) src.push_back(std::bit_cast<float>(p));
  std::vector<float> dst(src.size(), 0.0f);
  copyPlane(src.data(), dst.data());
  for (std::size_t i = 0; i < src.size(); ++i) EXPECT_EQ(bits(dst[i]), patterns[i]) << i;
}

TEST(ElementWise, EmptyGridChangesNothing) {
  for (auto [w, h] : {std::pair{0, 0}, std::pair{0, 4}, std::pair{4, 0}, std::pair{-2, 3}}) {
    setGeometry(w, h);
    std::vector<float> a(4, 1.0f);
    const std::vector<float> b(4, 0.0f);
    copyPlane(b.data(), a.data());
    addPlane(a.data(), b.data());
    subPlane(a.data(), b.data());
    mulPlane(a.data(), b.data());
    divPlane(a.data(), b.data());
    EXPECT_EQ(a, std::vector<float>(4, 1.0f)) << w << " x " << h;
  }
}

TEST(AllocPlane, RefusesWhatA32BitByteCountCannotHold) {
  struct Case {
    std::int32_t width, height;
    bool allocates;
  };
  const Case cases[] = {
      {3, 2, true},
      {0, 0, true},  // a real, empty block: nullptr is kept for "no memory"
      {0, 1000, true},
      {65536, 8192, false},  // exactly 2^31 bytes
      {46341, 46341, false},  // the pixel count fits, the byte count does not
      {-1, 10, false},
  };
  for (const Case& c : cases) {
    setGeometry(c.width, c.height);
    Plane plane = allocPlane();
    EXPECT_EQ(plane != nullptr, c.allocates) << c.width << " x " << c.height;
    if (plane != nullptr && c.width > 0 && c.height > 0) {
      // Writable end to end.
      plane[0] = 1.0f;
      plane[c.width * c.height - 1] = 2.0f;
    }
    freePlane(plane);
  }
  freePlane(nullptr);
}

// The blur takes its pass plane twice an iteration: a large one comes back as it was
// given, for the same geometry only, and goes with the run's planes.
TEST(ScratchPlane, ALargeOneIsKeptForTheSameGeometryOnly) {
  setGeometry(1024, 1024);  // 4 MB
  Plane first = takeScratchPlane();
  ASSERT_NE(first, nullptr);
  first[1024 * 1024 - 1] = 3.0f;
  giveBackScratchPlane(first);
  Plane again = takeScratchPlane();
  EXPECT_EQ(again, first);
  EXPECT_EQ(again[1024 * 1024 - 1], 3.0f);
  giveBackScratchPlane(again);

  setGeometry(1024, 1100);  // another image: the kept plane is too small for it
  Plane larger = takeScratchPlane();
  ASSERT_NE(larger, nullptr);
  larger[1024 * 1100 - 1] = 1.0f;
  giveBackScratchPlane(larger);
  releaseRunPlanes();  // the run's end drops it
  Plane fresh = takeScratchPlane();
  ASSERT_NE(fresh, nullptr);
  fresh[1024 * 1100 - 1] = 1.0f;
  giveBackScratchPlane(fresh);
  releaseWorkingPlanes();

  setGeometry(16, 16);  // small planes are not worth keeping
  Plane small = takeScratchPlane();
  ASSERT_NE(small, nullptr);
  giveBackScratchPlane(small);
  releaseWorkingPlanes();
}

// Backing a buffer's pages over threads keeps what pages already touched hold, page
// starts included, from a start that is not on a page; the others stay as the system
// gives them.
TEST(PopulateLarge, BacksEveryPageAndKeepsWhatTheyHold) {
  const std::int32_t threads = largeBufferThreads();
  largeBufferThreads() = 4;
  constexpr std::size_t kBytes = 20 * LARGE_PAGE_BYTES + 12345;
  auto* block = static_cast<unsigned char*>(allocLarge(kBytes));
  ASSERT_NE(block, nullptr);
  const std::vector<std::size_t> written = {0,    1, 4095, 4096, 7 * LARGE_PAGE_BYTES, 7 * LARGE_PAGE_BYTES + 17,
                                            kBytes - 1};
  for (std::size_t at : written) block[at] = static_cast<unsigned char>(at % 251 + 1);
  populateLarge(block + 3, kBytes - 3);
  for (std::size_t at : written) EXPECT_EQ(block[at], at % 251 + 1) << at;
  for (std::size_t page : {1, 2, 6, 8, 13, 19}) EXPECT_EQ(block[page * LARGE_PAGE_BYTES + 4096], 0) << page;
  std::free(block);
  largeBufferThreads() = threads;
}

}  // namespace
