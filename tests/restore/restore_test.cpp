// The restoration of a plane: the sky it holds fixed, the light it keeps, what zero
// weights do, when it stops, and that its fast form gives the plain one's bits.
#include "restore/restore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "image/fast_path.h"
#include "psf/blur_plan.h"
#include "psf/params.h"
#include "restore/blur_op.h"
#include "restore/sky.h"

namespace {

struct Field {
  std::int32_t width = 0, height = 0;
  std::unique_ptr<restore::PlanBlur> blur;
  std::vector<float> truth, data, sky;  // truth: the stars alone, unblurred
  std::vector<std::pair<int, int>> stars;
  double noise = 0;
};

// Point stars on a grid blurred by the engine's PSF (minor 0.8, major 1.0 at the centre
// and 2.4 at the corners), over a sky with a gradient, with Gaussian noise.
Field makeField(std::int32_t size, double flux, double noise, unsigned seed = 7) {
  Field f;
  f.width = f.height = size;
  const PsfParams p = psfParamsFromFields(0.8f, 1.0f, 2.4f, size / 2, size / 2, halfDiagonalOf(size, size));
  BlurPlan plan;
  planBlur(p, size, size, ComaFieldCurvature, plan);
  restore::normaliseKernels(plan);
  f.blur = restore::PlanBlur::make(plan);
  const std::size_t n = static_cast<std::size_t>(size) * size;
  f.truth.assign(n, 0.0f);
  for (int y = 12; y < size - 8; y += 20)
    for (int x = 12; x < size - 8; x += 20) {
      f.truth[static_cast<std::size_t>(y) * size + x] = static_cast<float>(flux);
      f.stars.emplace_back(x, y);
    }
  f.data.assign(n, 0.0f);
  f.blur->forward(f.truth.data(), f.data.data());
  f.sky.resize(n);
  std::mt19937 random(seed);
  std::normal_distribution<double> gauss(0.0, noise);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * size + x;
      f.sky[i] = static_cast<float>(200.0 + 0.05 * x + 0.02 * y);
      f.data[i] = static_cast<float>(f.data[i] + f.sky[i] + (noise > 0 ? gauss(random) : 0.0));
    }
  f.noise = noise;
  return f;
}

