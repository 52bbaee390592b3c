/*
 * Tests shortcut files on an isolated machine whose drive paths map to host folders through
 * ToHostPath. Each link SaveShellLink writes is read back by LoadShellLink and checked against an
 * independent reader through LnkInfo and LnkField. Other tests cover refused inputs, NULs inside
 * texts in both string encodings, and ParseShellLink on truncated and corrupted buffers.
 */
#include "platform/shell_link.h"
#include "platform/host_path.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/text.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/lnk_report.h"

namespace {

namespace fs = std::filesystem;

using testing_support::LnkInfo;

TEST(ShellLink, AnIndependentReaderSeesWhatWasWritten) {
  testing_support::IsolatedMachine m;
  struct Case {
    const char* name;
    platform::ShellLink link;
  };
  const std::vector<Case> cases = {
      {"all fields",
       {L"C:\\Program Files\\Obrisk\\Velmoro\\Velmoro\\VelmoroLauncher.exe",
        L"--from \"2\" --launch-proc-name \"VelmoroStore.exe\" ", L"a comment", L"C:\\icons\\x.ico", 0, 1}},
      {"target only", {L"C:\\a.exe", L"", L"", L"", 0, 1}},
      {"non-ASCII", {L"C:\\Programme\\Lumo：duriz\\ü.exe", L"--x \"é\" ", L"", L"", 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring path = L"C:\\Users\\Public\\Desktop\\t.lnk";
    // The folder must exist first, since SaveShellLink refuses a missing parent folder.
    fs::create_directories(platform::ToHostPath(m.machine(), L"C:\\Users\\Public\\Desktop"));
    ASSERT_TRUE(platform::SaveShellLink(c.link, path));
    const fs::path host = platform::ToHostPath(m.machine(), path);
    const std::string report = LnkInfo(host);
    ASSERT_NE(report.find("Windows Shortcut information:"), std::string::npos) << report;
    // The reader reports UTF-8, so the wide fields are converted before comparing, which also
    // checks the non-ASCII case.
    EXPECT_EQ(testing_support::LnkField(report, "Local path"), platform::WideToUtf8(c.link.target_path)) << report;
    EXPECT_EQ(testing_support::LnkField(report, "Command line arguments"), platform::WideToUtf8(c.link.arguments)) << report;
    EXPECT_EQ(testing_support::LnkField(report, "Description"), platform::WideToUtf8(c.link.description)) << report;
    EXPECT_EQ(testing_support::LnkField(report, "Icon location"), platform::WideToUtf8(c.link.icon_path)) << report;
    const auto back = platform::LoadShellLink(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->target_path, c.link.target_path);
    EXPECT_EQ(back->arguments, c.link.arguments);
    EXPECT_EQ(back->description, c.link.description);
    EXPECT_EQ(back->icon_path, c.link.icon_path);
  }
}

TEST(ShellLink, RefusesWhatItCannotWrite) {
  testing_support::IsolatedMachine m;
  const platform::ShellLink good{L"C:\\a.exe", L"", L"", L"", 0, 1};
  // Refused: a target that is not an absolute drive path, arguments longer than a two-byte count
  // can hold, and a missing parent folder.
  EXPECT_FALSE(platform::SaveShellLink({L"relative.exe", L"", L"", L"", 0, 1}, L"C:\\x.lnk"));
  EXPECT_FALSE(platform::SaveShellLink({L"C:\\a.exe", std::wstring(70000, L'a'), L"", L"", 0, 1}, L"C:\\x.lnk"));
  EXPECT_FALSE(platform::SaveShellLink(good, L"C:\\no\\such\\folder\\x.lnk"));
  // A folder with the link's name stays as it is.
  fs::create_directories(platform::ToHostPath(m.machine(), L"C:\\d.lnk\\inner"));
  EXPECT_FALSE(platform::SaveShellLink(good, L"C:\\d.lnk"));
  EXPECT_TRUE(fs::is_directory(platform::ToHostPath(m.machine(), L"C:\\d.lnk\\inner")));
}

TEST(ShellLink, NoLinkIsWrittenOnZ) {
  testing_support::IsolatedMachine m;
  const fs::path host = m.root() / "host_folder";
  fs::create_directories(host);
  std::ofstream(host / "x.lnk") << "host file";
  std::wstring z = L"Z:" + platform::Utf8ToWide((host / "x.lnk").string());
  // Turns host separators into backslashes to form a Windows-style Z: path.
  for (auto& c : z) c = c == L'/' ? L'\\' : c;
  EXPECT_FALSE(platform::SaveShellLink({L"C:\\a.exe", L"", L"", L"", 0, 1}, z));
  std::ifstream in(host / "x.lnk");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "host file");
  EXPECT_EQ(std::distance(fs::directory_iterator(host), fs::directory_iterator()), 1);
}

// The shell takes the texts as C strings: a NUL ends one, for the writer and for both
// encodings of the reader.
TEST(ShellLink, ANulEndsACountedString) {
  testing_support::IsolatedMachine m;
  const std::wstring path = L"C:\\t.lnk";
  // Twelve characters with a NUL at index 3, so "--hidden" comes after it.
  ASSERT_TRUE(platform::SaveShellLink({L"C:\\a.exe", std::wstring(L"--a\0--hidden", 12), L"", L"", 0, 1}, path));
  const std::string report = LnkInfo(platform::ToHostPath(m.machine(), path));
  EXPECT_EQ(testing_support::LnkField(report, "Command line arguments"), "--a") << report;
  EXPECT_EQ(platform::LoadShellLink(path)->arguments, L"--a");
  std::ifstream stored(platform::ToHostPath(m.machine(), path), std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
  // The UTF-16LE bytes of "hidden" never reach the file, so the writer cut the text at the NUL.
  EXPECT_EQ(file.find(std::string("h\0i\0d\0d\0e\0n", 11)), std::string::npos);

  // The same link with narrow (code page) strings, built by hand: flags without
  // IsUnicode, the arguments counted with a NUL inside.
  auto bytes = *platform::SerializeShellLink({L"C:\\a.exe", L"", L"", L"", 0, 1});
  ASSERT_GE(bytes.size(), 0x50u);
  // Drops the four zero bytes that close the file so the arguments can be appended before a new
  // terminator.
  bytes.resize(bytes.size() - 4);  // the terminal block
  bytes[20] = static_cast<uint8_t>((bytes[20] | 0x20) & ~0x80);
  const std::string narrow("--b\0--hidden", 12);
  // A two-byte little-endian count of 12, covering the NUL and the hidden part.
  bytes.push_back(static_cast<uint8_t>(narrow.size()));
  bytes.push_back(0);
  bytes.insert(bytes.end(), narrow.begin(), narrow.end());
  bytes.insert(bytes.end(), 4, 0);
  const auto parsed = platform::ParseShellLink(bytes);
  ASSERT_TRUE(parsed);
  // The narrow reader also stops at the NUL although the count covers twelve bytes.
  EXPECT_EQ(parsed->arguments, L"--b");
  EXPECT_EQ(parsed->target_path, L"C:\\a.exe");
}

TEST(ShellLink, ParserSurvivesEveryTruncationAndFlippedByte) {
  testing_support::IsolatedMachine m;
  const auto bytes = platform::SerializeShellLink(
      {L"C:\\Program Files\\x.exe", L"--a \"1\" ", L"desc", L"C:\\i.ico", 0, 1});
  ASSERT_TRUE(bytes);
  // Only the closing terminal block may go missing.
  for (size_t n = 0; n + 4 < bytes->size(); ++n) {
    // Only the four-byte terminal block is optional, so every shorter prefix must fail or at least
    // miss the final icon field.
    EXPECT_FALSE(platform::ParseShellLink(std::span(bytes->data(), n)) &&
                 platform::ParseShellLink(std::span(bytes->data(), n))->icon_path == L"C:\\i.ico")
        << n;
  }
  for (size_t i = 0; i < bytes->size(); ++i) {
    // Flips the low bit, the high bit and all bits of each byte in turn. Results are ignored,
    // because only bounded reads matter here.
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      auto copy = *bytes;
      copy[i] ^= flip;
      (void)platform::ParseShellLink(copy);  // must not read out of bounds
    }
  }
}

}  // namespace
