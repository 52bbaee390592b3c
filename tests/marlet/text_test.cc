/*
 * Checks the text helpers of the report utils: strict UTF-8 validation and character counting, the
 * Utf8String holder, turning invalid text into UTF-8 through the ANSI code page, copying parameter
 * maps with optional repair, and UTF-8/UTF-16 conversion. The ANSI cases set a process-wide code
 * page, so they run in a fixture that sets it back afterwards.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "marlet_sdk/src/report/utils/marletutils.h"
#include "platform/codepage.h"
#include "tests/support/isolated_machine.h"

namespace {

TEST(MarletText, Utf8ValidationIsStrict) {
  struct Case {
    std::string text;
    bool valid;
    // Checked only when `valid` is true; invalid rows leave it 0.
    size_t chars;  // for valid texts
  };
  const Case cases[] = {
      {"", true, 0},
      {"abc", true, 3},
      {"\xE5\xAE\x89\xE8\xA3\x85", true, 2},          // two CJK characters
      {"\xF0\x9F\x98\x80", true, 1},                  // emoji: one character
      {"\xC3\xA9t\xC3\xA9", true, 3},
      {"\xF4\x8F\xBF\xBF", true, 1},                  // U+10FFFF
      {"\xEE\x80\x80", true, 1},                      // private use, after the surrogates
      {std::string("a\0b", 3), true, 3},
      {"\xC0\x80", false, 0},                         // overlong NUL
      {"\xC1\xBF", false, 0},                         // overlong
      {"\xE0\x80\x80", false, 0},                     // overlong
      {"\xE0\x9F\xBF", false, 0},
      {"\xED\xA0\x80", false, 0},                     // surrogate
      {"\xF0\x8F\xBF\xBF", false, 0},                 // overlong
      {"\xF4\x90\x80\x80", false, 0},                 // beyond U+10FFFF
      {"\xF5\x80\x80\x80", false, 0},
      {"\xFF", false, 0},
      {"\x80", false, 0},                             // stray continuation
      {"\xE5\xAE", false, 0},                         // cut short
      {"\xE5\x41\x89", false, 0},                     // not a continuation
      {"\xF0\x9F\x98", false, 0},
      {"caf\xE9", false, 0},
  };
  for (const auto& c : cases) {
    // The printed bytes name the failing row, since one loop runs every case.
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(utils::IsValidUtf8(c.text), c.valid);
    if (c.valid) EXPECT_EQ(utils::CountUtf8Chars(c.text), c.chars);
  }
}

TEST(MarletText, Utf8StringKeepsItsOldTextOnFailure) {
  utils::Utf8String s;
  EXPECT_EQ(s.count(), 0u);
  // Three bytes plus 'x' give a count of 2, so count() is in characters, not bytes.
  s.Assign("\xE5\xAE\x89x");
  EXPECT_EQ(s.count(), 2u);
  try {
    // Assign rejects this input with std::invalid_argument; the lines after the catch show that
    // the earlier text and count survive the throw.
    s.Assign(std::string("\xC0\x80"));
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    // The message includes a trailing newline, and the comparison is exact.
    EXPECT_STREQ(e.what(), "Invalid UTF-8 string\n");
  }
  EXPECT_EQ(s.text(), "\xE5\xAE\x89x");
  EXPECT_EQ(s.count(), 2u);
}

class MarletAnsi : public testing::Test {
 protected:
  // Each case changes the process-wide ANSI code page, so this sets it back to 936 and keeps one
  // test's setting out of the next.
  ~MarletAnsi() override { platform::SetAnsiCodePage(936); }
  testing_support::IsolatedMachine machine_;
};

TEST_F(MarletAnsi, InvalidTextIsReadInTheAnsiCodePage) {
  struct Case {
    uint32_t code_page;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {1252, "", ""},
      {1252, "plain", "plain"},
      {1252, "caf\xE9", "caf\xC3\xA9"},
      {1252, "\x80", "\xE2\x82\xAC"},                  // euro sign: three UTF-8 bytes from one
      {1252, "\x80\x80\x80\x80", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
      {1252, "\xC0\x80", "\xC3\x80\xE2\x82\xAC"},     // overlong form goes the ANSI way
      {1252, "\xE0\x80\x80", "\xC3\xA0\xE2\x82\xAC\xE2\x82\xAC"},
      {1252, "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
      {1252, std::string("\xE9\0z", 3), "\xC3\xA9"},  // the ANSI text ends at its NUL
      {1252, std::string("\0\xE9", 2), "Invalid UTF-8 String"},
      {936, "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},  // GBK
      {936, "\xE4\xB8\xAD", "\xE4\xB8\xAD"},          // valid UTF-8 stays
      {59999, "caf\xE9", "Invalid UTF-8 String"},     // a code page the converter does not know
      {59999, "ok", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in) + " in " + std::to_string(c.code_page));
    // Set before each conversion, because ToValidUtf8 reads the current code page rather than
    // taking one as an argument.
    platform::SetAnsiCodePage(c.code_page);
    // Valid UTF-8 comes back unchanged. Otherwise the text is read in the code page up to its
    // first NUL, and when that gives nothing usable, the fixed "Invalid UTF-8 String" marker is
    // returned.
    EXPECT_EQ(utils::ToValidUtf8(c.in), c.out);
  }
}

TEST_F(MarletAnsi, ConvertParamsRepairsOnlyWhenAsked) {
  platform::SetAnsiCodePage(1252);
  const Marlet::ParamMap source = {{"a", "caf\xE9"}, {"b", "ok"}, {"k\xFF", "\xC0\x80"}};
  // Both modes run over the same source. Dest's "b" is overwritten and "c" is kept either way, and
  // the key "k\xFF" is never altered: repair touches values only.
  for (bool repair : {false, true}) {
    SCOPED_TRACE(repair);
    Marlet::ParamMap dest = {{"b", "old"}, {"c", "stays"}};
    utils::ConvertParams(dest, source, repair);
    const Marlet::ParamMap want = repair
        ? Marlet::ParamMap{{"a", "caf\xC3\xA9"}, {"b", "ok"}, {"c", "stays"}, {"k\xFF", "\xC3\x80\xE2\x82\xAC"}}
        : Marlet::ParamMap{{"a", "caf\xE9"}, {"b", "ok"}, {"c", "stays"}, {"k\xFF", "\xC0\x80"}};
    EXPECT_EQ(dest, want);
  }
}

TEST(MarletText, ConvertersAndProcessName) {
  // A length of -1 converts up to the terminating NUL, while 2 converts just "ab".
  EXPECT_EQ(utils::Utf8ToUtf16("a\xC3\xA9\xF0\x9F\x98\x80", -1), L"a\u00E9\U0001F600");
  EXPECT_EQ(utils::Utf8ToUtf16("abc", 2), L"ab");
  EXPECT_EQ(utils::Utf8ToUtf16("", -1), L"");
  EXPECT_EQ(utils::Utf8ToUtf16(nullptr, -1), L"");
  // An invalid byte becomes U+FFFD rather than causing a failure.
  EXPECT_EQ(utils::Utf8ToUtf16("a\xFF", -1), std::wstring(L"a\uFFFD"));
  EXPECT_EQ(utils::Utf16ToUtf8(L"\u5B89\u88C5", -1), "\xE5\xAE\x89\xE8\xA3\x85");
  EXPECT_EQ(utils::Utf16ToUtf8(L"xyz", 1), "x");
  // Compared with the test binary's name as the function reports it.
  EXPECT_EQ(utils::GetProcessFileName(), L"marlet_test");
}

}  // namespace
