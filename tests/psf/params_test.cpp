/*
 * Follows the blur's parameters from the text of a dialog field to the stored model. The first
 * tests cover the number parser, the next ones the half-diagonal and the arithmetic that turns
 * radii into variances and roots. The last ones run a headless dialog, so that readPsfParams goes
 * through the whole chain: field text, parsed numbers, derived parameters and the copy in the
 * global plugin state. The image size also comes from that state, so a test sets it before it
 * calls code that needs the half-diagonal.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "base/plugin_state.h"
#include "platform/headless_ui.h"
#include "psf/params.h"
#include "resources/resource_ids.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Lets the parser tests tell -0 from +0, which compare equal as floats.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

TEST(ParseFieldNumber, AcceptsTheLongestDecimalPrefix) {
  struct Case {
    const char* text;
    float want;
  };
  const Case cases[] = {
      {"1.5", 1.5f},
      {"  -2.5e1x", -25.0f},
      {"\t\n\v\f\r 7", 7.0f},
      {"+3", 3.0f},
      {".5", 0.5f},
      {"5.", 5.0f},
      {"-.25", -0.25f},
      {"2E-1", 0.2f},
      {"1.2.3", 1.2f},
      {"1,5", 1.0f},  // no locale: a comma ends the number
      {"0x1A", 0.0f},  // no hexadecimal
      {"1e", 1.0f},    // an exponent needs a digit
      {"1e+", 1.0f},
      {"3e-x", 3.0f},
      {"000000000000000000000001", 1.0f},
      {"1e40", kInf},  // beyond float, within double
      {"-1e40", -kInf},
      {"1e999999999999999999999", kInf},
      {"3.4028236e38", kInf},  // above the float maximum by more than half a step
      {"1e-50", 0.0f},
      {"1e-999999", 0.0f},
      {"0e999999", 0.0f},
      {"0.000e-5", 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bits(parseFieldNumber(c.text)), bits(c.want)) << '"' << c.text << '"';
  }
}

// Without a digit there is no number, and a sign in front of it is dropped as well: "-" gives +0.
// Once a number has been read its sign survives, even if the value is zero or too small for a
// float, as the last two checks show.
TEST(ParseFieldNumber, TextWithoutANumberGivesPositiveZero) {
  for (const char* text : {"", "   ", "NAN", "nan", "inf", "-INFINITY", "e5", "-", "+", ".",
                           "-.e1", "x1", "- 1"}) {
    EXPECT_EQ(bits(parseFieldNumber(text)), bits(0.0f)) << '"' << text << '"';
  }
  EXPECT_EQ(bits(parseFieldNumber("-0")), bits(-0.0f));
  EXPECT_EQ(bits(parseFieldNumber("-1e-60")), bits(-0.0f));
}

TEST(ParseFieldNumber, RoundsThroughDoubleThenToFloat) {
  // Just above the midpoint between 1 and the next float: the double is the midpoint
  // itself, which then rounds to even. Read directly as a float it would be 1 + 2^-23.
  EXPECT_EQ(parseFieldNumber("1.00000005960464478"), 1.0f);
  // This text also lies within half a double step of the midpoint 1 + 2^-24 and ends up as 1. The
  // next one, 1.00000006, is about 4e-10 above the midpoint; a double keeps that difference, so
  // the float rounds up.
  EXPECT_EQ(parseFieldNumber("1.0000000596046448"), 1.0f);
  EXPECT_EQ(parseFieldNumber("1.00000006"), std::nextafter(1.0f, 2.0f));
}

TEST(HalfDiagonal, IsExactBeyondThirtyTwoBitSquares) {
  struct Case {
    std::int32_t width, height;
  };
  // 60000^2 + 50000^2 = 6.1e9 exceeds even an unsigned 32-bit integer. A double holds these sums
  // exactly, so the expected value is rounded only by the root and the conversion to float.
  for (const Case c : {Case{1000, 800}, Case{0, 0}, Case{1, 1}, Case{60000, 50000},
                       Case{2000000, 3}}) {
    plugin.width = c.width;
    plugin.height = c.height;
    const double w = c.width, h = c.height;
    EXPECT_EQ(halfDiagonal(), static_cast<float>(std::sqrt(w * w + h * h) / 2))
        << c.width << " x " << c.height;
  }
  plugin.width = 1000;
  plugin.height = 800;
  EXPECT_NEAR(halfDiagonal(), 640.3, 0.05);
}

// The model stores square roots of the major radii because the variance is the fourth power of a +
// b r: a radius of 4 gives a = 2 and the variance 2^4 = 4^2 = 16. The half-diagonal is an argument
// here, so the rows can pass 0 without touching the plugin state.
TEST(PsfParamsFromFields, TheModelFromTheFieldValues) {
  struct Case {
    float minor, center, corner, half;
    float c, a, b;  // minorVariance, majorRootAtCenter, majorRootSlope
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {1.5f, 4.0f, 9.0f, 100.0f, 2.25f, 2.0f, 0.01f},    // b = (3 - 2) / 100
      {2.0f, 9.0f, 4.0f, 50.0f, 4.0f, 3.0f, -0.02f},     // narrowing towards the corner
      {-2.0f, -4.0f, -9.0f, 100.0f, 4.0f, 2.0f, 0.01f},  // only the magnitudes count
      {0.0f, 0.0f, 0.0f, 10.0f, 0.0f, 0.0f, 0.0f},       // empty fields
      {1.0f, 4.0f, 4.0f, 0.0f, 1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()},  // 0 / 0
      {1.0f, 4.0f, 9.0f, 0.0f, 1.0f, 2.0f, inf},         // a 0 x 0 image: 1 / 0
      {1e20f, 2.0f, 2.0f, 1.0f, inf, static_cast<float>(std::sqrt(2.0)), 0.0f},  // c overflows
  };
  for (const Case& t : cases) {
    const PsfParams p = psfParamsFromFields(t.minor, t.center, t.corner, 7, 9, t.half);
    const std::string row = std::to_string(t.minor) + " " + std::to_string(t.center) + " " +
                            std::to_string(t.corner) + " / " + std::to_string(t.half);
    EXPECT_EQ(p.minorVariance, t.c) << row;
    EXPECT_EQ(p.majorRootAtCenter, t.a) << row;
    // NaN is unequal to itself, so the 0 / 0 row can't use EXPECT_EQ.
    if (std::isnan(t.b))
      EXPECT_TRUE(std::isnan(p.majorRootSlope)) << row;
    else
      EXPECT_EQ(p.majorRootSlope, t.b) << row;
    EXPECT_EQ(p.centerX, 7) << row;
    EXPECT_EQ(p.centerY, 9) << row;
  }
}

// ---------------------------------------------------------------------------------
// Reading the fields of a dialog

const DialogControl kFields[] = {
    {IDC_MINOR_RADIUS, "edit", "", 0, 0, 20, 10, 0},
    {IDC_MAJOR_CENTER, "edit", "", 0, 0, 20, 10, 0},
    {IDC_MAJOR_CORNER, "edit", "", 0, 0, 20, 10, 0},
    {IDC_CENTRAL_X, "edit", "", 0, 0, 20, 10, 0},
    {IDC_CENTRAL_Y, "edit", "", 0, 0, 20, 10, 0},
};
const DialogTemplate kTemplate = {0, "fields", "MS Sans Serif", 8, 0, 0, 100, 100, kFields, 5};
// Resolves the single id 7, which readFields passes to DialogBoxParamA; any other id yields no
// template.
HeadlessModule kModule = {"params_test", [](int id) { return id == 7 ? &kTemplate : nullptr; }};

// Handles nothing beyond WM_INITDIALOG, so the fields change only through the callback in
// readFields, which also has to end the dialog.
INT_PTR CALLBACK quietProcedure(HWND, UINT message, WPARAM, LPARAM) {
  return message == WM_INITDIALOG ? TRUE : FALSE;
}

// Fills the fields with the given texts and reads them as a command would.
PsfParams readFields(const std::map<int, std::string>& texts) {
  PsfParams params{};
  // The callback captures texts and params by reference. That works because DialogBoxParamA is
  // modal: it returns after EndDialog, while both are still alive.
  headless::setDialogUser([&](HWND dialog) {
    for (const auto& [id, text] : texts) SetDlgItemTextA(dialog, id, text.c_str());
    // Read before EndDialog, while the dialog and its controls still exist.
    params = readPsfParams(dialog);
    EndDialog(dialog, IDOK);
  });
  DialogBoxParamA(&kModule, MAKEINTRESOURCEA(7), nullptr, quietProcedure, 0);
  // Drops the callback before the locals it refers to go out of scope.
  headless::setDialogUser({});
  return params;
}

TEST(ReadPsfParams, DerivesTheModelFromTheFieldsAndStoresIt) {
  plugin.width = 1000;
  plugin.height = 800;
  // No field text used here leads to -1, so the checks on plugin below can pass only if
  // readPsfParams wrote the values.
  plugin.minorVariance = plugin.majorRootAtCenter = plugin.majorRootSlope = -1.0f;
  const PsfParams p = readFields({{IDC_MINOR_RADIUS, "1.5"},
                                  {IDC_MAJOR_CENTER, "2"},
                                  {IDC_MAJOR_CORNER, "3"},
                                  {IDC_CENTRAL_X, "500"},
                                  {IDC_CENTRAL_Y, "400"}});
  // Repeats the derivation with the same roundings, roots and half-diagonal to float but the
  // difference in double, which is what allows exact comparison of the slope.
  const float a = static_cast<float>(std::sqrt(2.0));
  const float corner = static_cast<float>(std::sqrt(3.0));
  const float half = static_cast<float>(std::sqrt(1000.0 * 1000 + 800.0 * 800) * 0.5);
  EXPECT_EQ(p.minorVariance, 2.25f);
  EXPECT_EQ(p.majorRootAtCenter, a);
  EXPECT_EQ(p.majorRootSlope, static_cast<float>((static_cast<double>(corner) - a) / half));
  EXPECT_EQ(p.centerX, 500);
  EXPECT_EQ(p.centerY, 400);
  EXPECT_EQ(plugin.minorVariance, p.minorVariance);
  EXPECT_EQ(plugin.majorRootAtCenter, p.majorRootAtCenter);
  EXPECT_EQ(plugin.majorRootSlope, p.majorRootSlope);

  // The inverse relations give the fields back: (a + b * halfDiagonal)^2 is the corner.
  const double cornerBack = std::pow(p.majorRootAtCenter + p.majorRootSlope * half, 2);
  EXPECT_NEAR(cornerBack, 3.0, 1e-5);
}

TEST(ReadPsfParams, OddFieldTexts) {
  // A nonzero size keeps the half-diagonal at about 70.7; with 0 x 0 the equal radii and the empty
  // fields would give 0 / 0 instead of a slope of 0.
  plugin.width = 100;
  plugin.height = 100;
  // Only 19 characters of a field are read.
  const PsfParams longText = readFields({{IDC_MINOR_RADIUS, "1234567890123456789012"},
                                         {IDC_MAJOR_CENTER, "4"},
                                         {IDC_MAJOR_CORNER, "4"},
                                         {IDC_CENTRAL_X, "-5"},
                                         {IDC_CENTRAL_Y, "abc"}});
  // The first 19 of the 22 digits. Their square is about 1.5e36 and fits a float, whereas the full
  // text would square to about 1.5e42 and overflow to infinity.
  const float minor = 1234567890123456789.0f;
  EXPECT_EQ(longText.minorVariance, static_cast<float>(static_cast<double>(minor) * minor));
  EXPECT_EQ(longText.majorRootAtCenter, 2.0f);
  EXPECT_EQ(longText.majorRootSlope, 0.0f);
  // Centres are unsigned numbers: a sign or letters give 0.
  EXPECT_EQ(longText.centerX, 0);
  EXPECT_EQ(longText.centerY, 0);

  // A negative radius has no root; its magnitude is used, like the minor radius's.
  const PsfParams negative = readFields({{IDC_MINOR_RADIUS, "-2"},
                                         {IDC_MAJOR_CENTER, "-4"},
                                         {IDC_MAJOR_CORNER, "-9"},
                                         {IDC_CENTRAL_X, "50"},
                                         {IDC_CENTRAL_Y, "60"}});
  EXPECT_EQ(negative.minorVariance, 4.0f);
  EXPECT_EQ(negative.majorRootAtCenter, 2.0f);
  EXPECT_FALSE(std::isnan(negative.majorRootSlope));
  // The magnitudes 4 and 9 give (3 - 2) / 70.7, about 0.014.
  EXPECT_GT(negative.majorRootSlope, 0.0f);

  // Empty fields.
  const PsfParams empty = readFields({});
  // A field left out of the map keeps the template's empty text, which parses as 0; the slope is
  // then 0 / 70.7 = 0.
  EXPECT_EQ(empty.minorVariance, 0.0f);
  EXPECT_EQ(empty.majorRootAtCenter, 0.0f);
  EXPECT_EQ(empty.majorRootSlope, 0.0f);
}

}  // namespace
