#include "common/text_encoding.h"
#include "platform/host_path.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "common/md5.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "tests/support/isolated_machine.h"

namespace {

TEST(TextEncoding, Utf8ToWideReplacesWhatIsMalformed) {
  const wchar_t kBad = 0xFFFD;
  struct Case {
    std::string in;
    std::wstring out;
  };
  const Case cases[] = {
      {"", L""},
      {"abc", L"abc"},
      {"\xC3\xA9\xE4\xB8\xAD", L"é中"},
      {"\xF0\x9F\x98\x80", L"\U0001F600"},                      // non-BMP: one character
      {"a\xFF" "b", std::wstring{L'a', kBad, L'b'}},             // byte never valid
      {"\xE4\xB8", std::wstring{kBad}},                          // cut short at the end
      {"\xE4\xB8z", std::wstring{kBad, L'z'}},                   // cut short before ASCII
      {"\xC0\xAF", std::wstring{kBad, kBad}},                    // overlong slash
      {"\xED\xA0\x80\xED\xB0\x80", std::wstring{kBad, kBad}},    // UTF-16 surrogates in UTF-8
      {"\xF4\x90\x80\x80", std::wstring{kBad}},                  // above U+10FFFF
      {"\x80", std::wstring{kBad}},                              // stray continuation byte
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},        // NUL is a character
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToWide(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(TextEncoding, WideToUtf8JoinsSurrogatePairsAndReplacesLoneOnes) {
  struct Case {
    std::wstring in;
    std::string out;
  };
  const Case cases[] = {
      {L"", ""},
      {L"é中", "\xC3\xA9\xE4\xB8\xAD"},
      {L"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::wstring{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)}, "\xF0\x9F\x98\x80"},
      {std::wstring{static_cast<wchar_t>(0xD83D), L'x'}, "\xEF\xBF\xBDx"},
      {std::wstring{static_cast<wchar_t>(0xDE00), static_cast<wchar_t>(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::wstring{static_cast<wchar_t>(0x110000)}, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(WideToUtf8(c.in), c.out) << testing::PrintToString(c.out);
  const std::wstring mixed = L"Velmoro 安装 \U0001F600 ü";
  EXPECT_EQ(Utf8ToWide(WideToUtf8(mixed)), mixed);
}

TEST(TextEncoding, WideToAnsiUsesTheMachineCodePage) {
  ASSERT_EQ(platform::AnsiCodePage(), 936u);
  EXPECT_EQ(WideToAnsi(L"abc中文"), "abc\xD6\xD0\xCE\xC4");
  // Characters GBK lacks become the default character, one each.
  EXPECT_EQ(WideToAnsi(L"a\U0001F600ก"), "a??");
  EXPECT_EQ(WideToAnsi(std::wstring{L'x', static_cast<wchar_t>(0xD800)}), "x?");

  platform::SetAnsiCodePage(1252);
  EXPECT_EQ(WideToAnsi(L"café中"), "caf\xE9?");
  platform::SetAnsiCodePage(65001);
  EXPECT_EQ(WideToAnsi(L"中"), "\xE4\xB8\xAD");
  platform::SetAnsiCodePage(936);
}

TEST(TextEncoding, HexIsUpperCase) {
  const uint8_t bytes[] = {0x00, 0xAB, 0x0F, 0xF0};
  EXPECT_EQ(BytesToHex(bytes, 2), "00AB");
  EXPECT_EQ(BytesToHex(std::span<const uint8_t>(bytes)), "00AB0FF0");
  EXPECT_EQ(BytesToHex(bytes, 0), "");
}

TEST(Md5, BufferDigestsMatchRfc1321) {
  struct Case {
    std::string in;
    const char* md5;
  };
  const Case cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Md5Hex(c.in), c.md5) << c.in;
    EXPECT_EQ(Md5Hex(c.in.data(), static_cast<int32_t>(c.in.size())), c.md5) << c.in;
  }
  EXPECT_EQ(Md5Hex("abc", -1), "D41D8CD98F00B204E9800998ECF8427E");

  // Streaming in pieces gives the same digest, and Final leaves the context fresh.
  Md5Context ctx;
  Md5Update(ctx, "message ", 8);
  Md5Update(ctx, "digest", 6);
  EXPECT_EQ(BytesToHex(Md5Final(ctx)), "F96B697D7CB7938D525A2F31AAF161D0");
  Md5Update(ctx, "abc", 3);
  EXPECT_EQ(BytesToHex(Md5Final(ctx)), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(Md5, FilesAreHashedByTheirRealNames) {
  testing_support::IsolatedMachine m;
  auto write = [&](const std::wstring& win, const std::string& content) {
    std::ofstream(platform::ToHostPath(m.machine(), win), std::ios::binary) << content;
  };
  // Spans several 64 KiB blocks with a partial last one.
  std::string big(200'003, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
  write(L"C:\\big.bin", big);
  write(L"C:\\empty.bin", "");
  // Neither name fits the ANSI code page; the file must still be found.
  write(L"C:\\ไฟล์ \U0001F600.bin", "abc");

  EXPECT_EQ(FileMd5Hex(L"C:\\big.bin"), Md5Hex(big));
  EXPECT_EQ(FileMd5Hex(L"c:\\BIG.bin"), Md5Hex(big));  // Windows names ignore case
  EXPECT_EQ(FileMd5Hex(L"C:\\empty.bin"), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(FileMd5Hex(L"C:\\ไฟล์ \U0001F600.bin"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(FileMd5Hex(L"C:\\missing.bin"), "null");
  EXPECT_EQ(FileMd5Hex(L"C:\\Windows"), "null");  // a folder is not a file
  EXPECT_EQ(FileMd5Hex(L"relative.bin"), "null");
}

// md5sum, an independent tool, says what the digest of a file several blocks long is; the
// file streams through the facility one block at a time, and a read that fails half-way
// gives no digest at all.
TEST(Md5, AFileLongerThanItsBlockMatchesMd5sumAndAFailedReadGivesNone) {
  testing_support::IsolatedMachine m;
  const size_t size = 3 * kFileMd5BlockSize + 4099;
  std::string content(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : content) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  const auto host = platform::ToHostPath(m.machine(), L"C:\\large.bin");
  std::ofstream(host, std::ios::binary) << content;
  std::string expected;
  {
    std::FILE* tool = ::popen(("md5sum '" + host.string() + "'").c_str(), "r");
    ASSERT_NE(tool, nullptr);
    char out[33] = {};
    ASSERT_EQ(std::fread(out, 1, 32, tool), 32u);
    ASSERT_EQ(::pclose(tool), 0);
    for (char c : std::string(out, 32)) expected += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }

  int reads = 0, failing = 0;
  platform::files::SetFaultHookForTesting([&](platform::files::Op op, std::wstring_view path) -> uint32_t {
    if (op != platform::files::Op::kRead || path != L"C:\\large.bin") return 0;
    return ++reads == failing ? platform::files::kErrorWriteFault : 0;
  });
  EXPECT_EQ(FileMd5Hex(L"C:\\large.bin"), expected);
  EXPECT_EQ(reads, 5);  // four blocks, then the read that finds the end
  for (failing = 1; failing <= 5; ++failing) {
    reads = 0;
    EXPECT_EQ(FileMd5Hex(L"C:\\large.bin"), "null") << "read " << failing << " failed";
  }
  platform::files::SetFaultHookForTesting({});
}

}  // namespace
