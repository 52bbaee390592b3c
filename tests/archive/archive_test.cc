#include "platform/archive.h"
#include "platform/host_path.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "platform/machine.h"
#include "platform/text.h"
#include "platform/win.h"
#include "tests/support/deep_tree.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/seven_zip_names.h"
#include "tests/support/wandering_links.h"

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
  // One lookup by the kernel where the target exists: long chains of long targets would
  // cost a call per component otherwise.
  if (const int fd = ::open(link.c_str(), O_PATH | O_CLOEXEC); fd >= 0) {
    std::error_code ec;
    const fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    ::close(fd);
    if (!ec) return p;
  }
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

// Runs `work` on a thread of its own and waits at most `bound`. A work that does not end
// (a walk that loops) cannot be taken back: the process ends at once with `what`.
void WithinBound(std::chrono::seconds bound, const char* what, std::function<void()> work) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread([work = std::move(work), done] {
    try {
      work();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  }).detach();
  if (ended.wait_for(bound) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s did not end within %lld s\n", what, static_cast<long long>(bound.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  ended.get();
}

// Allocated bytes of everything below `folder`, as the file system counts them.
uint64_t AllocatedBelow(const fs::path& folder) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return total;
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

  fs::path Host(const std::wstring& windows) { return platform::ToHostPath(machine_.machine(), windows); }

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
    entries.push_back({platform::ToWindowsPath(machine_.machine(), src / fs::u8path(name)), platform::Utf8ToWide(name)});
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
      u"COM0", u"lpt0.txt", u"COM\u00B9", u"com\u00B2.log", u"LPT\u00B3", u"CONIN$", u"conout$.txt",
  };
  const std::vector<std::u16string> accepted = {u"ok name.txt", u"CONSOLE", u"COM\u2074", u"com10.txt", u"x.con",
                                                u"CONIN", u"dir/sub/ünï.txt"};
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
  const fs::path mount = platform::DriveFolder(machine_.machine(), L'E');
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
  EXPECT_THROW(Load()->Compress({{platform::ToWindowsPath(machine_.machine(), work_ / "z" / "f.txt"), L"f.txt"}},
                                z_target + L"\\pack.7z"),
               ArchiveError);
  EXPECT_FALSE(fs::exists(host_target));
}

}  // namespace