// The light within `radius` of each star (the true sky taken off), over its true flux,
// in the median.
double fluxKept(const Field& f, const std::vector<float>& out, int radius, double flux) {
  std::vector<double> ratios;
  for (auto [sx, sy] : f.stars) {
    double sum = 0;
    for (int y = sy - radius; y <= sy + radius; ++y)
      for (int x = sx - radius; x <= sx + radius; ++x) {
        if (x < 0 || y < 0 || x >= f.width || y >= f.height || (x - sx) * (x - sx) + (y - sy) * (y - sy) > radius * radius) continue;
        const std::size_t i = static_cast<std::size_t>(y) * f.width + x;
        sum += out[i] - f.sky[i];
      }
    ratios.push_back(sum / flux);
  }
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

TEST(Restore, NoiselessStarsGatherTheirLightAndKeepIt) {
  const Field f = makeField(160, 5000, 0);
  std::vector<float> out(f.data.size());
  restore::Options o;
  o.iterations = 30;
  restore::Outcome outcome;
  ASSERT_TRUE(restore::restorePlane(f.data.data(), nullptr, f.sky.data(), 1.0, *f.blur, o, out.data(), outcome));
  EXPECT_EQ(outcome.iterations, 30);
  EXPECT_EQ(outcome.stoppedBy, "count");
  EXPECT_NEAR(fluxKept(f, out, 8, 5000), 1.0, 0.003);
  EXPECT_GT(fluxKept(f, out, 2, 5000), 0.93);
  const double input = fluxKept(f, f.data, 2, 5000);
  EXPECT_LT(input, 0.85);
}

// Extrapolated iterations go as far in 30 blur pairs as plain ones in many more.
TEST(Restore, ExtrapolationGoesFurtherInTheSameBlurs) {
  const Field f = makeField(120, 5000, 0);
  std::vector<float> fast(f.data.size()), plain(f.data.size());
  restore::Options o;
  o.iterations = 20;
  restore::Outcome outcome;
  ASSERT_TRUE(restore::restorePlane(f.data.data(), nullptr, f.sky.data(), 1.0, *f.blur, o, fast.data(), outcome));
  o.accelerate = false;
  o.iterations = 60;
  ASSERT_TRUE(restore::restorePlane(f.data.data(), nullptr, f.sky.data(), 1.0, *f.blur, o, plain.data(), outcome));
  EXPECT_GT(fluxKept(f, fast, 1, 5000), fluxKept(f, plain, 1, 5000));
}

// Compared with the data as they are, the sky as the model's background, the estimate
// takes more light than the data hold until it has converged; compared above a low
// background it keeps the light from the first iteration on.
TEST(Restore, LowBackgroundKeepsTheLightBeforeConvergence) {
  const Field f = makeField(160, 5000, 0);
  std::vector<float> out(f.data.size());
  for (double damping : {-1.0, 3.0}) {
    SCOPED_TRACE(damping);
    restore::Options o;
    o.iterations = 8;
    o.damping = damping;
    o.residualRadius = 0;
    o.levelBox = 0;
    restore::Outcome outcome;
    ASSERT_TRUE(restore::restorePlane(f.data.data(), nullptr, f.sky.data(), 1.0, *f.blur, o, out.data(), outcome));
    const double kept = fluxKept(f, out, 8, 5000);
    if (damping < 0)
      EXPECT_GT(kept, 1.03);
    else
      EXPECT_NEAR(kept, 1.0, 0.012);
  }
}

// On a sky with noise and nothing else, the estimate held non-negative takes the
// noise's upward half as light; the level measured on the model takes it off again, and
// so does the data's residual from the model handed back smoothed.
TEST(Restore, RectifiedNoiseAddsNoLightToTheResult) {
  Field f = makeField(128, 0, 5.0);
  for (std::int32_t box : {0, 64, -1}) {
    SCOPED_TRACE(box);
    std::vector<float> out(f.data.size());
    restore::Options o;
    o.iterations = 20;
    o.residualRadius = box < 0 ? 8 : 0;
    o.levelBox = std::max(box, 0);
    restore::Outcome outcome;
    ASSERT_TRUE(restore::restorePlane(f.data.data(), nullptr, f.sky.data(), f.noise, *f.blur, o, out.data(), outcome));
    double added = 0;
    for (std::size_t i = 0; i < out.size(); ++i) added += out[i] - (box < 0 ? f.data[i] : f.sky[i]);
    added /= static_cast<double>(out.size()) * f.noise;
    if (box == 0)
      EXPECT_GT(added, 0.1);
    else
      EXPECT_LT(std::abs(added), 0.02);
  }
}

// Stopped before convergence, with noise on the sky, the estimate holds more light about
// each star than the data do, most in proportion for the faint ones; scaled by the
// comparison's data over its model, each smoothed, the stars keep the data's light.
TEST(Restore, TheStarsKeepTheDatasLightWhenStoppedEarly) {
  for (double flux : {1500.0, 5000.0, 20000.0}) {
    SCOPED_TRACE(flux);
    const Field f = makeField(160, flux, 5.0);
    const double data = fluxKept(f, f.data, 8, flux);
    double off[2] = {};
    for (int radius : {0, 8}) {
      std::vector<float> out(f.data.size());
      restore::Options o;
      o.iterations = 4;
      o.lightRadius = radius;
      restore::Outcome outcome;
      ASSERT_TRUE(restore::restorePlane(f.data.data(), nullptr, f.sky.data(), f.noise, *f.blur, o, out.data(), outcome));
      off[radius > 0] = fluxKept(f, out, 8, flux) - data;
    }
    EXPECT_GT(off[0], 0.008);
    EXPECT_LT(std::abs(off[1]), 0.012);
    EXPECT_LT(std::abs(off[1]), 0.5 * off[0]);
  }
}

// A clipped core left out of the comparison is filled in from the wings: no dark ring,
// and the star's light comes back.
TEST(Restore, ZeroWeightsLetAClippedCoreBeRestoredFromItsWings) {
  Field f = makeField(100, 20000, 2.0);
  std::vector<float> weight(f.data.size(), 1.0f);
  const float clip = 1500.0f;
  for (std::size_t i = 0; i < f.data.size(); ++i)
    if (f.data[i] >= clip) {
      f.data[i] = clip;
      weight[i] = 0.0f;
    }
  std::vector<float> out(f.data.size()), unweighted(f.data.size());
  restore::Options o;
  o.iterations = 30;
  restore::Outcome outcome;
  ASSERT_TRUE(restore::restorePlane(f.data.data(), weight.data(), f.sky.data(), f.noise, *f.blur, o, out.data(), outcome));
  ASSERT_TRUE(restore::restorePlane(f.data.data(), nullptr, f.sky.data(), f.noise, *f.blur, o, unweighted.data(), outcome));
  EXPECT_NEAR(fluxKept(f, out, 8, 20000), 1.0, 0.015);
  EXPECT_LT(fluxKept(f, unweighted, 8, 20000), 0.96);
  // The darkest one-pixel ring of the stars' mean profile, out to 8 pixels.
  double darkest = 0;
  for (int r = 1; r <= 8; ++r) {
    double sum = 0;
    int count = 0;
    for (auto [sx, sy] : f.stars)
      for (int y = sy - r; y <= sy + r; ++y)
        for (int x = sx - r; x <= sx + r; ++x) {
          const double d = std::hypot(x - sx, y - sy);
          if (d < r - 0.5 || d >= r + 0.5 || x < 0 || y < 0 || x >= f.width || y >= f.height) continue;
          sum += out[static_cast<std::size_t>(y) * f.width + x] - f.sky[static_cast<std::size_t>(y) * f.width + x];
          ++count;
        }
    darkest = std::min(darkest, sum / count);
  }
  EXPECT_GT(darkest, -f.noise);
}

TEST(Restore, StopsWhereTheStarsReachTheirGoalWidth) {
  const Field f = makeField(160, 5000, 2.0);
  std::vector<float> sub(f.data.size());
  for (std::size_t i = 0; i < sub.size(); ++i) sub[i] = f.data[i] - f.sky[i];
  restore::Options o;
  for (auto [x, y] : f.stars) {
    restore::StarWidth w;
    if (std::abs(x - 80) < 40 && std::abs(y - 80) < 40 && restore::starWidth(sub.data(), nullptr, f.width, f.height, x, y, w))
      o.goals.push_back({double(x), double(y), 0.5 * w.width});
  }
  ASSERT_GE(o.goals.size(), 4u);
  std::vector<std::int32_t> seen;
  o.progress = [&](std::int32_t i, std::int32_t total) {
    EXPECT_EQ(total, 0);
    seen.push_back(i);
  };
  std::vector<float> out(f.data.size());
  restore::Outcome outcome;
  ASSERT_TRUE(restore::restorePlane(f.data.data(), nullptr, f.sky.data(), f.noise, *f.blur, o, out.data(), outcome));
  EXPECT_EQ(outcome.stoppedBy, "width");
  EXPECT_GT(outcome.iterations, 1);
  EXPECT_LT(outcome.iterations, 60);
  EXPECT_LE(outcome.widthRatio, 1.0);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(outcome.iterations));

  // No stars to follow: the fallback count.
  o.goals.clear();
  o.progress = nullptr;
  o.fallbackIterations = 7;
  ASSERT_TRUE(restore::restorePlane(f.data.data(), nullptr, f.sky.data(), f.noise, *f.blur, o, out.data(), outcome));
  EXPECT_EQ(outcome.iterations, 7);
  EXPECT_EQ(outcome.stoppedBy, "no stars");
}

