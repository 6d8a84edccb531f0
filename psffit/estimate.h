// The whole estimate in one call: stars found and chosen, the fit, its checks; and the
// same as JSON for scripts.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "psffit/checks.h"
#include "psffit/fit.h"
#include "psffit/stars.h"

namespace psffit {

struct PsfEstimate {
  int width = 0, height = 0;
  Model model = Model::Coma;
  StarSearch search;
  FitResult fit;
  std::vector<std::string> failed;  // checks the fit fails (or why there is no fit)
  bool trusted() const { return fit.ok && failed.empty(); }
};

// The PSF measured on the image's own stars: found, fitted and checked. (The plug-in's
// own estimate, deconv/'s estimatePsf, is another thing: the fields it types itself.)
PsfEstimate measurePsf(const ImageView& image, Model model, const StarOptions& options = {});

// The fields of another estimate (the plug-in's own, or the user's) against the same
// stars: their checks and misfit, without touching the stars' own record.
struct FieldsAssessment {
  double residual = 0;
  std::vector<std::string> failed;
};
FieldsAssessment assessFields(const PsfEstimate& estimate, const FieldValues& fields,
                              double fieldRounding);

// The fields, the quality and every star measured: position, widths, misfit, and why a
// rejected one was left out.
nlohmann::json fieldsJson(const FieldValues& fields);
nlohmann::json estimateJson(const PsfEstimate& estimate);

}  // namespace psffit
