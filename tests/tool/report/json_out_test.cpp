// The tool's JSON: always valid UTF-8, file names exact, writes checked.
#include "tool/report/json_out.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/cli/cli_support.h"

namespace clitest {
namespace {

// Correct lead and continuation bytes are not enough. The refused rows include a sequence longer
// than its character needs, an encoded surrogate, a value past the last code point and a character
// cut after two of its three bytes.
TEST(JsonTest, Utf8IsValidatedStrictly) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{{"plain.fits", true},
                                         {"M51 \xC3\xA9t\xC3\xA9.fits", true},  // é
                                         {"\xF0\x9F\x94\xAD", true},            // U+1F52D
                                         {"latin1 \xE9t\xE9.fits", false},
                                         {"\xC0\xAF", false},          // overlong '/'
                                         {"\xED\xA0\x80", false},      // a surrogate
                                         {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
                                         {"cut \xE2\x82", false}})
    EXPECT_EQ(cli::isValidUtf8(c.bytes), c.valid) << c.bytes;
}

// A valid name goes in as it stands, with no second key. Otherwise each stray byte becomes U+FFFD
// (EF BF BD), and the _hex key holds the bytes of the whole path: 6f75742f for out/, then e9 74 e9
// and so on.
TEST(JsonTest, NamesThatAreNotUtf8AreShownAndGivenExactlyInHex) {
  nlohmann::json record;
  cli::putFileName(record, "input", "ok/\xC3\xA9.fits");
  cli::putFileName(record, "output", "out/\xE9t\xE9.fits");
  EXPECT_EQ(record["input"], "ok/\xC3\xA9.fits");
  EXPECT_FALSE(record.contains("input_hex"));
  EXPECT_EQ(record["output"], "out/\xEF\xBF\xBDt\xEF\xBF\xBD.fits");
  EXPECT_EQ(record["output_hex"], "6f75742fe974e92e66697473");
  const std::string text = cli::jsonText(record);
  EXPECT_TRUE(cli::isValidUtf8(text));
  EXPECT_EQ(nlohmann::json::parse(text), record);
}

// By default nlohmann::json's dump throws on a string that is not UTF-8, so jsonText must cope
// with strings that did not go through putFileName.
TEST(JsonTest, OtherStringsWithStrayBytesStillGiveUtf8) {
  nlohmann::json record = {{"message", "OBJECT card \xFF\xFE damaged"}};
  const std::string text = cli::jsonText(record);
  EXPECT_TRUE(cli::isValidUtf8(text)) << text;
  nlohmann::json parsed;
  EXPECT_NO_THROW(parsed = nlohmann::json::parse(text));
}

// Linux lets /dev/full be opened but fails writes with ENOSPC. writeJson must notice before it
// returns, as the stream is closed only afterwards.
TEST(JsonTest, AFailedWriteIsReported) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::string error;
  EXPECT_FALSE(cli::writeJson(full, nlohmann::json{{"a", std::string(100000, 'x')}}, error));
  EXPECT_NE(error.find("No space"), std::string::npos) << error;
  std::fclose(full);

  TempDir dir;
  ASSERT_TRUE(cli::writeJsonFile(dir / "r.json", {{"a", 1}}, error)) << error;
  EXPECT_EQ(nlohmann::json::parse(readBytes(dir / "r.json")), (nlohmann::json{{"a", 1}}));
  EXPECT_FALSE(cli::writeJsonFile(dir / "r.json", {{"a", 2}}, error)) << "never over an existing file";
}

}  // namespace
}  // namespace clitest