// A round Gaussian star drawn by its pixel integrals: as compact as the reference of its
// own sigma wherever it sits on the pixels and whatever level it stands on; a wider or
// narrower star measures so.
TEST(RestoreCore, AStarOfTheReferenceSigmaMeasuresAsTheReference) {
  const int size = 41;
  auto drawn = [&](double sigma, double x, double y, double level) {
    auto along = [&](int p, double c) {
      const double k = 1 / (sigma * std::sqrt(2.0));
      return 0.5 * (std::erf((p + 0.5 - c) * k) - std::erf((p - 0.5 - c) * k));
    };
    std::vector<float> plane(static_cast<std::size_t>(size) * size);
    for (int v = 0; v < size; ++v)
      for (int u = 0; u < size; ++u) plane[static_cast<std::size_t>(v) * size + u] = static_cast<float>(level + 5000 * along(u, x) * along(v, y));
    return plane;
  };
  struct Case {
    double sigma, x, y, level, ratioLow, ratioHigh;
  };
  for (const Case c : {Case{0.7, 20.0, 20.0, 0.0, 0.999, 1.001}, Case{0.7, 20.4, 19.7, 30.0, 0.999, 1.001},
                       Case{1.2, 20.5, 20.5, 0.0, 0.999, 1.001}, Case{0.7 * 1.3, 20.2, 20.1, 10.0, 1.15, 1.45},
                       Case{0.7 * 0.7, 19.6, 20.3, 0.0, 0.5, 0.85}}) {
    const double reference = c.ratioLow > 0.99 && c.ratioHigh < 1.01 ? c.sigma : 0.7;
    const std::vector<float> plane = drawn(c.sigma, c.x, c.y, c.level);
    restore::CoreLight light;
    ASSERT_TRUE(restore::coreLight(plane.data(), nullptr, size, size, c.x + 0.3, c.y - 0.3, reference, light)) << c.sigma;
    const double ratio = restore::coreSigmaOf(light.core / light.whole) / restore::coreSigmaOf(light.referenceShare);
    EXPECT_GT(ratio, c.ratioLow) << c.sigma << " at " << c.x << ", " << c.y;
    EXPECT_LT(ratio, c.ratioHigh) << c.sigma << " at " << c.x << ", " << c.y;
  }
  // Refused: the ring beyond the plane, a pixel without weight near the star.
  const std::vector<float> plane = drawn(0.7, 20, 20, 0);
  restore::CoreLight light;
  EXPECT_FALSE(restore::coreLight(plane.data(), nullptr, size, size, 8, 20, 0.7, light));
  std::vector<float> weight(plane.size(), 1.0f);
  weight[20 * size + 23] = 0.0f;
  EXPECT_FALSE(restore::coreLight(plane.data(), weight.data(), size, size, 20, 20, 0.7, light));
}

