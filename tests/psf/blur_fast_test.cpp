// The fast blur pass against the plain one, bit for bit: every instruction set this
// processor runs, 1, 2 and 7 threads, over a table of awkward sizes, both models, and
// planes with NaN and infinities.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/plugin_state.h"
#include "psf/blur.h"
#include "psf/blur_fast.h"
#include "psf/blur_fast_kernels.h"
#include "psf/blur_plan.h"
#include "psf/blur_reference.h"
#include "psf/params.h"
#include "starfield/xorshift.h"

namespace {

struct Random : Xorshift32 {
  float uniform(float lo, float hi) {
    return lo + (hi - lo) * static_cast<float>(next() >> 8) * (1.0f / 16777216.0f);
  }
};

enum class NonFinite { None, Nan, Infinities, Both };

std::vector<float> randomPlane(std::int32_t width, std::int32_t height, std::uint32_t seed,
                               NonFinite nonFinite) {
  Random random{seed * 2654435761u + 1u};
  std::vector<float> plane(static_cast<std::size_t>(width) * height);
  // Wide dynamic range and both signs, so that the roundings really differ between
  // orders of summation.
  for (float& v : plane) v = random.uniform(-1.0f, 1.0f) * random.uniform(0.0f, 1.0e4f);
  const std::size_t n = plane.size();
  if (nonFinite == NonFinite::None || n < 8) return plane;
  for (std::size_t k = 0; k < n / 40 + 1; ++k) {
    const std::size_t at = random.next() % n;
    const bool nan = nonFinite == NonFinite::Nan || (nonFinite == NonFinite::Both && k % 2 == 0);
    plane[at] = nan ? std::numeric_limits<float>::quiet_NaN()
                    : (k % 3 == 0 ? -std::numeric_limits<float>::infinity()
                                  : std::numeric_limits<float>::infinity());
  }
  // Corners, where the clamped reads repeat them outward.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  plane[0] = nonFinite == NonFinite::Infinities ? inf : nan;
  plane[n - 1] = nonFinite == NonFinite::Nan ? nan : -inf;
  return plane;
}

// Every non-NaN bit equal, and NaN exactly where the reference has NaN. Used only where a
// plane holds NaNs and infinities together: an infinity times a zero tap makes the
// processor's default NaN, which has the other sign, and where it meets an input NaN in
// one addition the processor keeps the first operand's, an order compilers swap freely
// (the plain pass itself mixes both orders).
bool sameUpToNanBits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) != std::isnan(b[i])) return false;
    if (!std::isnan(a[i]) && std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return false;
  }
  return true;
}

std::size_t firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return i;
  return a.size();
}

std::vector<SimdIsa> isasToTest() {
  std::vector<SimdIsa> isas{SimdIsa::Scalar, SimdIsa::Sse2};
  for (SimdIsa wide : {SimdIsa::Avx2, SimdIsa::Avx512}) {
    setSimdIsa(wide);
    if (blurIsa() == wide) isas.push_back(wide);
  }
  setSimdIsa(SimdIsa::Auto);
  return isas;
}

struct PassCase {
  const char* name;
  std::int32_t width, height;
  PsfModel model;
  float majorCenter, majorCorner, minorRadius;  // the dialog's radii
  std::int32_t centerX, centerY;
  NonFinite nonFinite;
};

PsfParams paramsFor(const PassCase& c) {
  PsfParams p;
  const double diagonal =
      std::sqrt(static_cast<double>(c.width) * c.width + static_cast<double>(c.height) * c.height);
  const float half = static_cast<float>(diagonal * 0.5);
  p.minorVariance = c.minorRadius * c.minorRadius;
  p.majorRootAtCenter = static_cast<float>(std::sqrt(static_cast<double>(c.majorCenter)));
  const float cornerRoot = static_cast<float>(std::sqrt(static_cast<double>(c.majorCorner)));
  p.majorRootSlope = half > 0 ? (cornerRoot - p.majorRootAtCenter) / half : 0.0f;
  p.centerX = c.centerX;
  p.centerY = c.centerY;
  return p;
}

