#include <gtest/gtest.h>

#include "platform/cmdline.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

using Args = std::vector<std::wstring>;

TEST(CommandLine, SplitFollowsTheWindowsRules) {
  struct Case {
    const wchar_t* line;
    Args args;
  } cases[] = {
      {L"\"C:\\Program Files\\a.exe\" x y", {L"C:\\Program Files\\a.exe", L"x", L"y"}},
      {L"C:\\a\\b.exe  \t--mode=2", {L"C:\\a\\b.exe", L"--mode=2"}},
      {L"a.exe \"a b\" c\\\\\"d e\"", {L"a.exe", L"a b", L"c\\d e"}},
      {L"a.exe a\\\\\\\"b", {L"a.exe", L"a\\\"b"}},
      {L"a.exe a\\b\\c", {L"a.exe", L"a\\b\\c"}},
      {L"a.exe \"\" x", {L"a.exe", L"", L"x"}},
      {L"a.exe \"a\"\"b\"", {L"a.exe", L"a\"b"}},
      {L"a.exe x ", {L"a.exe", L"x"}},
      {L"\"C:\\dir\\\" next", {L"C:\\dir\\", L"next"}},  // program name takes no escapes
  };
  for (const auto& c : cases) EXPECT_EQ(platform::SplitCommandLine(c.line), c.args) << platform::WideToUtf8(c.line);
}

TEST(CommandLine, QuotedArgumentsSurviveTheRoundTrip) {
  const Args args = {L"C:\\Program Files\\Obrisk\\VelmoroInstaller.exe",
                     L"--download-directory",
                     L"C:\\Data Dir\\",
                     L"",
                     L"say \"hi\"",
                     L"trailing\\\\",
                     L"\\\"",
                     L"tab\there",
                     L"中文 路径"};
  EXPECT_EQ(platform::SplitCommandLine(platform::JoinCommandLine(args)), args);
}

TEST(OptionParser, LongOptions) {
  using T = platform::OptionParser::Type;
  struct Case {
    const char* what;
    Args argv;
    std::optional<int32_t> mode;
    std::optional<uint64_t> channel;
    std::optional<std::wstring> app;
  } cases[] = {
      {"equals", {L"x", L"--mode=2"}, 2, {}, {}},
      {"next argument", {L"x", L"--mode", L"2"}, 2, {}, {}},
      {"last one wins", {L"x", L"--mode=1", L"--mode", L"3"}, 3, {}, {}},
      {"bad value keeps the earlier", {L"x", L"--mode=1", L"--mode=two"}, 1, {}, {}},
      {"not a whole number", {L"x", L"--mode=2x", L"--force-channel= 5"}, {}, {}, {}},
      {"negative int, unsigned refuses", {L"x", L"--mode=-4", L"--force-channel=-1"}, -4, {}, {}},
      {"overflow", {L"x", L"--mode=2147483648", L"--force-channel=18446744073709551615"}, {}, 18446744073709551615ull, {}},
      {"prefix never matches", {L"x", L"--mod=2", L"--app=a"}, {}, {}, {}},
      {"unknown and bare words are harmless", {L"x", L"--what", L"ever", L"word", L"--app-id=com.a"}, {}, {}, L"com.a"},
      {"text keeps equals signs", {L"x", L"--app-id=a=b", L"--force-channel", L"2100"}, {}, 2100, L"a=b"},
      {"empty text value", {L"x", L"--app-id="}, {}, {}, L""},
      {"missing value", {L"x", L"--mode"}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    platform::OptionParser p;
    p.Add(L"mode", T::kInt32);
    p.Add(L"force-channel", T::kUint64);
    p.Add(L"app-id", T::kText);
    p.Add(L"mode", T::kText);  // a second registration is ignored
    p.Parse(c.argv);
    EXPECT_EQ(p.GetInt32(L"mode"), c.mode) << c.what;
    EXPECT_EQ(p.GetUint64(L"force-channel"), c.channel) << c.what;
    EXPECT_EQ(p.GetText(L"app-id"), c.app) << c.what;
    EXPECT_EQ(p.Exists(L"mode"), c.mode.has_value()) << c.what;
  }
}

}  // namespace