// Followed by the light in their cores, the stars stop the rule at the first iteration
// that makes them as compact as the reference: the one before is not.
TEST(Restore, StopsWhereTheStarsCoresHoldTheReferenceShare) {
  const Field f = makeField(160, 5000, 2.0);
  restore::Options o;
  for (auto [x, y] : f.stars)
    if (std::abs(x - 80) < 40 && std::abs(y - 80) < 40) o.goals.push_back({double(x), double(y), 0, false, 0.7});
  std::vector<float> out(f.data.size());
  restore::Outcome outcome;
  ASSERT_TRUE(restore::restorePlane(f.data.data(), nullptr, f.sky.data(), f.noise, *f.blur, o, out.data(), outcome));
  EXPECT_EQ(outcome.stoppedBy, "width");
  EXPECT_GT(outcome.iterations, 1);
  EXPECT_LE(outcome.widthRatio, 1.0);
  o.iterations = outcome.iterations - 1;
  restore::Outcome before;
  ASSERT_TRUE(restore::restorePlane(f.data.data(), nullptr, f.sky.data(), f.noise, *f.blur, o, out.data(), before));
  EXPECT_GT(before.widthRatio, 1.0);
}

TEST(Restore, FastPathGivesThePlainBits) {
  // A blank without weight, and every pixel counting (the residual's weights then made
  // from a small plane of ones).
  Field f = makeField(96, 3000, 3.0);
  const std::vector<float> whole = f.data;
  std::vector<float> weight(f.data.size(), 1.0f);
  weight[500] = 0.0f;
  f.data[500] = NAN;
  for (auto [data, w] : {std::pair<const float*, const float*>{f.data.data(), weight.data()},
                         {whole.data(), nullptr}}) {
    SCOPED_TRACE(w == nullptr ? "every pixel counts" : "a blank");
    std::vector<std::vector<float>> outs;
    for (auto [path, threads] : {std::pair{ComputePath::Reference, 1}, {ComputePath::Fast, 1}, {ComputePath::Fast, 5}}) {
      setComputePath(path);
      setComputeThreads(threads);
      for (int radius : {0, 8}) {
        outs.emplace_back(f.data.size());
        restore::Options o;
        o.iterations = 6;
        o.lightRadius = radius;
        restore::Outcome outcome;
        ASSERT_TRUE(restore::restorePlane(data, w, f.sky.data(), f.noise, *f.blur, o, outs.back().data(), outcome));
      }
    }
    setComputePath(ComputePath::Fast);
    setComputeThreads(0);
    // Reference, then the fast path on one thread and on five, each without and with the
    // stars' light kept.
    for (std::size_t k = 2; k < outs.size(); ++k)
      EXPECT_EQ(std::memcmp(outs[k % 2].data(), outs[k].data(), outs[0].size() * sizeof(float)), 0) << k;
    EXPECT_NE(std::memcmp(outs[0].data(), outs[1].data(), outs[0].size() * sizeof(float)), 0);
  }
}

