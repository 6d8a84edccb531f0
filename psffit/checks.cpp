/*
 * Holds fitted radii against the measured stars and puts each failure into a sentence, an empty
 * result meaning a pass. Both checks look at stars whose used() holds, and both give up early on
 * radii that are not finite and positive. checkEstimate gathers its failures in one list and needs
 * only the fields, the star list and the given residual. checkBrightnessTrend returns at most one
 * sentence and runs the engine's plan again to get the PSF at the faint stars' own places.
 */
#include "psffit/checks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace psffit {

namespace {

// The values reach snprintf as doubles, counts included, so a pattern may use only floating
// conversions such as %g; %d would be undefined. Text beyond 255 characters is cut.
std::string format(const char* pattern, double a, double b = 0, double c = 0) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, a, b, c);
  return text;
}

}  // namespace

double textRounding(const std::string& text) {
  const auto point = text.find('.');
  if (point == std::string::npos) return 1;
  int decimals = 0;
  // Counting stops at the first non-digit: "2.50" gives 0.01, "1.5e3" gives 0.1 and "3." gives 1.
  for (std::size_t i = point + 1; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) ++decimals;
  return std::pow(10.0, -decimals);
}

std::vector<std::string> checkEstimate(const FieldValues& f, int width, int height,
                                       const std::vector<Star>& stars, double residual,
                                       const CheckLimits& limits) {
  std::vector<std::string> failed;
  const double radii[] = {f.minorRadius, f.majorCenter, f.majorCorner};
  if (!std::all_of(std::begin(radii), std::end(radii), [](double r) { return std::isfinite(r) && r > 0; })) {
    failed.push_back(format("the radii are not all positive numbers (minor %g, major %g at the centre, %g at the corner)",
                            f.minorRadius, f.majorCenter, f.majorCorner));
    // Nothing below means anything for such radii.
    return failed;
  }
  // With the default limits a minor radius of 2.0005 beside a major one of 2 still passes.
  if (f.minorRadius > std::min(f.majorCenter, f.majorCorner) + limits.fieldRounding)
    failed.push_back(format("the minor radius %g is larger than a major radius (%g at the centre, %g at the corner)",
                            f.minorRadius, f.majorCenter, f.majorCorner));

  std::vector<const Star*> used;
  for (const Star& s : stars)
    if (s.used()) used.push_back(&s);
  if (static_cast<int>(used.size()) < limits.minStars) {
    failed.push_back(format(used.size() == 1 ? "only %g usable star (at least %g are needed)"
                                             : "only %g usable stars (at least %g are needed)",
                            static_cast<double>(used.size()), limits.minStars));
  } else {
    bool quadrant[4] = {};
    // Bit 0 is the half in x, bit 1 the half in y; a star exactly on a middle line counts to the
    // upper half. At 100 x 80, (50, 10) falls in quarter 1.
    for (const Star* s : used) quadrant[(s->x >= width / 2.0 ? 1 : 0) + (s->y >= height / 2.0 ? 2 : 0)] = true;
    const int held = static_cast<int>(std::count(std::begin(quadrant), std::end(quadrant), true));
    if (held < limits.minQuadrants)
      failed.push_back(format("the usable stars lie in %g of the four quarters of the field (at least %g are needed)",
                              held, limits.minQuadrants));
  }

  // What the stars can show: from half the narrowest width measured to one and a half
  // times the widest, and never beyond the measuring window.
  if (!used.empty()) {
    double narrowest = HUGE_VAL, widest = 0;
    for (const Star* s : used) {
      // The running value stands first in min and max, so a NaN width leaves it as it was.
      const Widths w = principalWidths(s->moments);
      narrowest = std::min(narrowest, w.minor);
      widest = std::max(widest, w.major);
    }
    const double low = 0.5 * narrowest, high = std::min(1.5 * widest, WINDOW_RADIUS / 2.0);
    for (double r : radii)
      if (r < low - limits.fieldRounding || r > high + limits.fieldRounding) {
        failed.push_back(format("a radius of %g is outside what the stars show (%.2f to %.2f)", r, low, high));
        // One sentence is enough, so only the first radius out of range is named.
        break;
      }
  }
  // A fit resting on a small remnant of the sources whose shape was judged: the rest
  // were too wide or did not match, as on a frame whose brighter stars are widened.
  const auto judged = std::count_if(stars.begin(), stars.end(), [](const Star& s) {
    return s.used() || s.why == Rejection::Extended || s.why == Rejection::Outlier || s.why == Rejection::Unmeasured;
  });
  // Judged includes the used stars, so the share never exceeds 1. At 0.5, 10 of 20 passes and 9 of
  // 20 fails.
  if (!used.empty() && static_cast<double>(used.size()) < limits.minShapeShare * static_cast<double>(judged))
    failed.push_back(format("the fit rests on %g of the %g sources measured whole (at least %.0f %% are needed): "
                            "the others are too wide or do not match it",
                            static_cast<double>(used.size()), static_cast<double>(judged), 100 * limits.minShapeShare));
  // Negated so that a NaN residual fails too; residual > maxResidual would let it through.
  if (!used.empty() && !(residual <= limits.maxResidual))
    failed.push_back(format("the PSF misses the stars' widths by %.0f %% in the median (at most %.0f %% is accepted)",
                            100 * residual, 100 * limits.maxResidual));
  return failed;
}

