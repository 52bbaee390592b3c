#include "platform/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "platform/text.h"
#include "platform/win.h"
#include "tests/support/isolated_machine.h"

namespace {

namespace fs = std::filesystem;
using platform::archive::ArchiveError;
using platform::archive::SevenZipLibrary;
using testing_support::ReadFile;

// The library's Windows path inside the test machine.
constexpr wchar_t kLibrary[] = L"C:\\Temp\\7za.dll";

std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

void Shell(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

void WriteBytes(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto resource = platform::FindResourceData(L"CUSTOM", 103);
    ASSERT_FALSE(resource.empty());
    WriteBytes(Host(kLibrary), std::string(resource.begin(), resource.end()));
    work_ = machine_.root() / "work";
    fs::create_directories(work_);
  }

  fs::path Host(const std::wstring& windows) { return machine_.machine().ToHostPath(windows); }

  std::unique_ptr<SevenZipLibrary> Load() {
    return std::make_unique<SevenZipLibrary>(kLibrary, platform::FindResourceData(L"CUSTOM", 103));
  }

  // Packs `dir`'s content with the 7z tool into C:\in.7z; `options` go to the tool.
  void Pack(const fs::path& dir, const std::string& options, const std::string& what = ".") {
    fs::remove(Host(L"C:\\in.7z"));
    Shell("cd " + Quote(dir) + " && 7z a " + options + " " + Quote(Host(L"C:\\in.7z")) + " " + what);
  }

  testing_support::IsolatedMachine machine_;
  fs::path work_;
};

TEST_F(ArchiveTest, ExtractsWhatTheToolPackedByteForByte) {
  const fs::path src = work_ / "src";
  const std::map<std::string, std::string> files = {
      {"Setup.exe", "#!/bin/sh\nexit 0\n"},
      {"big.bin", RandomBytes(3 << 20, 1)},
      {"empty", ""},
      {"resources/icon/apk.ico", RandomBytes(777, 2)},
      {"deep/a/b/c/d.txt", "deep"},
      {"名前/ü😀.txt", "unicode"},
  };
  for (const auto& [name, bytes] : files) WriteBytes(src / name, bytes);
  fs::permissions(src / "Setup.exe", fs::perms(0755));
  fs::create_directories(src / "empty_dir");
  Pack(src, "-mx=5");

  uint64_t last_done = 0, last_total = 0;
  Load()->Extract(L"C:\\in.7z", L"C:\\out\\x", [&](uint64_t done, uint64_t total) {
    last_done = done;
    last_total = total;
    return true;
  });
  const fs::path out = Host(L"C:\\out\\x");
  for (const auto& [name, bytes] : files) EXPECT_EQ(ReadFile(out / fs::u8path(name)), bytes) << name;
  EXPECT_TRUE(fs::is_directory(out / "empty_dir"));
  EXPECT_GT(last_total, 0u);
  EXPECT_EQ(last_done, last_total);
  // Execute bits come back under the umask; files stored without them stay without.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((out / "Setup.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, (0666 | 0111) & ~mask);
  ASSERT_EQ(::stat((out / "big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST_F(ArchiveTest, BrokenArchivesThrowWithACode) {
  const fs::path src = work_ / "src";
  WriteBytes(src / "a.bin", RandomBytes(200000, 3));
  Pack(src, "-mx=1");
  std::string good = ReadFile(Host(L"C:\\in.7z"));
  auto lib = Load();
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x55;
  const std::vector<Case> cases = {
      {"garbage", RandomBytes(5000, 4)},
      {"empty", ""},
      {"truncated", good.substr(0, good.size() / 2)},
      {"corrupt packed data", flipped},
      {"corrupt end header", good.substr(0, good.size() - 4) + "\xff\xff\xff\xff"},
  };
  for (const auto& c : cases) {
    WriteBytes(Host(L"C:\\bad.7z"), c.bytes);
    try {
      lib->Extract(L"C:\\bad.7z", L"C:\\out");
      ADD_FAILURE() << c.name << " extracted";
    } catch (const ArchiveError& e) {
      EXPECT_NE(e.code(), 0) << c.name;
      EXPECT_STRNE(e.what(), "") << c.name;
    }
  }
  EXPECT_THROW(lib->Extract(L"C:\\missing.7z", L"C:\\out"), ArchiveError);
}

TEST_F(ArchiveTest, EntriesLeavingTheFolderAreRefusedBeforeAnythingIsWritten) {
  // The tool keeps "../" and absolute names with -spf; a link is stored as a link with -snl.
  const fs::path src = work_ / "a" / "b";
  WriteBytes(src / "first.txt", "first");
  WriteBytes(work_ / "a" / "victim.txt", "victim");
  fs::create_directories(work_ / "links");
  fs::create_symlink("../../outside_target", work_ / "links" / "out_link");
  fs::create_symlink("../a/b/first.txt", work_ / "links" / "inner_link");
  WriteBytes(work_ / "links" / "plain.txt", "plain");

  struct Case {
    const char* name;
    fs::path dir;
    std::string options;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"parent entry", src, "-spf", "first.txt ../victim.txt"},
      {"absolute entry", src, "-spf", "first.txt " + Quote(work_ / "a" / "victim.txt")},
      {"link pointing out", work_ / "links", "-snl", "plain.txt out_link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pack(c.dir, c.options, c.what);
    fs::remove_all(Host(L"C:\\out"));
    try {
      Load()->Extract(L"C:\\in.7z", L"C:\\out\\target");
      ADD_FAILURE() << "extracted";
    } catch (const ArchiveError& e) {
      EXPECT_EQ(e.code(), platform::archive::kErrorBadEntryPath);
    }
    EXPECT_FALSE(fs::exists(Host(L"C:\\out\\victim.txt")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Host(L"C:\\out\\target\\out_link"))));
    EXPECT_FALSE(fs::exists(Host(L"C:\\outside_target")));
    EXPECT_EQ(ReadFile(work_ / "a" / "victim.txt"), "victim");
  }
  // A link that stays inside is kept as a link.
  WriteBytes(work_ / "in_links" / "t.txt", "t");
  fs::create_symlink("t.txt", work_ / "in_links" / "l");
  Pack(work_ / "in_links", "-snl");
  Load()->Extract(L"C:\\in.7z", L"C:\\ok");
  EXPECT_TRUE(fs::is_symlink(Host(L"C:\\ok\\l")));
  EXPECT_EQ(ReadFile(Host(L"C:\\ok\\l")), "t");
}

TEST_F(ArchiveTest, ASwappedLibraryIsRefusedBeforeItLoads) {
  const auto resource = platform::FindResourceData(L"CUSTOM", 103);
  std::string other(resource.begin(), resource.end());
  other.back() ^= 1;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"one byte changed", other},
      {"one byte more", std::string(resource.begin(), resource.end()) + "x"},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : cases) {
    WriteBytes(Host(L"C:\\Temp\\swapped.dll"), bytes);
    try {
      SevenZipLibrary lib(L"C:\\Temp\\swapped.dll", resource);
      ADD_FAILURE() << name << " loaded";
    } catch (const ArchiveError& e) {
      EXPECT_EQ(e.code(), platform::archive::kErrorLibraryMismatch) << name;
    }
    EXPECT_EQ(ReadFile("/proc/self/maps").find(Host(L"C:\\Temp\\swapped.dll").string()), std::string::npos) << name;
  }
  fs::remove(Host(L"C:\\Temp\\swapped.dll"));
  fs::create_symlink(Host(kLibrary), Host(L"C:\\Temp\\swapped.dll"));
  EXPECT_THROW(SevenZipLibrary(L"C:\\Temp\\swapped.dll", resource), ArchiveError);
  EXPECT_THROW(SevenZipLibrary(L"C:\\Temp\\missing.dll", resource), ArchiveError);
}

TEST_F(ArchiveTest, CompressedArchivesPassTheTool) {
  const fs::path src = work_ / "src";
  const std::map<std::string, std::string> files = {
      {"log.txt", std::string(100000, 'a')},
      {"random.bin", RandomBytes(1 << 20, 5)},
      {"empty", ""},
      {"sub/ü.txt", "x"},
  };
  std::vector<SevenZipLibrary::Entry> entries;
  for (const auto& [name, bytes] : files) {
    WriteBytes(src / fs::u8path(name), bytes);
    entries.push_back({machine_.machine().ToWindowsPath(src / fs::u8path(name)), platform::Utf8ToWide(name)});
  }
  Load()->Compress(entries, L"C:\\diag\\pack.7z");
  const fs::path archive = Host(L"C:\\diag\\pack.7z");
  Shell("7z t " + Quote(archive));
  Shell("cd " + Quote(work_) + " && mkdir check && cd check && 7z x " + Quote(archive));
  for (const auto& [name, bytes] : files) EXPECT_EQ(ReadFile(work_ / "check" / fs::u8path(name)), bytes) << name;
  EXPECT_THROW(Load()->Compress({{L"C:\\nope", L"x"}}, L"C:\\diag\\b.7z"), ArchiveError);
  EXPECT_THROW(Load()->Compress({{entries[0].source, L"../x"}}, L"C:\\diag\\b.7z"), ArchiveError);
  EXPECT_FALSE(fs::exists(Host(L"C:\\diag\\b.7z")));
}

TEST_F(ArchiveTest, ALinkOneLevelAboveTheFolderIsRefused) {
  // Links stored by the tool with -snl; each target ends one folder above the unpack
  // folder, where victim.txt would be.
  const fs::path dir = work_ / "one_up";
  WriteBytes(dir / "plain.txt", "plain");
  fs::create_symlink("../victim.txt", dir / "up_link");
  fs::create_directories(dir / "sub");
  fs::create_symlink("../../victim.txt", dir / "sub" / "up_link");
  WriteBytes(Host(L"C:\\out\\victim.txt"), "victim");
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"link at the top", "plain.txt up_link"},
      {"link in a subfolder", "plain.txt sub"},
  };
  for (const auto& [name, what] : cases) {
    SCOPED_TRACE(name);
    Pack(dir, "-snl", what);
    fs::remove_all(Host(L"C:\\out\\target"));
    try {
      Load()->Extract(L"C:\\in.7z", L"C:\\out\\target");
      ADD_FAILURE() << "extracted";
    } catch (const ArchiveError& e) {
      EXPECT_EQ(e.code(), platform::archive::kErrorBadEntryPath);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(Host(L"C:\\out\\target\\up_link"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Host(L"C:\\out\\target\\sub\\up_link"))));
    EXPECT_EQ(ReadFile(Host(L"C:\\out\\victim.txt")), "victim");
  }
}