// The restoration on the sky's mesh gives the bits it gives on the sky's plane, on both
// paths: two chunks of pixels, one so holed by zero weights that the weights' transpose
// blur is kept as its values, the other with a few holes (runs); with the residual handed
// back and with the level taken off instead.
TEST(Restore, OnTheSkysMeshGivesThePlanesBits) {
  Field f = makeField(300, 3000, 3.0);
  std::vector<float> weight(f.data.size(), 1.0f);
  std::mt19937 random(3);
  for (std::size_t i = 0; i < 60000; ++i)
    if (random() % 3 == 0) weight[i] = 0.0f;
  for (std::size_t i = 70000; i < f.data.size(); i += 997) {
    weight[i] = 0.0f;
    f.data[i] = NAN;
  }
  restore::SkyMesh mesh;
  std::vector<float> sky(f.data.size());
  const restore::SkyEstimate e = restore::estimateSky(f.data.data(), weight.data(), f.width, f.height, 64, mesh);
  restore::estimateSky(f.data.data(), weight.data(), f.width, f.height, 64, sky.data());
  ASSERT_TRUE(e.found);
  for (std::int32_t residual : {8, 0})
    for (auto [path, threads] : {std::pair{ComputePath::Reference, 1}, {ComputePath::Fast, 3}}) {
      SCOPED_TRACE(testing::Message() << "residual " << residual << ", " << threads << " threads");
      setComputePath(path);
      setComputeThreads(threads);
      restore::Options o;
      o.iterations = 4;
      o.residualRadius = residual;
      std::vector<float> onPlane(f.data.size()), onMesh(f.data.size());
      restore::Outcome a, b;
      ASSERT_TRUE(restore::restorePlane(f.data.data(), weight.data(), sky.data(), e.noise, *f.blur, o, onPlane.data(), a));
      ASSERT_TRUE(restore::restorePlane(f.data.data(), weight.data(), mesh, e.noise, *f.blur, o, onMesh.data(), b));
      EXPECT_EQ(std::memcmp(onPlane.data(), onMesh.data(), onPlane.size() * sizeof(float)), 0);
      EXPECT_EQ(std::memcmp(&a.level, &b.level, sizeof a.level), 0);
    }
  setComputePath(ComputePath::Fast);
  setComputeThreads(0);
}

