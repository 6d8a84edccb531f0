/*
 * Feeds checkEstimate hand-made fields, star lists and residuals for a 200 x 200 field, and
 * expects either no failure or a single message holding a given phrase. One helper spreads used
 * stars over the quarters and another appends Extended ones, so star count, spread and share can
 * each be varied alone. Every later row departs from the first in one respect, which ties its
 * message to that input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "psffit/checks.h"

namespace {

using psffit::FieldValues;
using psffit::Star;

// Used stars of width 1 across and 1.5 along, in every quarter of a 200 x 200 field
// unless told otherwise.
std::vector<Star> stars(int count, int quarters = 4) {
  std::vector<Star> out;
  for (int n = 0; n < count; ++n) {
    Star s;
    // Quarters are filled in turn: q % 2 picks the side in x and q / 2 in y, so five stars still
    // reach all four, while quarters = 2 keeps every star at y near 50.
    const int q = n % quarters;
    s.x = (q % 2 ? 150 : 50) + n % 7;
    s.y = (q / 2 ? 150 : 50) + n % 5;
    s.moments = {2.25, 0, 1.0};
    out.push_back(s);
  }
  return out;
}

// The used stars among sources rejected for their shape (too wide), as many as given.
std::vector<Star> amongWide(std::vector<Star> used, int wide) {
  for (int n = 0; n < wide; ++n) {
    Star s;
    s.x = 20 + n;
    s.y = 30;
    s.moments = {9, 0, 9};
    s.why = psffit::Rejection::Extended;
    used.push_back(s);
  }
  return used;
}

struct CheckCase {
  const char* name;
  FieldValues fields;
  std::vector<Star> stars;
  double residual;
  const char* failure;  // a part of the one failure expected, or "" for none
};

class Checks : public testing::TestWithParam<CheckCase> {};

TEST_P(Checks, EachFailureIsNamed) {
  const CheckCase& c = GetParam();
  const std::vector<std::string> failed = psffit::checkEstimate(c.fields, 200, 200, c.stars, c.residual);
  if (std::string(c.failure).empty()) {
    EXPECT_TRUE(failed.empty()) << c.name << ": " << failed[0];
  } else {
    // Stops unless there is exactly one message, so failed[0] below exists and a second,
    // unintended failure does not pass.
    ASSERT_EQ(failed.size(), 1u) << c.name << (failed.empty() ? "" : ": " + failed[0]);
    EXPECT_NE(failed[0].find(c.failure), std::string::npos) << c.name << ": " << failed[0];
  }
}

// Two pairs of rows straddle a limit: a minor of 1.2005 over a major of 1.2 passes and 1.4 does
// not; 12 used of 24 passes and 12 of 25 does not.
INSTANTIATE_TEST_SUITE_P(
    Estimates, Checks,
    testing::Values(CheckCase{"good", {0.8, 1.2, 1.6, 100, 100}, stars(12), 0.05, ""},
                    CheckCase{"equal_within_rounding", {1.2005, 1.2, 1.6, 100, 100}, stars(12), 0.05, ""},
                    CheckCase{"not_a_number", {NAN, 1.2, 1.6, 100, 100}, stars(12), 0.05, "not all positive"},
                    CheckCase{"minor_over_major", {1.4, 1.2, 1.6, 100, 100}, stars(12), 0.05, "larger than a major"},
                    CheckCase{"beyond_the_stars", {0.8, 1.2, 36.2, 100, 100}, stars(12), 0.05, "outside what the stars"},
                    CheckCase{"few_stars", {0.8, 1.2, 1.6, 100, 100}, stars(5), 0.05, "only 5 usable stars"},
                    CheckCase{"one_side", {0.8, 1.2, 1.6, 100, 100}, stars(12, 2), 0.05, "2 of the four quarters"},
                    CheckCase{"poor_match", {0.8, 1.2, 1.6, 100, 100}, stars(12), 0.4, "misses the stars' widths"},
                    CheckCase{"half_too_wide", {0.8, 1.2, 1.6, 100, 100}, amongWide(stars(12), 12), 0.05, ""},
                    CheckCase{"a_remnant", {0.8, 1.2, 1.6, 100, 100}, amongWide(stars(12), 13), 0.05,
                              "rests on 12 of the 25 sources"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
