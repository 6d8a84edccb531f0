/*
 * Runs the whole measurement of an image's PSF and turns its result into JSON. The stars found in
 * the image go to the fit, which marks outliers and stores misfits in that same list, so the
 * checks and the JSON must come after it. A PsfEstimate keeps the list, so that other fields can
 * later be held against the same stars and the report can set the engine's PSF beside each star's
 * own.
 */
#include "psffit/estimate.h"

#include <cmath>
#include <string>
#include <utility>

namespace psffit {

PsfEstimate measurePsf(const ImageView& image, Model model, const StarOptions& options) {
  PsfEstimate e;
  e.width = image.width;
  e.height = image.height;
  e.model = model;
  e.search = findStars(image, options);
  e.fit = fitPsf(image.width, image.height, model, e.search.stars);
  // Without a fit there are no fields to check; the reason stands in for the failed checks, which
  // keeps trusted() false.
  if (!e.fit.ok) {
    e.failed.push_back(e.fit.failure);
    return e;
  }
  e.failed = checkEstimate(e.fit.fields, image.width, image.height, e.search.stars, e.fit.residual);
  if (std::string trend = checkBrightnessTrend(e.fit.fields, image.width, image.height, model, e.search.stars);
      !trend.empty())
    e.failed.push_back(std::move(trend));
  return e;
}

FieldsAssessment assessFields(const PsfEstimate& estimate, const FieldValues& fields, double fieldRounding) {
  // A copy, since evaluateFields writes each used star's misfit into the list it is given. Stars
  // the fit dropped as outliers stay out of this median too.
  std::vector<Star> stars = estimate.search.stars;
  FieldsAssessment a;
  a.residual = evaluateFields(estimate.width, estimate.height, estimate.model, fields, stars);
  CheckLimits limits;
  limits.fieldRounding = fieldRounding;
  a.failed = checkEstimate(fields, estimate.width, estimate.height, stars, a.residual, limits);
  return a;
}

namespace {

// JSON has no NaN or infinity, so these become null; the median misfit, for one, is NaN when no
// star is used.
nlohmann::json number(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

}  // namespace

nlohmann::json fieldsJson(const FieldValues& f) {
  return {{"minor_radius", number(f.minorRadius)},
          {"major_center", number(f.majorCenter)},
          {"major_corner", number(f.majorCorner)},
          {"center_x", f.centerX},
          {"center_y", f.centerY}};
}

nlohmann::json estimateJson(const PsfEstimate& e) {
  nlohmann::json out;
  out["model"] = e.model == Model::Tracking ? "tracking" : "coma";
  out["noise"] = number(e.search.noise);
  if (e.fit.ok) {
    out["fields"] = fieldsJson(e.fit.fields);
    out["stars_used"] = e.fit.starsUsed;
    out["residual"] = number(e.fit.residual);
  } else {
    out["fields"] = nullptr;
    out["stars_used"] = 0;
    out["residual"] = nullptr;
  }
  out["trusted"] = e.trusted();
  out["failed_checks"] = e.failed;
  // The engine's PSF for the fitted fields at every star, beside the star's own.
  std::vector<Covariance> engine;
  // Without a fit this stays empty, and the engine keys are left out below. Rejected stars are
  // included, so that engine[n] belongs to stars[n].
  if (e.fit.ok) {
    std::vector<double> xs, ys;
    for (const Star& s : e.search.stars) {
      xs.push_back(s.x);
      ys.push_back(s.y);
    }
    engine = EnginePsf(e.width, e.height, e.model).covariances(e.fit.fields, xs, ys);
  }
  nlohmann::json stars = nlohmann::json::array();
  for (std::size_t n = 0; n < e.search.stars.size(); ++n) {
    const Star& s = e.search.stars[n];
    nlohmann::json j{{"x", number(s.x)}, {"y", number(s.y)}, {"peak", number(s.peak)}, {"snr", number(s.snr)},
                     {"used", s.used()}};
    const bool measured = s.moments.xx > 0;
    if (measured) {
      const Widths w = principalWidths(s.moments);
      j["major_width"] = number(w.major);
      j["minor_width"] = number(w.minor);
      j["angle_degrees"] = number(w.angle * 180 / M_PI);
    }
    if (!engine.empty()) {
      const Widths w = principalWidths(engine[n]);
      j["engine_major_width"] = number(w.major);
      j["engine_minor_width"] = number(w.minor);
      j["engine_angle_degrees"] = number(w.angle * 180 / M_PI);
    }
    // An outlier's misfit is from the round that dropped it, as later rounds skip it; it need not
    // agree with the engine widths here, which are for the final fields.
    if (s.used() || s.why == Rejection::Outlier) j["residual"] = number(s.residual);
    if (!s.used()) j["rejected"] = rejectionName(s.why);
    stars.push_back(std::move(j));
  }
  out["stars"] = std::move(stars);
  return out;
}

}  // namespace psffit