// A workspace carried from one restoration to the next (another field, another size,
// other options; its planes poisoned first) gives each the bits of a fresh one: nothing a
// call leaves in it is read by the next.
TEST(Restore, AWorkspaceKeptBetweenRestorationsChangesNoBits) {
  Field big = makeField(300, 3000, 3.0), small = makeField(200, 2000, 4.0, 11);
  struct Run {
    const Field* field;
    std::int32_t light, residual;
  };
  const Run runs[] = {{&big, 0, 8}, {&small, 6, 8}, {&small, 0, 0}, {&big, 6, 0}};
  restore::Workspace kept;
  ASSERT_TRUE(kept.ready(static_cast<std::int64_t>(big.data.size())));
  for (float* plane : {kept.z.get(), kept.p.get(), kept.g.get()}) std::fill(plane, plane + big.data.size(), NAN);
  for (auto [path, threads] : {std::pair{ComputePath::Reference, 1}, {ComputePath::Fast, 3}}) {
    setComputePath(path);
    setComputeThreads(threads);
    for (const Run& run : runs) {
      SCOPED_TRACE(testing::Message() << run.field->width << " px, light " << run.light << ", residual "
                                      << run.residual << ", " << threads << " threads");
      const Field& f = *run.field;
      restore::SkyMesh mesh;
      const restore::SkyEstimate e = restore::estimateSky(f.data.data(), nullptr, f.width, f.height, 64, mesh);
      ASSERT_TRUE(e.found);
      restore::Options o;
      o.iterations = 3;
      o.lightRadius = run.light;
      o.residualRadius = run.residual;
      std::vector<float> fresh(f.data.size()), reused(f.data.size());
      restore::Outcome a, b;
      ASSERT_TRUE(restore::restorePlane(f.data.data(), nullptr, mesh, e.noise, *f.blur, o, fresh.data(), a));
      ASSERT_TRUE(restore::restorePlane(f.data.data(), nullptr, mesh, e.noise, *f.blur, o, reused.data(), b, kept));
      EXPECT_EQ(std::memcmp(fresh.data(), reused.data(), fresh.size() * sizeof(float)), 0);
    }
  }
  setComputePath(ComputePath::Fast);
  setComputeThreads(0);
}

TEST(RestoreSky, FollowsAGradientUnderStarsAndMeasuresTheNoise) {
  const Field f = makeField(256, 3000, 4.0);
  std::vector<float> weight(f.data.size(), 1.0f), sky(f.data.size());
  for (std::size_t i = 0; i < 3000; ++i) weight[i] = 0.0f;  // a masked strip is left out
  const restore::SkyEstimate e = restore::estimateSky(f.data.data(), weight.data(), f.width, f.height, 64, sky.data());
  ASSERT_TRUE(e.found);
  EXPECT_NEAR(e.noise, 4.0, 0.3);
  // Within the outer boxes' centres, where the mesh interpolates rather than holds.
  double worst = 0, mean = 0;
  int count = 0;
  for (int y = 32; y < f.height - 32; ++y)
    for (int x = 32; x < f.width - 32; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * f.width + x;
      const double error = static_cast<double>(sky[i]) - f.sky[i];
      worst = std::max(worst, std::abs(error));
      mean += error;
      ++count;
    }
  EXPECT_LT(worst, 0.7 * f.noise);
  EXPECT_LT(std::abs(mean / count), 0.1 * f.noise);

  std::vector<float> none(f.data.size(), 0.0f);
  EXPECT_FALSE(restore::estimateSky(f.data.data(), none.data(), f.width, f.height, 64, sky.data()).found);
}