std::string checkBrightnessTrend(const FieldValues& f, int width, int height, Model model,
                                 const std::vector<Star>& stars, const CheckLimits& limits) {
  std::vector<const Star*> used;
  for (const Star& s : stars)
    if (s.used()) used.push_back(&s);
  const double radii[] = {f.minorRadius, f.majorCenter, f.majorCorner};
  if (static_cast<int>(used.size()) < limits.minStarsForBrightness ||
      !std::all_of(std::begin(radii), std::end(radii), [](double r) { return std::isfinite(r) && r > 0; }))
    return "";
  // Only the pointers are sorted; the caller's list keeps its order.
  std::sort(used.begin(), used.end(), [](const Star* a, const Star* b) { return a->peak < b->peak; });
  // Rounds down: 17 used stars leave the 5 faintest.
  used.resize(used.size() / 3);
  std::vector<double> xs, ys;
  for (const Star* s : used) {
    xs.push_back(s->x);
    ys.push_back(s->y);
  }
  // One covariance per point, in order, so engine[i] belongs to used[i].
  const std::vector<Covariance> engine = EnginePsf(width, height, model).covariances(f, xs, ys);
  // The size of a PSF: the geometric mean of its principal widths.
  const auto size = [](const Covariance& c) {
    const Widths w = principalWidths(c);
    return std::sqrt(w.major * w.minor);
  };
  std::vector<double> ratios;
  for (std::size_t i = 0; i < used.size(); ++i) {
    const double ratio = size(engine[i]) / size(used[i]->moments);
    // A star of zero size gives infinity or NaN, and a NaN would break the ordering nth_element
    // relies on.
    if (std::isfinite(ratio)) ratios.push_back(ratio);
  }
  if (ratios.empty()) return "";
  // For an even count this takes the upper of the two middle values: of 6 ratios, the fourth
  // smallest. A median of 1.10 is an excess of 0.10, above the default 0.08.
  std::nth_element(ratios.begin(), ratios.begin() + static_cast<long>(ratios.size() / 2), ratios.end());
  const double excess = ratios[ratios.size() / 2] - 1;
  if (excess <= limits.maxFaintExcess) return "";
  return format("the stars' widths grow with their brightness: the PSF is %.0f %% wider than the faintest third of "
                "its stars (at most %.0f %%), as on a frame whose response is not linear below saturation",
                100 * excess, 100 * limits.maxFaintExcess);
}

}  // namespace psffit
