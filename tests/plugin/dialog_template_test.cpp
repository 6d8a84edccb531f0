// The dialog template: the native table and the Windows resource script describe the
// same dialog, and the points of it the plug-in and the user depend on hold.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "resources/deconvolution_dialog.h"

namespace {

// A path that cannot be opened gives an empty string rather than an error, so a caller that needs
// the content has to check for it, as the script comparison does with its first assertion.
std::string readFile(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold.
std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One CONTROL line of the script in the form the native table uses: the id already resolved to a
// number and the class name in lower case, so both sides compare directly.
struct RcControl {
  std::string text;
  int id;
  std::string className;
  std::uint32_t style;
  int x, y, width, height;
};

// The ids of resource_ids.h, with IDOK and IDCANCEL, by name.
std::map<std::string, int> resourceIds() {
  std::map<std::string, int> ids{{"IDOK", IDOK}, {"IDCANCEL", IDCANCEL}};
  const std::string header = readFile(DECONV_RESOURCE_IDS);
  // A define that is not followed by digits, such as an include guard, does not match and is
  // skipped.
  const std::regex define(R"(#define\s+(\w+)\s+(\d+))");
  for (auto it = std::sregex_iterator(header.begin(), header.end(), define); it != std::sregex_iterator(); ++it) {
    ids[(*it)[1]] = std::stoi((*it)[2]);
  }
  return ids;
}

// A token that starts with a digit is read in base 0, so 1012 is decimal and a 0x prefix means
// hexadecimal; anything else is looked up by name. An unknown name gives -1, which matches no id
// in the table and so fails the comparison there.
int resolve(const std::map<std::string, int>& ids, const std::string& token) {
  if (!token.empty() && std::isdigit(static_cast<unsigned char>(token[0]))) return std::stoi(token, nullptr, 0);
  auto found = ids.find(token);
  return found == ids.end() ? -1 : found->second;
}

TEST(DialogTemplate, ResourceScriptMatchesTheNativeTable) {
  const std::string rc = readFile(DECONV_RC_FILE);
  ASSERT_FALSE(rc.empty()) << DECONV_RC_FILE;
  const auto ids = resourceIds();
  const DialogTemplate& table = deconvolutionDialog;

  std::smatch m;
  // The match refers into rc instead of copying from it, so rc has to stay alive and unchanged
  // while m is read.
  ASSERT_TRUE(std::regex_search(rc, m, std::regex(R"((\w+)\s+DIALOG\s+(\d+),\s*(\d+),\s*(\d+),\s*(\d+))")));
  EXPECT_EQ(resolve(ids, m[1]), IDD_DECONVOLUTION);
  EXPECT_EQ(std::stoi(m[2]), table.x);
  EXPECT_EQ(std::stoi(m[3]), table.y);
  EXPECT_EQ(std::stoi(m[4]), table.width);
  EXPECT_EQ(std::stoi(m[5]), table.height);
  // The pattern above needs white space straight after DIALOG, so it would pass over an extended
  // template; this check rules that form out anywhere in the script.
  EXPECT_EQ(rc.find("DIALOGEX"), std::string::npos);
  ASSERT_TRUE(std::regex_search(rc, m, std::regex(R"(STYLE\s+(0x[0-9A-Fa-f]+))")));
  EXPECT_EQ(std::stoul(m[1], nullptr, 16), table.style);
  ASSERT_TRUE(std::regex_search(rc, m, std::regex(R"(CAPTION\s+\"([^\"]*)\")")));
  EXPECT_EQ(m[1].str(), table.caption);
  ASSERT_TRUE(std::regex_search(rc, m, std::regex(R"(FONT\s+(\d+),\s*\"([^\"]*)\")")));
  EXPECT_EQ(std::stoi(m[1]), table.fontPointSize);
  EXPECT_EQ(m[2].str(), table.fontName);

  std::vector<RcControl> controls;
  // The rx delimiter is needed because the pattern contains a closing parenthesis followed by a
  // quote, which would end a plain raw string early.
  const std::regex control(
      R"rx(CONTROL\s+"([^"]*)",\s*(\w+),\s*"(\w+)",\s*(0x[0-9A-Fa-f]+),\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+))rx");
  for (auto it = std::sregex_iterator(rc.begin(), rc.end(), control); it != std::sregex_iterator(); ++it) {
    const std::smatch& c = *it;
    controls.push_back({c[1], resolve(ids, c[2]), lowerCase(c[3]), static_cast<std::uint32_t>(std::stoul(c[4], nullptr, 16)),
                        std::stoi(c[5]), std::stoi(c[6]), std::stoi(c[7]), std::stoi(c[8])});
  }
  // A CONTROL line the pattern cannot read is dropped silently, and this count is what reveals it.
  // It has to be fatal, since the loop below indexes both lists by position. Comparing by position
  // also makes the order of the script's lines part of the match.
  ASSERT_EQ(static_cast<int>(controls.size()), table.controlCount);
  for (int i = 0; i < table.controlCount; ++i) {
    const DialogControl& want = table.controls[i];
    const RcControl& got = controls[static_cast<std::size_t>(i)];
    SCOPED_TRACE("control " + std::to_string(i + 1) + ", id " + std::to_string(want.id));
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.className, want.className);
    EXPECT_EQ(got.style, want.style);
    EXPECT_EQ(got.x, want.x);
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
  }
}

TEST(DialogTemplate, StylesGiveTheDialogItsBehaviour) {
  const DialogTemplate& table = deconvolutionDialog;
  // The addresses are compared, so the lookup must return the shared table itself and not an equal
  // copy.
  ASSERT_EQ(findPluginDialog(IDD_DECONVOLUTION), &table);
  EXPECT_EQ(findPluginDialog(102), nullptr);
  EXPECT_EQ(table.style, 0x80C008C4u);
  EXPECT_EQ(table.style & 0x00080000u, 0u) << "no system menu, so no close box";

  std::vector<int> order, tabStops, defaults;
  for (int i = 0; i < table.controlCount; ++i) {
    const DialogControl& c = table.controls[i];
    order.push_back(c.id);
    // Comparing with the whole mask requires both bits; a test for non-zero would pass with one of
    // them.
    EXPECT_EQ(c.style & 0x50000000u, 0x50000000u) << c.id << ": WS_CHILD | WS_VISIBLE";
    if (c.style & 0x00010000u) tabStops.push_back(c.id);
    // The low four bits of a button style are a type number, not separate flags. BS_DEFPUSHBUTTON
    // is 1, and an automatic check box is 3, so testing bit 0 alone would count that as a default
    // button too.
    if (std::string(c.className) == "button" && (c.style & 0xF) == BS_DEFPUSHBUTTON) defaults.push_back(c.id);
    if (std::string(c.className) == "edit") {
      EXPECT_TRUE(c.style & ES_UPPERCASE) << c.id;
      // The three radius fields stay out of this list because they take a decimal point, a sign
      // and an exponent, which ES_NUMBER would block.
      const bool digitsOnly = c.id == IDC_ITERATIONS || c.id == IDC_CENTRAL_X || c.id == IDC_CENTRAL_Y;
      EXPECT_EQ((c.style & ES_NUMBER) != 0, digitsOnly) << c.id;
    }
  }
  // Windows moves the focus in template order, so reordering the controls changes what the Tab key
  // does even when each control is otherwise unchanged.
  EXPECT_EQ(order, (std::vector<int>{IDOK, IDCANCEL, IDC_ABOUT, IDC_SHOW_PSF, IDC_ITERATIONS, IDC_MINOR_RADIUS,
                                     IDC_MAJOR_CENTER, IDC_MAJOR_CORNER, IDC_CENTRAL_X, IDC_CENTRAL_Y, 1012, 1016,
                                     1017, 1018, 1021, 1023, IDC_COMA, IDC_TRACKING}));
  EXPECT_EQ(tabStops, (std::vector<int>{IDOK, IDCANCEL, IDC_ITERATIONS, IDC_MINOR_RADIUS, IDC_MAJOR_CENTER,
                                        IDC_MAJOR_CORNER, IDC_CENTRAL_X, IDC_CENTRAL_Y}));
  EXPECT_EQ(defaults, std::vector<int>{IDOK});
}

}  // namespace