// Sizes: below one tile per axis (tile size 0), below the vector widths, tile widths 9 and
// 10 with their remainder tiles, odd sizes that leave vector tails everywhere, an optical
// centre off the image (kernels beyond the anchors) and one on a tile centre (r = 0).
const PassCase PASS_CASES[] = {
    {"tiny_7x5", 7, 5, ComaFieldCurvature, 2, 3, 1, 3, 2, NonFinite::None},
    {"narrow_3x40", 3, 40, TrackingError, 2, 3, 1, 1, 20, NonFinite::None},
    {"w9_tall_9x31", 9, 31, ComaFieldCurvature, 1, 2, 0.5f, 4, 15, NonFinite::None},
    {"tile9_95x97", 95, 97, ComaFieldCurvature, 2, 3, 1.5f, 47, 48, NonFinite::None},
    {"tile10_105x104", 105, 104, TrackingError, 2, 4, 1.2f, 52, 52, NonFinite::None},
    {"tile10_coma_105x91", 105, 91, ComaFieldCurvature, 1.5f, 5, 0.8f, 60, 30, NonFinite::None},
    {"odd_131x77", 131, 77, ComaFieldCurvature, 2.5f, 3.5f, 1, 65, 38, NonFinite::None},
    {"centre_on_tile_100x100", 100, 100, ComaFieldCurvature, 0, 0, 0, 45, 45, NonFinite::None},
    {"centre_off_image_120x90", 120, 90, ComaFieldCurvature, 1, 6, 1, -40, 200, NonFinite::None},
    {"wide_613x41", 613, 41, TrackingError, 3, 4, 2, 306, 20, NonFinite::None},
    {"tall_29x730", 29, 730, ComaFieldCurvature, 2, 3, 1, 14, 300, NonFinite::None},
    {"nan_101x99", 101, 99, ComaFieldCurvature, 2, 3, 1, 50, 49, NonFinite::Nan},
    {"inf_101x99", 101, 99, TrackingError, 2, 3, 1, 50, 49, NonFinite::Infinities},
    {"nan_inf_97x103", 97, 103, ComaFieldCurvature, 2, 3, 1, 48, 51, NonFinite::Both},
};

class FastPass : public ::testing::TestWithParam<PassCase> {};

TEST_P(FastPass, MatchesReferenceBitForBit) {
  const PassCase& c = GetParam();
  // The plain pass reads and writes through the plane operations, which take the
  // geometry from the plug-in's state.
  plugin.width = c.width;
  plugin.height = c.height;
  static BlurPlan plan;  // large; one is enough
  planBlur(paramsFor(c), c.width, c.height, c.model, plan);
  const std::vector<float> in = randomPlane(c.width, c.height, c.width * 977u + c.height, c.nonFinite);
  const std::size_t n = in.size();
  // The outputs start with the same pattern and carry guards beyond the plane: pixels the
  // reference leaves alone must stay alone, and nothing may be written past the end.
  const float sentinel = -12345.678f;
  std::vector<float> expected(n + 16, sentinel);
  blurPassReference(in.data(), expected.data(), plan);
  for (SimdIsa isa : isasToTest()) {
    for (std::int32_t threads : {1, 2, 7}) {
      SCOPED_TRACE(std::string(simdIsaName(isa)) + ", " + std::to_string(threads) + " threads");
      setSimdIsa(isa);
      setComputeThreads(threads);
      std::vector<float> got(n + 16, sentinel);
      blurPassFast(in.data(), got.data(), plan);
      if (c.nonFinite == NonFinite::Both) {
        EXPECT_TRUE(sameUpToNanBits(expected, got)) << "first difference at "
                                                    << firstDifference(expected, got);
      } else {
        EXPECT_EQ(0, std::memcmp(expected.data(), got.data(), (n + 16) * sizeof(float)))
            << "first difference at " << firstDifference(expected, got);
      }
    }
  }
  setSimdIsa(SimdIsa::Auto);
  setComputeThreads(0);
}

INSTANTIATE_TEST_SUITE_P(Table, FastPass, ::testing::ValuesIn(PASS_CASES),
                         [](const ::testing::TestParamInfo<PassCase>& info) {
                           return std::string(info.param.name);
                         });

