// The star search and the fit spread over threads, with neighbours looked up in a grid,
// against the plain path: one thread and every pair compared. Same bits, every field.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "image/fast_path.h"
#include "psffit/estimate.h"
#include "synthetic.h"

namespace {

bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expectSameStars(const std::vector<psffit::Star>& fast, const std::vector<psffit::Star>& plain) {
  ASSERT_EQ(fast.size(), plain.size());
  for (std::size_t n = 0; n < fast.size(); ++n) {
    const psffit::Star &a = fast[n], &b = plain[n];
    EXPECT_TRUE(same(a.x, b.x) && same(a.y, b.y) && same(a.peak, b.peak) && same(a.sky, b.sky) &&
                same(a.snr, b.snr) && same(a.residual, b.residual))
        << "star " << n << " at (" << b.x << ", " << b.y << ")";
    EXPECT_TRUE(same(a.moments.xx, b.moments.xx) && same(a.moments.xy, b.moments.xy) &&
                same(a.moments.yy, b.moments.yy))
        << "star " << n;
    EXPECT_EQ(a.why, b.why) << "star " << n;
  }
}

void expectSameEstimate(const psffit::PsfEstimate& fast, const psffit::PsfEstimate& plain) {
  EXPECT_TRUE(same(fast.search.noise, plain.search.noise));
  expectSameStars(fast.search.stars, plain.search.stars);
  ASSERT_EQ(fast.fit.ok, plain.fit.ok);
  EXPECT_TRUE(same(fast.fit.fields.minorRadius, plain.fit.fields.minorRadius) &&
              same(fast.fit.fields.majorCenter, plain.fit.fields.majorCenter) &&
              same(fast.fit.fields.majorCorner, plain.fit.fields.majorCorner));
  EXPECT_EQ(fast.fit.fields.centerX, plain.fit.fields.centerX);
  EXPECT_EQ(fast.fit.fields.centerY, plain.fit.fields.centerY);
  EXPECT_TRUE(same(fast.fit.residual, plain.fit.residual));
  EXPECT_EQ(fast.failed, plain.failed);
}

psffit::PsfEstimate estimateOn(const std::vector<float>& pixels, int width, int height, ComputePath path,
                               std::int32_t threads, float factor = 1.0f) {
  setComputePath(path);
  setComputeThreads(threads);
  psffit::PsfEstimate e = psffit::measurePsf({pixels.data(), width, height, factor}, psffit::Model::Coma);
  setComputePath(ComputePath::Fast);
  setComputeThreads(0);
  return e;
}

// Stars close enough to crowd each other, clipped cores (the frame's maximum shared by
// several pixels), blanks and masked zeros on a sky well away from 0, and stars at the
// edges: every reason a source is kept or left out, on more bands of rows and more
// chunks of candidates than there are threads.
std::vector<float> crowdedField(synthetic::Field& f) {
  f.width = 520;
  f.height = 430;
  f.centerX = 300;
  f.centerY = 180;
  f.spacing = 13;
  f.clip = 5000;
  std::vector<float> pixels = synthetic::makeField(f);
  for (int y = 200; y < 204; ++y)
    for (int x = 100; x < 160; ++x) pixels[static_cast<std::size_t>(y) * f.width + x] = NAN;
  for (int x = 300; x < 340; ++x) pixels[static_cast<std::size_t>(90) * f.width + x] = 0.0f;
  return pixels;
}

TEST(SearchPaths, ThreadsAndTheNeighbourGridChangeNoBit) {
  synthetic::Field f;
  const std::vector<float> pixels = crowdedField(f);
  const psffit::PsfEstimate plain = estimateOn(pixels, f.width, f.height, ComputePath::Reference, 1);
  int crowded = 0, kept = 0;
  for (const psffit::Star& s : plain.search.stars) {
    crowded += s.why == psffit::Rejection::Crowded;
    kept += s.used();
  }
  ASSERT_GT(crowded, 0);
  ASSERT_GT(kept, 20);
  for (std::int32_t threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    expectSameEstimate(estimateOn(pixels, f.width, f.height, ComputePath::Fast, threads), plain);
  }
}

// The tool hands the search the plug-in's pixels, times 2^k, to be read times 2^-k: on
// either path the same stars as on the image itself, clipped cores, blanks and masked
// zeros included, whether the scale is up or down.
TEST(SearchPaths, PixelsHeldTimesAPowerOfTwoAreReadAsTheImageItself) {
  synthetic::Field f;
  const std::vector<float> pixels = crowdedField(f);
  for (const ComputePath path : {ComputePath::Reference, ComputePath::Fast}) {
    const psffit::PsfEstimate own = estimateOn(pixels, f.width, f.height, path, 4);
    for (const int k : {4, 16, -3}) {
      SCOPED_TRACE(k);
      std::vector<float> held(pixels);
      for (float& v : held) v = std::ldexp(v, k);
      expectSameEstimate(estimateOn(held, f.width, f.height, path, 4, std::ldexp(1.0f, -k)), own);
    }
  }
}

}  // namespace
