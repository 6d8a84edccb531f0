#include "psffit/fit.h"

#include <ceres/ceres.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "image/fast_path.h"
#include "psffit/parallel.h"

namespace psffit {

namespace {

double halfDiagonalOf(int width, int height) { return std::hypot(width, height) / 2; }

double median(std::vector<double> v) {
  if (v.empty()) return std::nan("");
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

// One star against the smooth model; parameters: minor, root at the centre, the root's
// rise to the half-diagonal, centre x, centre y. The three residuals are the moments'
// differences over the star's own size, so big and small stars count alike.
struct SmoothResidual {
  double x, y;
  Covariance star;
  double halfDiagonal;
  bool tracking;
  template <typename T>
  bool operator()(const T* p, T* r) const {
    const T dx = T(x) - p[3], dy = T(y) - p[4];
    const T distance = ceres::sqrt(dx * dx + dy * dy + T(1e-6));
    const T ux = tracking ? T(1) : dx / distance;
    const T uy = tracking ? T(0) : dy / distance;
    T along = p[1] + p[2] * distance / T(halfDiagonal);
    along = along * along;
    const T m2 = p[0] * p[0];
    const T extra = along * along - m2;
    const double scale = (star.xx + star.yy) / 2;
    r[0] = (m2 + extra * ux * ux - T(star.xx)) / T(scale);
    r[1] = T(std::sqrt(2.0)) * (extra * ux * uy - T(star.xy)) / T(scale);
    r[2] = (m2 + extra * uy * uy - T(star.yy)) / T(scale);
    return true;
  }
};

// A faint pull towards the image centre: it decides the centre only where the stars
// leave it free (round stars, or stars along one line).
struct CentrePrior {
  double cx, cy, scale;
  template <typename T>
  bool operator()(const T* p, T* r) const {
    r[0] = (p[3] - T(cx)) / T(scale);
    r[1] = (p[4] - T(cy)) / T(scale);
    return true;
  }
};

struct SmoothFit {
  double p[5];
  double cost;
};

SmoothFit fitSmooth(int width, int height, Model model, const std::vector<const Star*>& stars,
                    double startX, double startY, double minor, double major) {
  const double hd = halfDiagonalOf(width, height);
  SmoothFit fit{{minor, std::sqrt(major), 0.0, startX, startY}, 0};
  ceres::Problem problem;
  for (const Star* s : stars) {
    auto* cost = new ceres::AutoDiffCostFunction<SmoothResidual, 3, 5>(
        new SmoothResidual{s->x, s->y, s->moments, hd, model == Model::Tracking});
    problem.AddResidualBlock(cost, new ceres::CauchyLoss(0.2), fit.p);
  }
  problem.AddResidualBlock(new ceres::AutoDiffCostFunction<CentrePrior, 2, 5>(
                               new CentrePrior{width / 2.0, height / 2.0, 50 * hd}),
                           nullptr, fit.p);
  problem.SetParameterLowerBound(fit.p, 0, 0.05);
  problem.SetParameterLowerBound(fit.p, 1, 0.0);
  // The dialog's centre is an unsigned number.
  problem.SetParameterLowerBound(fit.p, 3, 0.0);
  problem.SetParameterLowerBound(fit.p, 4, 0.0);
  problem.SetParameterUpperBound(fit.p, 3, 3.0 * width);
  problem.SetParameterUpperBound(fit.p, 4, 3.0 * height);
  ceres::Solver::Options options;
  options.max_num_iterations = 100;
  options.num_threads = 1;
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  fit.cost = summary.final_cost;
  return fit;
}

// The engine's covariances at the stars for the three parameters of the fit below (the
// minor radius and what each major exceeds it by). Ceres's central differences ask, right
// after a point, for the six points one step either side of it in each parameter, one
// after another; each costs a whole blur plan. With threads to spare, a point asked for
// the first time is computed together with those six, each on a thread with an engine
// of its own, and the six are then answered from what was kept. Every answer is the
// engine's at exactly the parameters asked (a point not foreseen is computed then), so
// the fit goes as the plain path, one call after another, takes it.
class EngineEvaluations {
 public:
  EngineEvaluations(EnginePsf& engine, int width, int height, Model model, FieldValues fixed,
                    std::vector<double> xs, std::vector<double> ys)
      : engine_(engine), width_(width), height_(height), model_(model), fixed_(fixed), xs_(std::move(xs)),
        ys_(std::move(ys)),
        threads_(pathThreads()) {}

  const std::vector<Covariance>& at(const double* p) {
    for (const Kept& k : kept_)
      if (std::memcmp(k.p.data(), p, sizeof k.p) == 0) return k.e;
    kept_.clear();
    if (threads_ <= 1) {
      kept_.push_back({{p[0], p[1], p[2]}, engine_.covariances(fieldsAt(p), xs_, ys_)});
      return kept_.back().e;
    }
    // The steps as Ceres's numeric differentiation takes them (ceres/internal/numeric_diff.h).
    kept_.resize(1 + 2 * 3);
    kept_[0].p = {p[0], p[1], p[2]};
    const double smallest = std::sqrt(std::numeric_limits<double>::epsilon());
    for (int j = 0; j < 3; ++j) {
      const double delta = std::max(smallest, std::abs(p[j]) * RELATIVE_STEP);
      kept_[1 + 2 * j].p = kept_[0].p;
      kept_[1 + 2 * j].p[j] = p[j] + delta;
      kept_[2 + 2 * j].p = kept_[0].p;
      kept_[2 + 2 * j].p[j] = p[j] - delta;
    }
    while (engines_.size() < kept_.size()) engines_.push_back(std::make_unique<EnginePsf>(width_, height_, model_));
    auto point = [&](std::int32_t n, std::int32_t) {
      Kept& k = kept_[static_cast<std::size_t>(n)];
      k.e = engines_[static_cast<std::size_t>(n)]->covariances(fieldsAt(k.p.data()), xs_, ys_);
    };
    parallelForOrThrow(static_cast<std::int32_t>(kept_.size()), threads_, point);
    return kept_[0].e;
  }

  // Ceres's relative step for the derivatives: the engine's kernels are floats, so the
  // derivatives are taken over a wide step.
  static constexpr double RELATIVE_STEP = 1e-2;

 private:
  FieldValues fieldsAt(const double* p) const {
    FieldValues f = fixed_;
    f.minorRadius = p[0];
    f.majorCenter = p[0] + p[1];
    f.majorCorner = p[0] + p[2];
    return f;
  }

  struct Kept {
    std::array<double, 3> p;
    std::vector<Covariance> e;
  };
  EnginePsf& engine_;
  int width_, height_;
  Model model_;
  FieldValues fixed_;
  std::vector<double> xs_, ys_;
  std::int32_t threads_;
  std::vector<Kept> kept_;
  std::vector<std::unique_ptr<EnginePsf>> engines_;
};

// The engine's moments at every star for the three radius fields, against the stars'.
struct EngineResidual {
  EngineEvaluations* engine;
  std::vector<double> weights;
  std::vector<Covariance> stars;
  bool operator()(double const* const* parameters, double* r) const {
    const std::vector<Covariance>& e = engine->at(parameters[0]);
    for (std::size_t n = 0; n < stars.size(); ++n) {
      const Covariance& s = stars[n];
      const double scale = (s.xx + s.yy) / 2 / weights[n];
      r[3 * n] = (e[n].xx - s.xx) / scale;
      r[3 * n + 1] = std::sqrt(2.0) * (e[n].xy - s.xy) / scale;
      r[3 * n + 2] = (e[n].yy - s.yy) / scale;
    }
    return true;
  }
};

void fitEngine(EnginePsf& engine, int width, int height, Model model, FieldValues& fields,
               const std::vector<const Star*>& stars, const std::vector<double>& weights) {
  std::vector<double> xs, ys;
  auto* functor = new EngineResidual{nullptr, weights, {}};
  for (const Star* s : stars) {
    xs.push_back(s->x);
    ys.push_back(s->y);
    functor->stars.push_back(s->moments);
  }
  EngineEvaluations evaluations(engine, width, height, model, fields, std::move(xs), std::move(ys));
  functor->engine = &evaluations;
  ceres::NumericDiffOptions diff;
  diff.relative_step_size = EngineEvaluations::RELATIVE_STEP;
  auto* cost = new ceres::DynamicNumericDiffCostFunction<EngineResidual, ceres::CENTRAL>(
      functor, ceres::TAKE_OWNERSHIP, diff);
  cost->AddParameterBlock(3);
  cost->SetNumResiduals(static_cast<int>(3 * stars.size()));
  // The majors as the minor plus what they exceed it by: a major radius below the minor
  // has no meaning in the model.
  double p[3] = {fields.minorRadius, std::max(fields.majorCenter - fields.minorRadius, 0.01),
                 std::max(fields.majorCorner - fields.minorRadius, 0.01)};
  ceres::Problem problem;
  problem.AddResidualBlock(cost, nullptr, p);
  problem.SetParameterLowerBound(p, 0, 0.05);
  problem.SetParameterLowerBound(p, 1, 0.0);
  problem.SetParameterLowerBound(p, 2, 0.0);
  ceres::Solver::Options options;
  options.max_num_iterations = 50;
  options.num_threads = 1;
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  fields.minorRadius = p[0];
  fields.majorCenter = p[0] + p[1];
  fields.majorCorner = p[0] + p[2];
}

}  // namespace

double widthMisfit(const Covariance& engine, const Covariance& star) {
  const Widths w = principalWidths(star);
  const double ux = std::cos(w.angle), uy = std::sin(w.angle);
  const double along = widthAlong(engine, ux, uy) / widthAlong(star, ux, uy) - 1;
  const double across = widthAlong(engine, -uy, ux) / widthAlong(star, -uy, ux) - 1;
  return std::sqrt((along * along + across * across) / 2);
}

double evaluateFields(int width, int height, Model model, const FieldValues& fields,
                      std::vector<Star>& stars) {
  std::vector<double> xs, ys;
  for (const Star& s : stars)
    if (s.used()) {
      xs.push_back(s.x);
      ys.push_back(s.y);
    }
  EnginePsf engine(width, height, model);
  const std::vector<Covariance> e = engine.covariances(fields, xs, ys);
  std::vector<double> misfits;
  std::size_t n = 0;
  for (Star& s : stars)
    if (s.used()) {
      s.residual = widthMisfit(e[n++], s.moments);
      misfits.push_back(std::isfinite(s.residual) ? s.residual : HUGE_VAL);
    }
  return median(misfits);
}

FitResult fitPsf(int width, int height, Model model, std::vector<Star>& stars) {
  FitResult result;
  const double hd = halfDiagonalOf(width, height);
  for (int round = 0; round < 2; ++round) {
    std::vector<const Star*> used;
    std::vector<double> minors, majors;
    for (const Star& s : stars)
      if (s.used()) {
        used.push_back(&s);
        const Widths w = principalWidths(s.moments);
        minors.push_back(w.minor);
        majors.push_back(w.major);
      }
    // The brightest few hundred decide the fit as well as thousands would, in a
    // fraction of the time; every used star is held against it below.
    constexpr std::size_t FIT_STARS = 400;
    if (used.size() > FIT_STARS) {
      used.resize(FIT_STARS);
      minors.resize(FIT_STARS);
      majors.resize(FIT_STARS);
    }
    if (used.size() < 3) {
      result.starsUsed = static_cast<int>(used.size());
      result.failure = "too few usable stars to fit (" + std::to_string(used.size()) + ")";
      return result;
    }
    // The optical centre has local minima (a crop's stars point at it only weakly):
    // start from a grid over the image and beyond, keep the best.
    const double minor = median(minors), major = median(majors);
    // The starts are independent fits, each on one thread where the fast path is on;
    // the best is taken in the order of the grid, as one after another would take it.
    const int grid = model == Model::Tracking ? 1 : 5;
    std::vector<SmoothFit> starts(static_cast<std::size_t>(grid * grid));
    auto start = [&](std::int32_t index, std::int32_t) {
      const int gx = index % grid, gy = index / grid;
      const double sx = grid == 1 ? width / 2.0 : width * (gx * 1.5 / (grid - 1) - 0.25);
      const double sy = grid == 1 ? height / 2.0 : height * (gy * 1.5 / (grid - 1) - 0.25);
      starts[static_cast<std::size_t>(index)] =
          fitSmooth(width, height, model, used, std::max(sx, 0.0), std::max(sy, 0.0), minor, major);
    };
    parallelForOrThrow(grid * grid, pathThreads(), start);
    SmoothFit best{{0, 0, 0, 0, 0}, HUGE_VAL};
    for (const SmoothFit& f : starts)
      if (f.cost < best.cost) best = f;
    SmoothModel& sm = result.smooth;
    sm.minor = best.p[0];
    sm.rootCenter = best.p[1];
    sm.rootSlope = best.p[2] / hd;
    sm.centerX = best.p[3];
    sm.centerY = best.p[4];

    // Round stars do not point at the optical centre, and a centre found among them
    // would only be noise: the image centre then, as the plug-in takes it.
    if (std::max(sm.along(0), sm.along(hd)) <= 1.1 * sm.minor) {
      sm.centerX = width / 2;
      sm.centerY = height / 2;
    }
    FieldValues fields;
    fields.centerX = std::llround(sm.centerX);
    fields.centerY = std::llround(sm.centerY);
    fields.minorRadius = sm.minor;
    fields.majorCenter = std::max(sm.along(0), 0.05);
    fields.majorCorner = std::max(sm.along(hd), 0.05);

    // The stars the smooth model explains badly weigh less in matching the engine to it.
    std::vector<double> weights;
    for (const Star* s : used) {
      SmoothResidual r{s->x, s->y, s->moments, hd, model == Model::Tracking};
      double res[3];
      r(best.p, res);
      const double q = (res[0] * res[0] + res[1] * res[1] + res[2] * res[2]) / (0.2 * 0.2);
      weights.push_back(1 / std::sqrt(1 + q));
    }
    EnginePsf engine(width, height, model);
    fitEngine(engine, width, height, model, fields, used, weights);
    // The engine widens its kernels differently by direction (less near the axes), so no
    // one set of fields fits every star: reweight by each star's misfit under the last
    // fit, so that the stars the engine can match decide rather than those it cannot.
    // Each pass weighs from the smooth model's weights afresh: weights that compounded
    // over the passes would chase whichever group was ahead.
    std::vector<double> xs, ys;
    for (const Star* s : used) {
      xs.push_back(s->x);
      ys.push_back(s->y);
    }
    const std::vector<double> smoothWeights = weights;
    for (int pass = 0; pass < 2; ++pass) {
      const std::vector<Covariance> e = engine.covariances(fields, xs, ys);
      for (std::size_t n = 0; n < used.size(); ++n) {
        const double m = widthMisfit(e[n], used[n]->moments) / 0.1;
        weights[n] = smoothWeights[n] / std::sqrt(1 + m * m);
      }
      fitEngine(engine, width, height, model, fields, used, weights);
    }

    // The fields as the dialog will read them.
    fields.minorRadius = std::strtod(radiusText(fields.minorRadius).c_str(), nullptr);
    fields.majorCenter = std::strtod(radiusText(fields.majorCenter).c_str(), nullptr);
    fields.majorCorner = std::strtod(radiusText(fields.majorCorner).c_str(), nullptr);
    result.fields = fields;
    result.residual = evaluateFields(width, height, model, fields, stars);

    // Stars far off a fit that the others agree with: out, and fit once more.
    bool dropped = false;
    const double limit = std::max(0.25, 4 * result.residual);
    for (Star& s : stars)
      if (s.used() && !(s.residual <= limit)) {
        s.why = Rejection::Outlier;
        dropped = true;
      }
    if (!dropped) break;
  }
  result.residual = evaluateFields(width, height, model, result.fields, stars);
  result.starsUsed = static_cast<int>(std::count_if(stars.begin(), stars.end(), [](const Star& s) { return s.used(); }));
  result.ok = true;
  return result;
}

}  // namespace psffit