// A plan whose last tiles reach past the grid (planBlur makes none, but the plain pass
// copes, writing only inside): the fast pass must neither write outside the plane nor
// differ.
TEST(FastPassGuards, TilesBeyondTheGridAreClipped) {
  constexpr std::int32_t W = 37, H = 29;
  plugin.width = W;
  plugin.height = H;
  static BlurPlan plan;
  const PassCase c{"beyond", W, H, TrackingError, 2, 3, 1, 18, 14, NonFinite::None};
  planBlur(paramsFor(c), W, H, c.model, plan);
  for (TileRect& r : plan.tiles[TILE_COUNT - 1]) r.y1 = H + 5;
  for (auto& row : plan.tiles) row[TILE_COUNT - 1].x1 = W + 9;
  const std::vector<float> in = randomPlane(W, H, 3, NonFinite::None);
  std::vector<float> expected(in.size() + 64, 1.0f), got(in.size() + 64, 1.0f);
  blurPassReference(in.data(), expected.data(), plan);
  for (std::int32_t threads : {1, 7}) {
    setComputeThreads(threads);
    blurPassFast(in.data(), got.data(), plan);
    EXPECT_EQ(0, std::memcmp(expected.data(), got.data(), got.size() * sizeof(float)))
        << threads << " threads";
  }
  setComputeThreads(0);
}

// The strip kernels write exactly the pixels they are given: a pixel beyond the strip
// belongs to the neighbouring tile, with another kernel and maybe another thread. Every
// width from 1 to past a group of the widest vectors in one row, 1 to 9 rows, against
// the scalar loop.
// The passes as a wavefront against the plain passes one after another: one-row bands
// (tiles of height 1, whose neighbours four rows away are four bands away), tiles of
// several strips, a single column and a single row, more passes than one wavefront
// takes, the first pass's input overwritten by the second as in place, and more threads
// than bands.
TEST(FastPasses, AWavefrontMatchesThePassesOneByOne) {
  struct Case {
    std::int32_t width, height, passes;
  } cases[] = {{23, 15, 5}, {9, 12, 3}, {1, 40, 2}, {64, 1, 4}, {131, 97, 33}, {40, 175, 1}, {61, 233, 6}, {37, 710, 3}};
  for (const Case& c : cases) {
    const PassCase radii{"", c.width, c.height, ComaFieldCurvature, 2, 3, 1, c.width / 3, c.height / 2,
                         NonFinite::None};
    static BlurPlan plan;
    planBlur(paramsFor(radii), c.width, c.height, ComaFieldCurvature, plan);
    const std::vector<float> src = randomPlane(c.width, c.height, static_cast<std::uint32_t>(c.width * c.height),
                                               NonFinite::None);
    std::vector<float> expected = src, scratch(src.size());
    for (std::int32_t p = 0; p < c.passes; ++p) {
      blurPassReference(expected.data(), scratch.data(), plan);
      expected.swap(scratch);
    }
    for (std::int32_t threads : {1, 3, 16}) {
      SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", " +
                   std::to_string(c.passes) + " passes, " + std::to_string(threads) + " threads");
      setComputeThreads(threads);
      for (bool inPlace : {false, true}) {
        std::vector<float> even(src.size(), -1.0f), odd = inPlace ? src : std::vector<float>(src.size(), -1.0f);
        const float* first = inPlace ? odd.data() : src.data();
        ASSERT_TRUE(blurPassesFast(first, even.data(), odd.data(), c.passes, plan));
        const std::vector<float>& got = c.passes % 2 == 1 ? even : odd;
        EXPECT_EQ(0, std::memcmp(expected.data(), got.data(), expected.size() * sizeof(float)))
            << (inPlace ? "in place" : "apart") << ", first difference at " << firstDifference(expected, got);
      }
    }
    setComputeThreads(0);
  }
}