TEST_F(ArchiveTest, CorruptItemsCarryTheirOwnCode) {
  // Archives made by the tool, then one byte of the packed stream changed. The packed
  // data of a one-item archive starts right after the 32-byte start header.
  constexpr size_t kPackedStart = 32;
  WriteBytes(work_ / "crc" / "a.bin", RandomBytes(100000, 6));
  WriteBytes(work_ / "text" / "t.txt", std::string(60000, 'h') + "ello");
  struct Case {
    const char* name;
    const char* dir;
    std::string options;
    size_t offset;
    std::function<char(char)> change;
    const char* tool_says;
    int32_t code;
  };
  const std::vector<Case> cases = {
      // A stored item decodes whatever its bytes are; only its checksum can tell.
      {"stored item with a changed byte", "crc", "-mx=0", kPackedStart + 500, [](char c) { return c ^ 0x55; },
       "CRC Failed", platform::archive::kErrorCrc},
      // Control bytes 0x03..0x7F are not defined for an LZMA2 chunk.
      {"LZMA2 chunk with an undefined control byte", "text", "-m0=LZMA2", kPackedStart,
       [](char) { return '\x7F'; }, "Data Error", platform::archive::kErrorDataError},
      // An LZMA stream always starts with a zero byte.
      {"LZMA stream not starting with zero", "text", "-m0=LZMA", kPackedStart, [](char) { return '\xFF'; },
       "Data Error", platform::archive::kErrorDataError},
  };
  auto lib = Load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pack(work_ / c.dir, c.options);
    std::string bytes = ReadFile(Host(L"C:\\in.7z"));
    ASSERT_GT(bytes.size(), c.offset);
    bytes[c.offset] = c.change(bytes[c.offset]);
    WriteBytes(Host(L"C:\\bad.7z"), bytes);
    // The tool itself names the kind of damage.
    const fs::path said = work_ / "tool_says.txt";
    std::system(("7z t " + Quote(Host(L"C:\\bad.7z")) + " >" + Quote(said) + " 2>&1").c_str());
    ASSERT_NE(ReadFile(said).find(c.tool_says), std::string::npos) << ReadFile(said);
    fs::remove_all(Host(L"C:\\out"));
    try {
      lib->Extract(L"C:\\bad.7z", L"C:\\out");
      ADD_FAILURE() << "extracted";
    } catch (const ArchiveError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
    }
  }
}

}  // namespace
