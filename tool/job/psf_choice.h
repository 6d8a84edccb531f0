// Between the tool's PSF fit and the dialog: which estimate fills the fields the user
// left empty, and how the fields read as numbers for the checks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tool/job/plugin_run.h"
#include "tool/job/wording.h"
#include "psffit/estimate.h"

namespace cli {

// The header's SATURATE value, when it has a numeric one.
std::optional<double> saturationFromHeader(const std::vector<std::string>& cards);
// The plate scale in arcseconds a pixel, from the header's CD matrix (the square root of
// its determinant's magnitude) or else its CDELT1 and CDELT2, in degrees; unset when it
// gives neither.
std::optional<double> plateScaleFromHeader(const std::vector<std::string>& cards);

psffit::Model fitModel(const DialogFields& given);
bool allPsfFieldsGiven(const DialogFields& given);
// The three radii given (the optical centre may not be).
bool radiiGiven(const DialogFields& given);
// Failed checks as one sentence, "; " between them.
std::string joined(const std::vector<std::string>& failed);
bool anyPsfFieldGiven(const DialogFields& given);

// The five PSF fields as the dialog holds them when `given` is typed over `shown`.
psffit::FieldValues fieldValues(const DialogFields& given, const FieldTexts& shown);
// How finely the plainest of those texts can state a radius: what two radii may differ by
// and still be the same field.
double fieldRounding(const DialogFields& given, const FieldTexts& shown);

// Types the fit into every PSF field the user left empty.
void typeFit(const psffit::FieldValues& fit, DialogFields& fields);
FieldTexts fitTexts(const psffit::FieldValues& fit, Model model);

// The refusal of an estimate that failed its checks: what failed, and what to do, in
// the front end's words.
std::string refusal(const std::string& what, const std::vector<std::string>& failed, const Wording& words);

}  // namespace cli