// The sky's fast form (each box's values sorted once) against the plain loops, on a
// field whose boxes hold what its shortcuts must get right: stars, blanks, a masked
// corner, a box of one value, boxes whose median is a zero of either sign, and values
// at the ends of the float range.
TEST(RestoreSky, FastFormGivesThePlainBits) {
  Field f = makeField(200, 3000, 4.0);
  std::vector<float> weight(f.data.size(), 1.0f);
  auto at = [&](int x, int y) -> std::size_t { return static_cast<std::size_t>(y) * f.width + x; };
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) {
      weight[at(x, y)] = 0.0f;                                   // masked
      f.data[at(x + 80, y)] = 123.5f;                            // one value
      f.data[at(x + 160, y)] = (x + y) % 3 == 0 ? -0.0f : (x + y) % 3 == 1 ? 0.0f : (x % 2 ? 1.0f : -1.0f);
      f.data[at(x, y + 80)] = (x + y) % 2 ? 3e38f : -3e38f;
    }
  for (int i = 0; i < 500; ++i) f.data[at(i % 200, 120 + i / 200)] = NAN;
  for (restore::SkyStatistic statistic : {restore::SkyStatistic::Mode, restore::SkyStatistic::ClippedMean}) {
    setComputePath(ComputePath::Reference);
    std::vector<float> plain(f.data.size());
    const restore::SkyEstimate p = restore::estimateSky(f.data.data(), weight.data(), f.width, f.height, 40, plain.data(), statistic);
    setComputePath(ComputePath::Fast);
    for (std::int32_t threads : {1, 2, 7}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(statistic) << ", " << threads << " threads");
      setComputeThreads(threads);
      std::vector<float> fast(f.data.size());
      const restore::SkyEstimate e = restore::estimateSky(f.data.data(), weight.data(), f.width, f.height, 40, fast.data(), statistic);
      EXPECT_EQ(e.found, p.found);
      EXPECT_EQ(std::memcmp(&e.noise, &p.noise, sizeof p.noise), 0);
      EXPECT_EQ(std::memcmp(fast.data(), plain.data(), fast.size() * sizeof(float)), 0);
    }
  }
  setComputeThreads(0);
  // The mesh's pixels are the plane's, whole rows and runs that start and end within
  // rows, on this field and on sizes no box divides; a plane with no sky found is 0.
  {
    restore::SkyMesh mesh;
    std::vector<float> plane(f.data.size()), got(f.data.size(), -1.0f);
    restore::estimateSky(f.data.data(), weight.data(), f.width, f.height, 40, plane.data());
    restore::estimateSky(f.data.data(), weight.data(), f.width, f.height, 40, mesh);
    for (std::int64_t b = 0; b < static_cast<std::int64_t>(got.size()); b += 3917)
      mesh.fill(b, std::min<std::int64_t>(b + 3917, static_cast<std::int64_t>(got.size())), got.data() + b);
    EXPECT_EQ(std::memcmp(got.data(), plane.data(), got.size() * sizeof(float)), 0);
  }
  for (auto [w, h, box] : {std::tuple{131, 77, 64}, {53, 1, 16}, {1, 90, 32}}) {
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    std::vector<float> data(static_cast<std::size_t>(w) * h), plane(data.size()), got(data.size());
    std::mt19937 random(w);
    std::normal_distribution<float> gauss(100.0f, 5.0f);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = gauss(random) + 0.3f * static_cast<float>(i % w);
    restore::SkyMesh mesh;
    restore::estimateSky(data.data(), nullptr, w, h, box, plane.data());
    restore::estimateSky(data.data(), nullptr, w, h, box, mesh);
    mesh.fill(0, static_cast<std::int64_t>(got.size()), got.data());
    EXPECT_EQ(std::memcmp(got.data(), plane.data(), got.size() * sizeof(float)), 0);
    const std::vector<float> none(data.size(), 0.0f);
    EXPECT_FALSE(restore::estimateSky(data.data(), none.data(), w, h, box, mesh).found);
    mesh.fill(0, static_cast<std::int64_t>(got.size()), got.data());
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float v) { return v == 0.0f; }));
  }
  // One box whose median is zero: the sky's sign is the plain loops' own choice of zero.
  for (unsigned seed = 0; seed < 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const float pick[] = {-0.0f, 0.0f, -0.0f, 0.0f, 1.0f, -1.0f, 2.0f};
    std::vector<float> data(48 * 48), plain(data.size()), fast(data.size());
    for (float& v : data) v = pick[random() % 7];
    setComputePath(ComputePath::Reference);
    restore::estimateSky(data.data(), nullptr, 48, 48, 48, plain.data());
    setComputePath(ComputePath::Fast);
    restore::estimateSky(data.data(), nullptr, 48, 48, 48, fast.data());
    EXPECT_EQ(std::memcmp(fast.data(), plain.data(), fast.size() * sizeof(float)), 0);
  }
}

}  // namespace
