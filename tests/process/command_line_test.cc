// Command lines built for started programs must reach them intact through the Windows
// splitting rules.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/process_util.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

using Options = std::map<std::string, std::string>;

// What a child's runtime makes of "prog <built line>": the options back, in order.
std::vector<std::pair<std::string, std::string>> Reparse(const std::wstring& line) {
  const auto args = platform::SplitCommandLine(L"\"C:\\p\\Setup.exe\" " + line);
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    out.emplace_back(platform::WideToUtf8(args[i]), platform::WideToUtf8(args[i + 1]));
  }
  if (args.size() % 2 == 0) out.emplace_back("<odd>", platform::WideToUtf8(args.back()));
  return out;
}

TEST(BuildCommandLine, EveryValueRoundTripsThroughTheSplitter) {
  const std::vector<Options> table = {
      {{"path", "C:\\Program Files\\Obrisk\\Velmoro"}, {"from", "x"}},
      {{"a", "say \"hi\""}, {"b", "\\\"leading backslash-quote"}},
      {{"dir", "C:\\trailing\\"}, {"dir2", "C:\\two trailing\\\\"}},
      {{"empty", ""}, {"next", "after empty"}},
      {{"unc", "\\\\server\\share\\x"}, {"tab", "a\tb"}},
      {{"launch-proc-name", "VelmoroStore.exe"}, {"local-install", "%1"}, {"from", "13"}},
      {{"zh", "安装 目录\\文件"}, {"quote-end", "ends with quote\""}, {"only", "\""}},
      {{"bs-quote", "a\\\\\"b"}, {"spaces", "   "}},
  };
  for (const auto& options : table) {
    const std::wstring line = BuildCommandLine(options);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), L' ');  // the built line ends in a blank
    std::vector<std::pair<std::string, std::string>> want;
    for (const auto& [name, value] : options) want.emplace_back("--" + name, value);
    EXPECT_EQ(Reparse(line), want) << platform::WideToUtf8(line);
  }
}

TEST(BuildCommandLine, ExactTextInNameOrder) {
  EXPECT_EQ(BuildCommandLine({}), L"");
  EXPECT_EQ(BuildCommandLine({{"path", "C:\\a b"}, {"from", "x"}}), L"--from \"x\" --path \"C:\\a b\" ");
  EXPECT_EQ(BuildCommandLine({{"b", ""}, {"B", "1"}}), L"--B \"1\" --b \"\" ");  // byte-wise order
  EXPECT_EQ(QuoteCommandLineValue(""), L"\"\" ");
  // A quote after a backslash: the backslash is doubled and the quote escaped.
  EXPECT_EQ(QuoteCommandLineValue("a\\\"b"), L"\"a\\\\\\\"b\" ");
  EXPECT_EQ(QuoteCommandLineValue("C:\\dir\\"), L"\"C:\\dir\\\\\" ");
}

}  // namespace