TEST(FastStrips, WriteExactlyTheirStrip) {
  constexpr std::int32_t MAX_N = 200, MAX_ROWS = 9, OUT_W = MAX_N + 8;
  Random random{7};
  const std::size_t stride = MAX_N + 8;
  std::vector<double> src(stride * (MAX_ROWS + 8));
  for (double& v : src) v = static_cast<double>(random.uniform(-100.0f, 100.0f));
  double kd[81];
  for (double& k : kd) k = static_cast<double>(random.uniform(-0.2f, 0.5f));

  std::vector<std::pair<const char*, BlurStripFunction>> kernels{{"sse2", blurStripSse2}};
#if defined(DECONV_HAVE_AVX2)
  setSimdIsa(SimdIsa::Avx2);
  if (blurIsa() == SimdIsa::Avx2) kernels.push_back({"avx2", blurStripAvx2});
  setSimdIsa(SimdIsa::Auto);
#endif
#if defined(DECONV_HAVE_AVX512)
  setSimdIsa(SimdIsa::Avx512);
  if (blurIsa() == SimdIsa::Avx512) kernels.push_back({"avx512", blurStripAvx512});
  setSimdIsa(SimdIsa::Auto);
#endif
  const float sentinel = -7.5f;
  for (const auto& [name, kernel] : kernels) {
    for (std::int32_t rows = 1; rows <= MAX_ROWS; ++rows) {
      for (std::int32_t n = 1; n <= MAX_N; ++n) {
        // The output sits inside a larger plane: one pixel of margin on every side.
        std::vector<float> expected(static_cast<std::size_t>(OUT_W) * (rows + 2), sentinel);
        std::vector<float> got = expected;
        blurStripScalar(src.data(), stride, rows, n, kd, expected.data() + OUT_W + 1, OUT_W);
        kernel(src.data(), stride, rows, n, kd, got.data() + OUT_W + 1, OUT_W);
        ASSERT_EQ(0, std::memcmp(expected.data(), got.data(), expected.size() * sizeof(float)))
            << name << ", " << rows << " rows of " << n << ", first difference at "
            << firstDifference(expected, got);
      }
    }
  }
}

// The whole blur, many passes and the switch between the paths, on the plug-in's state.
struct WholeCase {
  const char* name;
  PsfModel model;
  float majorCenter, majorCorner, minorRadius;
  // The fast path starts its alternation on the side that ends in dst: both parities.
  bool evenPasses;
};

class FastWholeBlur : public ::testing::TestWithParam<WholeCase> {};

std::vector<float> blurWhole(const std::vector<float>& src, const PsfParams& params,
                             ComputePath path, std::int32_t threads) {
  setComputePath(path);
  setComputeThreads(threads);
  std::vector<float> dst(src.size(), 0.0f);
  EXPECT_TRUE(blurWithPsf(src.data(), dst.data(), params));
  setComputePath(ComputePath::Fast);
  setComputeThreads(0);
  return dst;
}

bool readShippedImage(std::vector<float>& pixels, std::int32_t width, std::int32_t height) {
  const std::string path = std::string(DECONV_FAST_TEST_DATA) + "/hubble_131x97.f32";
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  pixels.assign(static_cast<std::size_t>(width) * height, 0.0f);
  const std::size_t got = std::fread(pixels.data(), sizeof(float), pixels.size(), f);
  std::fclose(f);
  return got == pixels.size();
}

// A crop of the Hubble Deep Field from scikit-image's data (grey, scaled to 0 .. 1000):
// real stars and galaxies rather than a synthetic field.
TEST_P(FastWholeBlur, RealImageManyPassesMatchesReference) {
  const WholeCase& c = GetParam();
  constexpr std::int32_t W = 131, H = 97;
  std::vector<float> image;
  ASSERT_TRUE(readShippedImage(image, W, H));
  plugin.width = W;
  plugin.height = H;
  plugin.psfModel = c.model;
  const PassCase radii{c.name, W, H, c.model, c.majorCenter, c.majorCorner, c.minorRadius,
                       70, 40, NonFinite::None};
  const PsfParams params = paramsFor(radii);
  static BlurPlan plan;
  planBlur(params, W, H, c.model, plan);
  ASSERT_GT(plan.passes, 1) << "the case should exercise several passes";
  ASSERT_EQ(c.evenPasses, plan.passes % 2 == 0) << plan.passes << " passes";

  const std::vector<float> expected = blurWhole(image, params, ComputePath::Reference, 1);
  for (std::int32_t threads : {1, 2, 7}) {
    const std::vector<float> got = blurWhole(image, params, ComputePath::Fast, threads);
    EXPECT_EQ(0, std::memcmp(expected.data(), got.data(), expected.size() * sizeof(float)))
        << threads << " threads, first difference at " << firstDifference(expected, got);
  }
  // In place, as the callers may use it.
  setComputePath(ComputePath::Fast);
  std::vector<float> inPlace = image;
  EXPECT_TRUE(blurWithPsf(inPlace.data(), inPlace.data(), params));
  EXPECT_EQ(0, std::memcmp(expected.data(), inPlace.data(), expected.size() * sizeof(float)));
}

