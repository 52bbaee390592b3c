#include "platform/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "platform/machine.h"
#include "platform/text.h"
#include "platform/win.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/seven_zip_names.h"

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

// Where a link leads when the kernel follows it; empty when it cannot be followed.
fs::path Resolved(const fs::path& link) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(link, ec);
  return ec ? fs::path() : p;
}

bool Under(const fs::path& path, const fs::path& folder) {
  const std::string p = path.string(), f = folder.string();
  return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/');
}

// Every link below `folder` that leads out of it.
std::vector<std::string> LinksLeaving(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return out;
  const fs::path root = fs::canonical(folder);
  for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
    if (!e.is_symlink()) continue;
    const fs::path to = Resolved(e.path());
    if (!to.empty() && !Under(to, root)) out.push_back(e.path().lexically_relative(root).string() + " -> " + to.string());
  }
  return out;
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

namespace {

// Links made by the tool on disk and stored as links (-snl); each case lists them in the
// order the archive holds them (folders, then names in byte order).
TEST_F(ArchiveTest, LinkChainsThatClimbOutAreRefused) {
  struct Link {
    const char* name;
    const char* target;
  };
  struct Case {
    const char* name;
    std::vector<Link> links;
    bool refused;
  };
  const std::vector<Case> cases = {
      // Each link alone stays inside when read as text from its own folder.
      {"chain through a link made before", {{"a/b", ".."}, {"c", "a/b/.."}, {"d/e", "../c/.."}}, true},
      // b/p is made while s/x does not exist yet; s/x then turns it outwards.
      {"link redirected by a later one", {{"b/p", "../s/x/.."}, {"s/x", ".."}}, true},
      {"link to a link leaving", {{"a/b", ".."}, {"q", "a/b/../.."}}, true},
      {"chains that stay inside", {{"a/b", ".."}, {"c", "a/b/f"}, {"d/e", "../a/b/d"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = work_ / "links" / std::to_string(&c - cases.data());
    WriteBytes(src / "f", "file");
    fs::create_directories(src / "d");
    for (const auto& l : c.links) {
      fs::create_directories((src / l.name).parent_path());
      fs::create_symlink(l.target, src / l.name);
    }
    Pack(src, "-snl");
    fs::remove_all(Host(L"C:\\out"));
    WriteBytes(Host(L"C:\\out\\sibling.txt"), "sibling");
    try {
      Load()->Extract(L"C:\\in.7z", L"C:\\out\\target");
      EXPECT_FALSE(c.refused) << "extracted";
    } catch (const ArchiveError& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_EQ(e.code(), platform::archive::kErrorBadEntryPath) << e.what();
    }
    EXPECT_EQ(LinksLeaving(Host(L"C:\\out\\target")), std::vector<std::string>());
    EXPECT_EQ(ReadFile(Host(L"C:\\out\\sibling.txt")), "sibling");
    if (!c.refused) {
      EXPECT_EQ(ReadFile(Host(L"C:\\out\\target\\c")), "file");
      EXPECT_TRUE(fs::is_directory(Host(L"C:\\out\\target\\d\\e")));
    }
  }
}

// The tool stores a file "placeholder" (uncompressed header); the archive is then given
// the names under test, which Windows would refuse to create.
TEST_F(ArchiveTest, NamesWindowsRefusesAreRefused) {
  WriteBytes(work_ / "names" / "placeholder", "payload");
  WriteBytes(work_ / "names" / "other", "other");
  Pack(work_ / "names", "-mhc=off");
  const std::string archive = ReadFile(Host(L"C:\\in.7z"));
  ASSERT_EQ(testing_support::SevenZipNames(archive, u"placeholder").size(), 2u);
  const std::vector<std::u16string> refused = {
      u"CON", u"aux", u"COM1.log", u"NUL.txt", u"lpt9", u"con .txt", u"a:b", u"trail.", u"sp ",
      u"ctl\x01", u"tab\t", u"q<", u"q>", u"q?", u"q*", u"q|", u"q\"", u"dir/CON/x.txt", u"NUL/x", u"dir./x",
  };
  const std::vector<std::u16string> accepted = {u"ok name.txt", u"CONSOLE", u"COM0", u"com10.txt", u"x.con",
                                                u"dir/sub/ünï.txt"};
  for (const auto* list : {&refused, &accepted}) {
    for (const std::u16string& name : *list) {
      const std::string utf8 = platform::WideToUtf8(std::wstring(name.begin(), name.end()));
      SCOPED_TRACE(utf8);
      const auto patched = testing_support::RenameSevenZipEntries(archive, {{u"placeholder", name}});
      ASSERT_TRUE(patched);
      WriteBytes(Host(L"C:\\named.7z"), *patched);
      fs::remove_all(Host(L"C:\\out"));
      if (list == &accepted) {
        Load()->Extract(L"C:\\named.7z", L"C:\\out");
        EXPECT_EQ(ReadFile(Host(L"C:\\out") / fs::u8path(utf8)), "payload");
        continue;
      }
      try {
        Load()->Extract(L"C:\\named.7z", L"C:\\out");
        ADD_FAILURE() << "extracted";
      } catch (const ArchiveError& e) {
        EXPECT_EQ(e.code(), platform::archive::kErrorBadEntryPath) << e.what();
      }
      // Refused before anything is written: not even the other entry.
      EXPECT_TRUE(!fs::exists(Host(L"C:\\out")) || fs::is_empty(Host(L"C:\\out")));
    }
  }
}

// A few hundred kilobytes that unpack to far more than the drive has free.
TEST_F(ArchiveTest, ABombStopsAtTheDrivesFreeSpaceAndLeavesNoPartialFile) {
  const fs::path src = work_ / "bomb";
  fs::create_directories(src);
  Shell("dd if=/dev/zero bs=1M count=96 of=" + Quote(src / "zeros.bin"));
  ASSERT_EQ(fs::file_size(src / "zeros.bin"), 96u << 20);
  WriteBytes(src / "a_small.txt", "small");
  Pack(src, "-mx=9");
  fs::remove_all(src);
  EXPECT_LT(fs::file_size(Host(L"C:\\in.7z")), 1u << 20);
  auto drives = machine_.machine().drives();
  for (auto& d : drives) {
    if (d.letter == L'C') d.free_bytes = 48ull << 20;
  }
  machine_.machine().SetDrives(drives);
  try {
    Load()->Extract(L"C:\\in.7z", L"C:\\out");
    ADD_FAILURE() << "extracted";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.code(), platform::archive::kErrorDiskFull) << e.what();
  }
  EXPECT_FALSE(fs::exists(Host(L"C:\\out\\zeros.bin")));
  EXPECT_EQ(ReadFile(Host(L"C:\\out\\a_small.txt")), "small");
}

// A drive that really fills up: a small tmpfs where the machine's table claims plenty.
TEST_F(ArchiveTest, AFullDriveIsReportedAsDiskFull) {
  const fs::path mount = machine_.machine().DriveFolder(L'E');
  fs::create_directories(mount);
  if (std::system(("mount -t tmpfs -o size=4m velmoro-test " + Quote(mount) + " >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here";
  }
  struct Unmount {
    fs::path dir;
    ~Unmount() { std::system(("umount " + Quote(dir) + " >/dev/null 2>&1").c_str()); }
  } unmount{mount};
  auto drives = machine_.machine().drives();
  platform::Drive e;
  e.letter = L'E';
  e.free_bytes = 1ull << 40;
  drives.push_back(e);
  machine_.machine().SetDrives(drives);
  const fs::path src = work_ / "big";
  fs::create_directories(src);
  Shell("dd if=/dev/zero bs=1M count=16 of=" + Quote(src / "zeros.bin"));
  ASSERT_EQ(fs::file_size(src / "zeros.bin"), 16u << 20);
  Pack(src, "-mx=1");
  try {
    Load()->Extract(L"C:\\in.7z", L"E:\\out");
    ADD_FAILURE() << "extracted";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.code(), platform::archive::kErrorDiskFull) << e.what();
  }
  EXPECT_FALSE(fs::exists(Host(L"E:\\out\\zeros.bin")));
}

TEST_F(ArchiveTest, NothingIsWrittenThroughZ) {
  WriteBytes(work_ / "z" / "f.txt", "f");
  Pack(work_ / "z", "");
  const fs::path host_target = machine_.root() / "z_target";
  std::wstring z_target = L"Z:" + platform::Utf8ToWide(host_target.string());
  std::replace(z_target.begin(), z_target.end(), L'/', L'\\');
  try {
    Load()->Extract(L"C:\\in.7z", z_target);
    ADD_FAILURE() << "extracted";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.code(), platform::archive::kErrorAccessDenied) << e.what();
  }
  EXPECT_THROW(Load()->Compress({{machine_.machine().ToWindowsPath(work_ / "z" / "f.txt"), L"f.txt"}},
                                z_target + L"\\pack.7z"),
               ArchiveError);
  EXPECT_FALSE(fs::exists(host_target));
}

}  // namespace