namespace {

// Links the tool stored with -snl: a cycle can only be ended by the bound on links
// followed; a chain that stays inside is walked to its end.
TEST_F(ArchiveTest, LinkCyclesAreRefusedAndChainsInsideAreKept) {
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
      {"two links naming each other", {{"a", "b"}, {"b", "a"}}, true},
      {"a link naming itself through a folder", {{"d/self", "../d/self"}}, true},
      {"three hops to a file", {{"l1", "l2"}, {"l2", "l3"}, {"l3", "f"}}, false},
      {"hops through folders", {{"l1", "d/l2"}, {"d/l2", "../e/l3"}, {"e/l3", "../f"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = work_ / "cycles" / std::to_string(&c - cases.data());
    WriteBytes(src / "f", "file");
    for (const auto& l : c.links) {
      fs::create_directories((src / l.name).parent_path());
      fs::create_symlink(l.target, src / l.name);
    }
    Pack(src, "-snl");
    fs::remove_all(Host(L"C:\\out"));
    int32_t code = 0;
    WithinBound(std::chrono::seconds(10), c.name, [&] {
      try {
        Load()->Extract(L"C:\\in.7z", L"C:\\out\\target");
      } catch (const ArchiveError& e) {
        code = e.code();
      }
    });
    EXPECT_EQ(code, c.refused ? platform::archive::kErrorBadEntryPath : 0);
    EXPECT_EQ(LinksLeaving(Host(L"C:\\out\\target")), std::vector<std::string>());
    if (c.refused) continue;
    const fs::path root = fs::canonical(Host(L"C:\\out\\target"));
    for (const auto& l : c.links) {
      SCOPED_TRACE(l.name);
      EXPECT_TRUE(fs::is_symlink(root / l.name));
      EXPECT_EQ(Resolved(root / l.name), root / "f");
      EXPECT_EQ(ReadFile(root / l.name), "file");
    }
  }
}

// A few kilobytes that name a folder 400 deep, and 300 links from the top down to its
// file: each link costs its own length once, however deep the folder.
TEST_F(ArchiveTest, HundredsOfLinksIntoADeepFolderUnpackAtOnce) {
  constexpr int kDepth = 400;
  constexpr int kLinks = 300;
  const fs::path src = work_ / "deep";
  std::string chain;
  for (int i = 0; i < kDepth; ++i) chain += "a/";
  WriteBytes(src / (chain + "f"), "bottom");
  for (int i = 0; i < kLinks; ++i) fs::create_symlink(chain + "f", src / ("l" + std::to_string(i)));
  Pack(src, "-snl");
  EXPECT_LT(fs::file_size(Host(L"C:\\in.7z")), 16u << 10);
  auto lib = Load();
  WithinBound(std::chrono::seconds(10), "the unpack of 300 links into a folder 400 deep",
              [&] { lib->Extract(L"C:\\in.7z", L"C:\\out"); });
  EXPECT_EQ(LinksLeaving(Host(L"C:\\out")), std::vector<std::string>());
  for (int i : {0, kLinks / 2, kLinks - 1}) EXPECT_EQ(ReadFile(Host(L"C:\\out") / ("l" + std::to_string(i))), "bottom");
}

using testing_support::MakeWanderingLinks;

// 100 and 300 links through a chain of 40 links whose targets wander for about 1 KB each.
TEST_F(ArchiveTest, WanderingLinkTargetsThroughALongChainUnpackInSeconds) {
  for (int links : {100, 300}) {
    SCOPED_TRACE(links);
    const fs::path src = work_ / ("wander" + std::to_string(links));
    MakeWanderingLinks(src, links);
    Pack(src, "-snl");
    EXPECT_LT(fs::file_size(Host(L"C:\\in.7z")), 64u << 10);
    fs::remove_all(Host(L"C:\\out"));
    auto lib = Load();
    const auto start = std::chrono::steady_clock::now();
    // Walking every hop's target again for every link took minutes for 300 links.
    WithinBound(std::chrono::seconds(60), "the unpack of links with wandering targets",
                [&] { lib->Extract(L"C:\\in.7z", L"C:\\out"); });
    std::printf("[timing] %d wandering links through a chain of 40: %.2f s\n", links,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(LinksLeaving(Host(L"C:\\out")), std::vector<std::string>());
    for (int i : {0, links - 1}) EXPECT_EQ(ReadFile(Host(L"C:\\out") / ("l" + std::to_string(i))), "file");
  }
}

// A stop that comes while the links are checked again after the last item is taken there:
// the extraction ends cancelled, and no link it did not check with everything in place
// is left.
TEST_F(ArchiveTest, AStopDuringTheLastLinkChecksIsTaken) {
  constexpr int kLinks = 100;
  MakeWanderingLinks(work_ / "wander", kLinks);
  Pack(work_ / "wander", "-snl");
  auto lib = Load();
  // The chain's links and the wandering ones, each checked again after the last item.
  constexpr int kAllLinks = kLinks + 39;
  const fs::path out = Host(L"C:\\out");
  const auto all_stand = [&] {
    int links = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out, ec)) links += e.is_symlink() ? 1 : 0;
    return links == kAllLinks && fs::exists(out / "f") && fs::exists(out / "x" / "in-x") &&
           fs::exists(out / "y" / "in-y");
  };
  // The stop comes at the first question once every item stands, or at a later one.
  for (int stop_at : {1, kAllLinks / 2}) {
    SCOPED_TRACE(stop_at);
    fs::remove_all(out);
    int asked_after = 0;
    int32_t code = 0;
    try {
      lib->Extract(L"C:\\in.7z", L"C:\\out", [&](uint64_t, uint64_t) {
        if (asked_after == 0 && !all_stand()) return true;
        return ++asked_after < stop_at;
      });
    } catch (const ArchiveError& e) {
      code = e.code();
    }
    EXPECT_EQ(code, platform::archive::kErrorCancelled);
    EXPECT_EQ(asked_after, stop_at) << "asked again after the stop";
    EXPECT_EQ(LinksLeaving(Host(L"C:\\out")), std::vector<std::string>());
    size_t left = 0;
    for (const auto& e : fs::directory_iterator(out)) left += e.is_symlink() ? 1 : 0;
    EXPECT_LT(left, static_cast<size_t>(kAllLinks)) << "links not checked were left";
  }
}

using testing_support::ReadAtDepth;

// Folders thousands deep, unpacked under an open-file limit of 256: the depth costs no
// descriptor per level. Such paths are longer than the kernel takes at once, so the tool
// renames a packed file to them.
TEST_F(ArchiveTest, FoldersThousandsDeepUnpackUnderALowOpenFileLimit) {
  for (int depth : {1100, 3000}) {
    SCOPED_TRACE(depth);
    const fs::path src = work_ / ("depth" + std::to_string(depth));
    std::string chain;
    for (int i = 0; i < depth; ++i) chain += "d/";
    WriteBytes(src / "bottom", "deep");
    Pack(src, "");
    Shell("7z rn " + Quote(Host(L"C:\\in.7z")) + " bottom " + chain + "bottom");
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    int32_t code = 0;
    std::string what;
    try {
      Load()->Extract(L"C:\\in.7z", L"C:\\out");
    } catch (const ArchiveError& e) {
      code = e.code();
      what = e.what();
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(code, 0) << what;
    EXPECT_EQ(ReadAtDepth(Host(L"C:\\out"), "d", depth, "bottom"), "deep");
    // The tool removes trees of any depth; the library's walk would hold a folder per level.
    Shell("rm -rf " + Quote(Host(L"C:\\out")));
  }
}

// A stop after a file 3,000 folders deep was written, under an open-file limit of 256:
// what the extraction wrote goes, depth, links and all.
TEST_F(ArchiveTest, AStopAfterAFolderThousandsDeepLeavesNothingUnderALowOpenFileLimit) {
  constexpr int kDepth = 3000;
  const fs::path src = work_ / "deepstop";
  std::string chain;
  for (int i = 0; i < kDepth; ++i) chain += "d/";
  WriteBytes(src / "bottom", "deep");
  for (int i = 0; i < 200; ++i) WriteBytes(src / "later" / ("f" + std::to_string(i)), "x");
  fs::create_symlink("later/f0", src / "link");
  Pack(src, "-snl");
  Shell("7z rn " + Quote(Host(L"C:\\in.7z")) + " bottom " + chain + "bottom");
  const fs::path out = Host(L"C:\\out");
  std::string deep_at_stop;
  int calls = 0;
  int32_t code = 0;
  {
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    try {
      Load()->Extract(L"C:\\in.7z", L"C:\\out", [&](uint64_t, uint64_t) {
        // The stop comes once the deep file stands.
        if (++calls % 10 != 0) return true;
        deep_at_stop = ReadAtDepth(out, "d", kDepth, "bottom");
        return deep_at_stop != "deep";
      });
    } catch (const ArchiveError& e) {
      code = e.code();
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }
  EXPECT_EQ(code, platform::archive::kErrorCancelled);
  EXPECT_EQ(deep_at_stop, "deep") << "the extraction ended before the deep file was written";
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>()) << "a stop left what it wrote";
  Shell("rm -rf " + Quote(out));
}

// The progress callback is asked before every item: a stop is taken between two items
// however small they are, nothing is written after it, and what was written goes.
TEST_F(ArchiveTest, AStopIsTakenBetweenItems) {
  const fs::path src = work_ / "small";
  for (int i = 0; i < 500; ++i) WriteBytes(src / ("f" + std::to_string(1000 + i)), "x");
  Pack(src, "");
  const fs::path out = Host(L"C:\\out");
  int calls = 0;
  std::ptrdiff_t written = -1;
  try {
    Load()->Extract(L"C:\\in.7z", L"C:\\out", [&](uint64_t, uint64_t) {
      if (++calls < 50) return true;
      written = std::distance(fs::directory_iterator(out), fs::directory_iterator());
      return false;
    });
    ADD_FAILURE() << "extracted";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.code(), platform::archive::kErrorCancelled) << e.what();
  }
  EXPECT_EQ(calls, 50);
  EXPECT_GE(written, 1);
  EXPECT_LT(written, 50);
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 0) << "a stop left what it wrote";
}

// The drive's free space less the 16 MiB margin is what an extraction may take, counted
// as the file system allocates: whole blocks, and a block for each entry.
TEST_F(ArchiveTest, TheFreeSpaceMarginHoldsForLargeAndManySmallFiles) {
  constexpr uint64_t kMargin = 16ull << 20;
  constexpr uint64_t kFree = kMargin + (8ull << 20);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"one file that leaves the margin free", [](const fs::path& d) { WriteBytes(d / "six", RandomBytes(6 << 20, 7)); },
       true},
      {"one file that would end inside the margin",
       [](const fs::path& d) { WriteBytes(d / "twelve", RandomBytes(12 << 20, 8)); }, false},
      // 3,000 bytes written, 3,000 blocks of data and 3,000 of entries used.
      {"three thousand one-byte files",
       [](const fs::path& d) {
         for (int i = 0; i < 3000; ++i) WriteBytes(d / ("s" + std::to_string(i)), "s");
       },
       false},
      // No data at all: only the block each entry takes passes the 8 MiB.
      {"three thousand empty files",
       [](const fs::path& d) {
         for (int i = 0; i < 3000; ++i) WriteBytes(d / ("e" + std::to_string(i)), "");
       },
       false},
  };
  auto drives = machine_.machine().drives();
  for (auto& d : drives) {
    if (d.letter == L'C') d.free_bytes = kFree;
  }
  machine_.machine().SetDrives(drives);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = work_ / "margin" / std::to_string(&c - cases.data());
    fs::create_directories(src);
    c.make(src);
    Pack(src, "-mx=1");
    fs::remove_all(src);
    fs::remove_all(Host(L"C:\\out"));
    int32_t code = 0;
    try {
      Load()->Extract(L"C:\\in.7z", L"C:\\out");
    } catch (const ArchiveError& e) {
      code = e.code();
    }
    EXPECT_EQ(code, c.fits ? 0 : platform::archive::kErrorDiskFull);
    EXPECT_LE(AllocatedBelow(Host(L"C:\\out")), kFree - kMargin);
  }
}

}  // namespace