INSTANTIATE_TEST_SUITE_P(Models, FastWholeBlur,
                         ::testing::Values(WholeCase{"coma", ComaFieldCurvature, 2, 4, 1.5f, false},
                                           WholeCase{"coma_even", ComaFieldCurvature, 1.5f, 2.5f, 1, true},
                                           WholeCase{"tracking", TrackingError, 3, 3, 2, false}),
                         [](const ::testing::TestParamInfo<WholeCase>& info) {
                           return std::string(info.param.name);
                         });

// The switches, as a benchmark or the command line would use them.
TEST(BlurSwitches, SettersChooseThePathAndThreads) {
  setComputePath(ComputePath::Reference);
  EXPECT_EQ(ComputePath::Reference, computePath());
  setComputePath(ComputePath::Fast);
  EXPECT_EQ(ComputePath::Fast, computePath());
  setComputeThreads(3);
  EXPECT_EQ(3, computeThreads());
  setComputeThreads(0);  // back to every hardware thread
  EXPECT_GE(computeThreads(), 1);
  setSimdIsa(SimdIsa::Scalar);
  EXPECT_EQ(SimdIsa::Scalar, blurIsa());
  setSimdIsa(SimdIsa::Auto);
  EXPECT_NE(SimdIsa::Scalar, blurIsa());
  // A narrower set asked for is kept to, on a processor with a wider one too.
  setSimdIsa(SimdIsa::Avx2);
  EXPECT_NE(SimdIsa::Avx512, blurIsa());
  setSimdIsa(SimdIsa::Auto);
}

TEST(BlurSwitches, TheChoiceAsPrinted) {
  struct Case {
    ComputePath path;
    SimdIsa isa;
    std::int32_t threads;
    const char* printed;
  };
  const Case cases[] = {
      {ComputePath::Fast, SimdIsa::Sse2, 15, "fast (sse2, 15 threads)"},
      {ComputePath::Fast, SimdIsa::Scalar, 1, "fast (scalar, 1 thread)"},
      {ComputePath::Reference, SimdIsa::Sse2, 8, "reference (1 thread)"},
  };
  for (const Case& c : cases) {
    setComputePath(c.path);
    setSimdIsa(c.isa);
    setComputeThreads(c.threads);
    EXPECT_EQ(describeComputePath(), c.printed);
  }
  setComputePath(ComputePath::Fast);
  setSimdIsa(SimdIsa::Auto);
  setComputeThreads(0);
}

}  // namespace

namespace {

// Run by CTest a second time with DECONV_BLUR and DECONV_THREADS set; skipped otherwise.
TEST(BlurEnvironment, ReadAtFirstUse) {
  const char* blur = std::getenv("DECONV_BLUR");
  const char* threads = std::getenv("DECONV_THREADS");
  if (blur == nullptr && threads == nullptr) GTEST_SKIP() << "no DECONV_BLUR or DECONV_THREADS";
  if (blur != nullptr && std::string(blur) == "reference") {
    EXPECT_EQ(ComputePath::Reference, computePath());
  }
  if (blur != nullptr && std::string(blur) == "scalar") {
    EXPECT_EQ(SimdIsa::Scalar, blurIsa());
  }
  if (blur != nullptr && std::string(blur) == "avx512") {
    EXPECT_EQ(SimdIsa::Avx512, requestedSimdIsa());
  }
  if (threads != nullptr) {
    EXPECT_EQ(std::atoi(threads), computeThreads());
  }
}

}  // namespace
