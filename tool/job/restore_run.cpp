#include "tool/job/restore_run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "image/fast_path.h"
#include "image/thread_pool.h"
#include "platform/large_pages.h"
#include "psf/blur_plan.h"
#include "psf/params.h"
#include "restore/blur_f32.h"
#include "restore/blur_op.h"
#include "restore/centre_plan.h"
#include "restore/chunks.h"
#include "restore/restore.h"
#include "restore/sky.h"

namespace cli {

const char* methodName(Method method) { return method == Method::Rl ? "rl" : "plugin"; }
const char* targetName(RestoreTarget target) { return target == RestoreTarget::Centre ? "centre" : "point"; }
const char* blurName(RestoreBlur blur) { return blur == RestoreBlur::Exact ? "exact" : "float32"; }

namespace {

constexpr int SKY_BOX = 64;
// The stopping rule's stars: those within this share of the half-diagonal of the
// optical centre are the centre's, those beyond the outer share the corners'.
constexpr double CENTRE_SHARE = 0.35;
constexpr double OUTER_SHARE = 0.5;
constexpr std::size_t MIN_GOAL_STARS = 3;
// Point target: stop where the centre stars hold as much of their light in their core as
// a Gaussian of this sigma, about the sharpest star that pixels sample. Measured by the
// light in the core rather than by the width, the stop comes near the least error
// against the truth on Gaussian and Moffat stars alike: a Moffat star's wings, which
// the engine's Gaussian kernels leave over, need the core sharpened further.
constexpr double POINT_SIGMA = 0.7;
// Moffat stars' cores never gather a Gaussian's share (the wings the engine's kernels
// leave over keep theirs): the point target also ends where the core's share changes by
// under this an iteration. On the Moffat fields the error against the truth was least
// where it changed by about 4 %; at 2 % the rule ran two iterations further, with 15 %
// more error and 2 to 4 times the noise spikes.
constexpr double POINT_SETTLED = 5e-2;
// The point target runs in two stages: first this many iterations against the PSF
// beyond the optical centre's own (as the centre target, stars made like the centre's),
// then on that result against the centre's PSF everywhere, stopped by the rule. Against
// the whole PSF at once Richardson-Lucy converges slowly along a corner star's long
// axis: on the five synthetic fields the two stages ended with 16 to 31 % less error
// against the truth (below the plug-in's best N on each), corner stars rounder (1.5 to
// 1.7 against 2.1 to 2.2 on the Gaussian ones) and at most 3 noise spikes per Mpx (sep's
// detection; single pixels past 5 sigma rose from 0 to 60-90 per Mpx on the Gaussian
// fields and fell from 600-670 to 190-240 on the Moffat ones). Run to its own
// settling, the first stage sharpened the Moffat fields' noise past 100 spikes per Mpx.
constexpr int POINT_FIRST_STAGE = 5;
// Where the PSF varies less across the field than this, in px^2 of the correction's
// largest variance, the first stage has little to undo, and its non-negative estimate
// only rectifies the sky's noise: comp.fits (0.03) gained 4 % more light within 12 px of
// its stars with it. The synthetic fields' corrections are 6 to 8.
constexpr double FIRST_STAGE_VARIANCE = 0.5;
// A goal width no star reaches: the rule then stops where the widths settle.
constexpr double UNREACHED = 1e-6;

// The dialog's unsigned field as it reads it: the digits, 0 when there are none.
std::int32_t dialogInt(const std::string& text) {
  const std::string t = trimmed(text);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<std::int32_t>(std::min(std::strtoll(t.c_str(), nullptr, 10), 2147483647LL));
}

struct Star {
  double x, y, r, width, major;
};

// The fit's used stars with the width they show in the data less the sky, in the fit's
// order; the stars measured over the threads.
std::vector<Star> measuredStars(const psffit::PsfEstimate& fit, const float* subtracted, const float* weight, int width,
                                int height, double cx, double cy) {
  std::vector<const psffit::Star*> used;
  for (const psffit::Star& s : fit.search.stars)
    if (s.used()) used.push_back(&s);
  std::vector<restore::StarWidth> widths(used.size());
  std::vector<char> measured(used.size(), 0);
  auto one = [&](std::int32_t k, std::int32_t) {
    const psffit::Star& s = *used[static_cast<std::size_t>(k)];
    measured[static_cast<std::size_t>(k)] =
        restore::starWidth(subtracted, weight, width, height, s.x, s.y, widths[static_cast<std::size_t>(k)]) ? 1 : 0;
  };
  parallelFor(static_cast<std::int32_t>(used.size()), pathThreads(), one);
  std::vector<Star> stars;
  for (std::size_t k = 0; k < used.size(); ++k)
    if (measured[k]) stars.push_back({used[k]->x, used[k]->y, std::hypot(used[k]->x - cx, used[k]->y - cy), widths[k].width, widths[k].major});
  return stars;
}

std::vector<restore::WidthGoal> goalsFor(RestoreTarget target, std::vector<Star> stars, double halfDiagonal) {
  std::vector<restore::WidthGoal> goals;
  std::sort(stars.begin(), stars.end(), [](const Star& a, const Star& b) { return a.r < b.r; });
  std::vector<Star> centre;
  for (const Star& s : stars)
    if (s.r <= CENTRE_SHARE * halfDiagonal || centre.size() < MIN_GOAL_STARS + 2) centre.push_back(s);
  if (centre.size() < MIN_GOAL_STARS) return goals;
  if (target == RestoreTarget::Point) {
    for (const Star& s : centre) goals.push_back({s.x, s.y, 0, false, POINT_SIGMA});
    return goals;
  }
  // Centre: the outer stars' length followed until it settles. Stopping where it
  // reached the centre stars' (their mean width or their length, as these moments
  // measure a restored star) came at 3 to 5 iterations, where 10 were better on every
  // measure but the noise's, and the corners settle short of the centre's length.
  for (const Star& s : stars)
    if (s.r >= OUTER_SHARE * halfDiagonal) goals.push_back({s.x, s.y, UNREACHED, true});
  if (goals.size() < MIN_GOAL_STARS) goals.clear();
  return goals;
}

}  // namespace

bool restoreOnPlane(const float* pixels, int width, int height, const FieldTexts& used, const RestoreChoice& choice,
                    const psffit::PsfEstimate* fit, std::optional<double> saturation,
                    const std::function<void(int, int)>& progress, std::vector<float>& out, RestoreReport& report,
                    Failure& error) {
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  report = RestoreReport{};
  const auto shortOf = [&error](const char* what) {
    error = {Reason::Memory, std::string("memory ran short: not enough memory for the restoration's ") + what};
    return false;
  };

  // The engine's PSF for the fields as the dialog reads them, each tile's kernel scaled
  // to keep light.
  const float half = halfDiagonalOf(width, height);
  const std::int32_t cx = dialogInt(used.centerX), cy = dialogInt(used.centerY);
  const PsfParams params =
      psfParamsFromFields(parseFieldNumber(trimmed(used.minorRadius).c_str()),
                          parseFieldNumber(trimmed(used.majorCenter).c_str()),
                          parseFieldNumber(trimmed(used.majorCorner).c_str()), cx, cy, half);
  const std::unique_ptr<BlurPlan> plan(new (std::nothrow) BlurPlan);
  if (!plan) return shortOf("blur");
  planBlur(params, width, height, used.model == Model::Tracking ? TrackingError : ComaFieldCurvature, *plan);
  restore::normaliseKernels(*plan);
  // The centre target undoes the correction alone; the point target the correction
  // first and then the centre's PSF, where the correction is worth a stage.
  const std::unique_ptr<BlurPlan> correction(new (std::nothrow) BlurPlan);
  if (!correction) return shortOf("blur");
  restore::planCentreCorrection(*plan, cx, cy, *correction);
  // A count given is shared: the first stage takes up to half of it (none of 1).
  const bool byRule = choice.iterations <= 0;
  const int firstCount = byRule ? POINT_FIRST_STAGE : std::min(POINT_FIRST_STAGE, choice.iterations / 2);
  const bool twoStages = choice.target == RestoreTarget::Point && firstCount > 0 &&
                         restore::largestVariance(*correction) >= FIRST_STAGE_VARIANCE;
  if (choice.target == RestoreTarget::Centre) {
    *plan = *correction;
  } else if (twoStages) {
    const std::unique_ptr<BlurPlan> centre(new (std::nothrow) BlurPlan);
    if (!centre) return shortOf("blur");
    restore::planCentreEverywhere(*plan, cx, cy, *centre);
    *plan = *centre;
  }
  auto blurOf = [&](const BlurPlan& p) -> std::unique_ptr<restore::BlurOperator> {
    if (choice.blur == RestoreBlur::Exact) return restore::PlanBlur::make(p);
    return restore::BlurF32::create(p);
  };
  std::unique_ptr<restore::BlurOperator> blur = blurOf(*plan);
  std::unique_ptr<restore::BlurOperator> firstBlur = twoStages ? blurOf(*correction) : nullptr;
  if (!blur || (twoStages && !firstBlur))
    return shortOf("planes");

  // Blanks and clipped pixels carry no weight. The weights are a plane only where some
  // pixel has none (null counts every pixel: an image-sized plane fewer); the planes are
  // written first over the threads, which share their fresh pages' clearing.
  const auto unweighted = [&](std::size_t i) {
    return !std::isfinite(pixels[i]) || (saturation && pixels[i] >= *saturation);
  };
  const auto planePixels = static_cast<std::int64_t>(count);
  std::vector<int> clippedIn(static_cast<std::size_t>(restore::chunkCount(planePixels)), 0), leftOutIn(clippedIn);
  restore::forChunks(planePixels, [&](std::int32_t c, std::int64_t begin, std::int64_t end) {
    int clipped = 0, leftOut = 0;
    for (std::int64_t i = begin; i < end; ++i) {
      leftOut += unweighted(i) ? 1 : 0;
      clipped += std::isfinite(pixels[i]) && unweighted(i) ? 1 : 0;
    }
    clippedIn[c] = clipped;
    leftOutIn[c] = leftOut;
  });
  for (int c : clippedIn) report.clipped += c;
  LargeArray<float> weight;
  const auto makeWeights = [&] {
    weight = makeLargeArray<float>(count);
    restore::forChunks(planePixels, [&](std::int32_t, std::int64_t begin, std::int64_t end) {
      for (std::int64_t i = begin; i < end; ++i) weight[i] = unweighted(i) ? 0.0f : 1.0f;
    });
  };
  if (std::any_of(leftOutIn.begin(), leftOutIn.end(), [](int n) { return n > 0; })) makeWeights();
  // The sky held as its mesh, each pixel's value made where it is read: no plane of its own.
  restore::SkyMesh sky;
  restore::SkyEstimate s = restore::estimateSky(pixels, weight.get(), width, height, SKY_BOX, sky);
  if (!s.found || !(s.noise > 0))
    return error = {Reason::PluginFailed, "the restoration finds no sky to hold as the background (too few usable pixels)"},
           false;
  // Zeros where the sky is well away from 0 are a mask (as the star search takes them):
  // left out, and handed back as they were.
  std::vector<std::size_t> zeros;
  std::vector<float> skyRow(static_cast<std::size_t>(width));
  for (int y = 0; y < height; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    bool any = false;
    for (int x = 0; x < width && !any; ++x) any = pixels[row + static_cast<std::size_t>(x)] == 0.0f;
    if (!any) continue;
    sky.row(y, 0, width, skyRow.data());
    for (int x = 0; x < width; ++x) {
      const std::size_t i = row + static_cast<std::size_t>(x);
      if (pixels[i] == 0.0f && (!weight || weight[i] != 0.0f) && skyRow[static_cast<std::size_t>(x)] > 10 * s.noise)
        zeros.push_back(i);
    }
  }
  if (!zeros.empty()) {
    if (!weight) makeWeights();
    for (std::size_t i : zeros) weight[i] = 0.0f;
    s = restore::estimateSky(pixels, weight.get(), width, height, SKY_BOX, sky);
  }
  report.noise = s.noise;

  restore::Options options;
  options.iterations = choice.iterations;
  options.maxIterations = choice.target == RestoreTarget::Point ? AUTO_LIMIT_POINT : AUTO_ITERATION_LIMIT;
  options.fallbackIterations = choice.target == RestoreTarget::Centre ? AUTO_FALLBACK_CENTRE : AUTO_FALLBACK_POINT;
  options.progress = progress;
  // Each star given the light its neighbourhood holds in the data, over the residual's
  // own boxes (the first stage too): on the Gaussian fields the corner stars' light
  // within 12 px had gained 1.4 to 1.7 % before the rule stopped, the faintest quarter
  // of the stars 6.5 %.
  options.lightRadius = options.residualRadius;
  // The centre target ends where the corners' length changes by under 0.5 % an
  // iteration.
  if (choice.target == RestoreTarget::Centre) options.settled = 5e-3;
  if (choice.target == RestoreTarget::Point) options.settled = POINT_SETTLED;
  // The result's pages backed over the threads before the vector clears them; until the
  // restoration writes it, it holds the data less the sky in which the goal stars are
  // measured.
  if (out.capacity() < count) {
    out = std::vector<float>();
    reserveLarge(out, count);
  }
  out.resize(count);
  std::vector<Star> stars;
  if (fit) {
    // The chunk's sky made in out itself, then taken off.
    restore::forChunks(planePixels, [&](std::int32_t, std::int64_t begin, std::int64_t end) {
      sky.fill(begin, end, out.data() + begin);
      for (std::int64_t i = begin; i < end; ++i) out[i] = pixels[i] - out[i];
    });
    stars = measuredStars(*fit, out.data(), weight.get(), width, height, cx, cy);
  }
  options.goals = goalsFor(choice.target, stars, half);
  report.goalStars = static_cast<int>(options.goals.size());

  const float* data = pixels;
  LargeArray<float> first;
  restore::Workspace workspace;
  if (twoStages) {
    const int total = byRule ? 0 : choice.iterations;
    restore::Options o = options;
    o.iterations = firstCount;
    o.goals.clear();
    o.progress = [&progress, total](std::int32_t i, std::int32_t) {
      if (progress) progress(i, total);
    };
    first = makeLargeArray<float>(count);
    restore::Outcome firstOutcome;
    if (!restore::restorePlane(pixels, weight.get(), sky, s.noise, *firstBlur, o, first.get(), firstOutcome, workspace))
      return shortOf("planes");
    data = first.get();
    report.firstStage = firstOutcome.iterations;
    if (!byRule) options.iterations = choice.iterations - firstCount;
    else options.maxIterations = AUTO_LIMIT_POINT - firstCount;
    // Called after this block: the count and the total by value.
    options.progress = [&progress, ran = report.firstStage, total](std::int32_t i, std::int32_t) {
      if (progress) progress(ran + i, total);
    };
  }
  restore::Outcome outcome;
  if (!restore::restorePlane(data, weight.get(), sky, s.noise, *blur, options, out.data(), outcome, workspace))
    return shortOf("planes");
  for (std::size_t i : zeros) out[i] = 0.0f;
  report.ran = true;
  report.iterations = report.firstStage + outcome.iterations;
  report.stoppedBy = outcome.stoppedBy;
  report.widthRatio = outcome.widthRatio;
  return true;
}

std::string describeRestoration(const RestoreChoice& choice, const RestoreReport& report) {
  char line[200];
  std::string why;
  if (report.stoppedBy == "count") {
    why = "as given";
  } else if (report.stoppedBy == "width") {
    why = choice.target == RestoreTarget::Point ? "auto: the centre stars' cores reached a sampled point's share of light"
                                                : "auto: the goal width";
  } else if (report.stoppedBy == "converged") {
    why = choice.target == RestoreTarget::Point ? "auto: the centre stars' cores stopped gathering light"
                                                : "auto: the outer stars' length settled";
  } else if (report.stoppedBy == "limit") {
    why = "auto: the limit";
  } else {
    why = "auto: no stars to follow";
  }
  std::snprintf(line, sizeof line, "deconvolve restoration: rl, target %s, %d iterations (%s), %s blur, sky noise %.4g",
                targetName(choice.target), report.iterations, why.c_str(), blurName(choice.blur), report.noise);
  std::string text = line;
  if (report.firstStage > 0)
    text += ", the first " + std::to_string(report.firstStage) + " against the PSF beyond the optical centre's";
  if (report.clipped > 0) text += ", " + std::to_string(report.clipped) + " clipped pixels left out";
  return text;
}

}  // namespace cli
