// The file facility against the host's own view of the files: bytes written are read back
// with std::ifstream, bytes planted with std::ofstream are read through the facility.
#include "platform/files.h"
#include "platform/host_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>

#include "platform/log.h"
#include "platform/nofollow_fs.h"
#include "tests/support/deep_tree.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/own_mounts.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace files = platform::files;

namespace {

std::string HostRead(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void HostWrite(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class Files : public testing::Test {
 protected:
  ~Files() override { files::SetFaultHookForTesting({}); }
  fs::path Host(const std::wstring& path) { return platform::ToHostPath(m_.machine(), path); }
  testing_support::IsolatedMachine m_;
};

TEST_F(Files, WritesWhatTheHostReadsAndReadsWhatTheHostWrote) {
  ASSERT_EQ(files::CreateDirectories(L"C:\\Program Files\\Obrisk\\Data"), 0u);
  const std::string bytes("a\0b\r\n\xff", 6);
  ASSERT_EQ(files::WriteFile(L"C:\\Program Files\\Obrisk\\Data\\x.bin", bytes), 0u);
  EXPECT_EQ(HostRead(Host(L"C:\\Program Files\\Obrisk\\Data\\x.bin")), bytes);
  ASSERT_EQ(files::AppendFile(L"C:\\Program Files\\Obrisk\\Data\\x.bin", "tail"), 0u);
  EXPECT_EQ(HostRead(Host(L"C:\\Program Files\\Obrisk\\Data\\x.bin")), bytes + "tail");
  ASSERT_EQ(files::ReplaceFile(L"C:\\Program Files\\Obrisk\\Data\\x.bin", "new"), 0u);
  EXPECT_EQ(HostRead(Host(L"C:\\Program Files\\Obrisk\\Data\\x.bin")), "new");

  HostWrite(Host(L"C:\\in\\planted.txt"), "from the host");
  std::string got;
  EXPECT_EQ(files::ReadFile(L"C:\\IN\\Planted.TXT", &got), 0u);  // names match case-insensitively
  EXPECT_EQ(got, "from the host");
  uint64_t size = 0;
  EXPECT_EQ(files::FileSize(L"C:\\in\\planted.txt", &size), 0u);
  EXPECT_EQ(size, 13u);
  EXPECT_EQ(files::ReadFile(L"C:\\in\\planted.txt", &got, 12), files::kErrorFileTooLarge);
  EXPECT_TRUE(got.empty());
  // The replace left no temporary file beside its target.
  std::vector<files::Entry> entries;
  ASSERT_EQ(files::ListFolder(L"C:\\Program Files\\Obrisk\\Data", &entries), 0u);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, L"x.bin");
}

TEST_F(Files, WindowsErrorCodes) {
  std::string got;
  uint64_t n = 0;
  std::vector<files::Entry> listed;
  HostWrite(Host(L"C:\\d\\f"), "x");
  HostWrite(Host(L"C:\\d\\g"), "y");
  struct Case {
    const char* what;
    uint32_t code;
    uint32_t expected;
  } cases[] = {
      {"read a missing file", files::ReadFile(L"C:\\d\\missing", &got), files::kErrorFileNotFound},
      {"read a folder", files::ReadFile(L"C:\\d", &got), files::kErrorAccessDenied},
      {"one folder under a missing parent", files::CreateDirectory(L"C:\\none\\x"), files::kErrorPathNotFound},
      {"one folder over a file", files::CreateDirectory(L"C:\\d\\f"), files::kErrorAlreadyExists},
      {"one folder where one is", files::CreateDirectory(L"C:\\d"), files::kErrorAlreadyExists},
      {"write into a missing folder", files::WriteFile(L"C:\\nowhere\\f", "x"), files::kErrorPathNotFound},
      {"move onto an existing file", files::MoveFile(L"C:\\d\\f", L"C:\\d\\g", false), files::kErrorAlreadyExists},
      {"move a missing file", files::MoveFile(L"C:\\d\\missing", L"C:\\d\\h", false), files::kErrorFileNotFound},
      {"delete a missing file", files::DeleteFile(L"C:\\d\\missing"), files::kErrorFileNotFound},
      {"delete a folder as a file", files::DeleteFile(L"C:\\d"), files::kErrorAccessDenied},
      {"remove a folder that holds files", files::RemoveDirectory(L"C:\\d"), files::kErrorDirNotEmpty},
      {"list a missing folder", files::ListFolder(L"C:\\none", &listed), files::kErrorFileNotFound},
      {"size of a folder", files::FileSize(L"C:\\d", &n), files::kErrorAccessDenied},
      {"a relative path", files::ReadFile(L"d\\f", &got), files::kErrorInvalidName},
      {"free space of a drive not in the table", files::FreeSpace(L"Q:\\", &n), files::kErrorPathNotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(c.code, c.expected) << c.what;
  EXPECT_EQ(HostRead(Host(L"C:\\d\\g")), "y") << "a refused move changed its target";
  EXPECT_EQ(files::MoveFile(L"C:\\d\\f", L"C:\\d\\g", true), 0u);
  EXPECT_EQ(HostRead(Host(L"C:\\d\\g")), "x");
  EXPECT_FALSE(fs::exists(Host(L"C:\\d\\f")));
}

// Z: is the host's own tree: readable, never changed; a NUL would cut the host path short.
TEST_F(Files, RefusesZAndNulForEveryChange) {
  testing_support::TempDir outside;
  HostWrite(outside.path() / "keep", "kept");
  const std::wstring z = platform::ToWindowsPath(m_.machine(), outside.path());
  ASSERT_EQ(z.substr(0, 2), L"Z:");
  std::string got;
  EXPECT_EQ(files::ReadFile(z + L"\\keep", &got), 0u);
  EXPECT_EQ(got, "kept");
  HostWrite(Host(L"C:\\a\\b"), "b");
  const std::wstring nul(L"C:\\a\\b\0x", 8);
  for (const std::wstring& target : {z + L"\\keep", z + L"\\new"}) {
    EXPECT_EQ(files::WriteFile(target, "x"), files::kErrorAccessDenied);
    EXPECT_EQ(files::AppendFile(target, "x"), files::kErrorAccessDenied);
    EXPECT_EQ(files::ReplaceFile(target, "x"), files::kErrorAccessDenied);
    EXPECT_EQ(files::DeleteFile(target), files::kErrorAccessDenied);
    EXPECT_EQ(files::RemoveTree(target), files::kErrorAccessDenied);
    EXPECT_EQ(files::CreateDirectories(target), files::kErrorAccessDenied);
    EXPECT_EQ(files::CreateDirectory(target), files::kErrorAccessDenied);
    EXPECT_EQ(files::MoveFile(L"C:\\a\\b", target, true), files::kErrorAccessDenied);
    EXPECT_FALSE(platform::nofollow::Remove(target));
    uint32_t error = 0;
    EXPECT_EQ(files::LibraryPath(target, true, &error), "");
    EXPECT_EQ(error, files::kErrorAccessDenied);
  }
  // A library that opens by name reads Z: and gets the same host file the facility maps.
  EXPECT_EQ(files::LibraryPath(z + L"\\keep", false), (outside.path() / "keep").string());
  EXPECT_EQ(files::LibraryPath(L"C:\\A\\B", true), Host(L"C:\\a\\b").string());
  HostWrite(outside.path() / "sub" / "inner", "inner");
  EXPECT_FALSE(platform::nofollow::Remove(z + L"\\sub"));
  EXPECT_EQ(HostRead(outside.path() / "sub" / "inner"), "inner");
  HostWrite(Host(L"C:\\a\\gone"), "gone");
  EXPECT_TRUE(platform::nofollow::Remove(L"C:\\a\\gone"));
  EXPECT_FALSE(fs::exists(Host(L"C:\\a\\gone")));
  EXPECT_EQ(files::MoveFile(z + L"\\keep", L"C:\\a\\c", true), files::kErrorAccessDenied);
  EXPECT_EQ(HostRead(outside.path() / "keep"), "kept");
  EXPECT_FALSE(fs::exists(outside.path() / "new"));
  EXPECT_TRUE(fs::exists(Host(L"C:\\a\\b")));

  EXPECT_EQ(files::ReadFile(nul, &got), files::kErrorInvalidName);
  EXPECT_EQ(files::WriteFile(nul, "x"), files::kErrorInvalidName);
  EXPECT_EQ(files::DeleteFile(nul), files::kErrorInvalidName);
  EXPECT_EQ(files::LibraryPath(nul, false), "");
  EXPECT_EQ(files::RemoveTree(std::wstring(L"C:\\a\0", 5)), files::kErrorInvalidName);
  EXPECT_EQ(HostRead(Host(L"C:\\a\\b")), "b");
}

// Someone may plant links in the trees the installer cleans up: they go, what they point
// at stays.
TEST_F(Files, LinksAreRemovedNeverFollowed) {
  testing_support::TempDir outside;
  HostWrite(outside.path() / "precious", "p");
  HostWrite(Host(L"C:\\t\\sub\\f"), "f");
  ASSERT_EQ(::symlink(outside.path().c_str(), Host(L"C:\\t\\sub").append("dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((outside.path() / "precious").c_str(), Host(L"C:\\t").append("filelink").c_str()), 0);
  std::vector<files::Entry> entries;
  ASSERT_EQ(files::ListFolder(L"C:\\t", &entries), 0u);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, L"filelink");
  EXPECT_EQ(entries[0].kind, files::Kind::kOther);
  EXPECT_EQ(entries[1].name, L"sub");
  EXPECT_EQ(entries[1].kind, files::Kind::kFolder);
  EXPECT_EQ(files::DeleteFile(L"C:\\t\\filelink"), 0u);
  EXPECT_EQ(files::RemoveTree(L"C:\\t"), 0u);
  EXPECT_FALSE(fs::exists(Host(L"C:\\t")));
  EXPECT_EQ(HostRead(outside.path() / "precious"), "p");
  EXPECT_EQ(files::RemoveTree(L"C:\\t"), 0u) << "a missing tree is nothing left to remove";
}

// A chain of `depth` folders named `part` below the host folder `root`, made one level at
// a time (the whole path is longer than the kernel takes at once); `at_level` adds to
// each level through its descriptor.
void MakeChain(const fs::path& root, const std::string& part, int depth,
               const std::function<void(int dir, int level)>& at_level) {
  fs::create_directories(root);
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  for (int level = 1; level <= depth; ++level) {
    ASSERT_EQ(::mkdirat(dir, part.c_str(), 0755), 0) << level;
    const int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    ASSERT_GE(next, 0) << level;
    dir = next;
    at_level(dir, level);
  }
  ::close(dir);
}

void FileAt(int dir, const char* name, const std::string& bytes) {
  const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << name;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// What lies outside the tree, file by file, to see it untouched after a removal.
std::map<std::string, std::string> Contents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    out[e.path().lexically_relative(folder).string()] = e.is_regular_file() ? HostRead(e.path()) : "<folder>";
  }
  return out;
}

using testing_support::LowOpenFileLimit;

// Thousands of levels, each with a file, a side branch on the way and links to outside
// (to a folder half-way, to a file at the bottom), removed under an open-file limit of 256:
// the walk holds a few folders open whatever the depth, and the links go as links.
TEST_F(Files, TreesThousandsDeepGoUnderALowOpenFileLimitAndTheirLinksLeadNowhere) {
  testing_support::TempDir outside;
  HostWrite(outside.path() / "folder" / "precious", "p");
  HostWrite(outside.path() / "file", "f");
  const auto before = Contents(outside.path());
  for (int depth : {1100, 3000}) {
    SCOPED_TRACE(depth);
    MakeChain(Host(L"C:\\deep"), "d", depth, [&](int dir, int level) {
      FileAt(dir, "f", std::to_string(level));
      if (level == depth / 2) {
        ASSERT_EQ(::symlinkat((outside.path() / "folder").c_str(), dir, "out"), 0);
        // A branch of its own, so the walk comes back up through this level twice.
        ASSERT_EQ(::mkdirat(dir, "side", 0755), 0);
        const int side = ::openat(dir, "side", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        FileAt(side, "s", "s");
        ::close(side);
      }
      if (level == depth) ASSERT_EQ(::symlinkat((outside.path() / "file").c_str(), dir, "file-out"), 0);
    });
    uint32_t removed = 1;
    const auto start = std::chrono::steady_clock::now();
    {
      LowOpenFileLimit limit(256);
      ASSERT_TRUE(limit.ok());
      removed = files::RemoveTree(L"C:\\deep");
    }
    std::printf("[timing] a tree %d deep removed in %.3f s\n", depth,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(removed, 0u) << "the removal held a descriptor per level, or followed a link";
    EXPECT_FALSE(fs::exists(Host(L"C:\\deep")));
    EXPECT_EQ(Contents(outside.path()), before) << "something outside the tree was touched";
    if (fs::exists(Host(L"C:\\deep"))) {
      ASSERT_EQ(std::system(("rm -rf '" + Host(L"C:\\deep").string() + "'").c_str()), 0);
    }
  }
}

// Links put in place of folders while the walk runs: one for a folder the walk has listed
// but not entered, one for a folder it has already gone below and closed (the walk is at
// the bottom, 20 levels down). Each is removed as a link; the trees they lead to, shaped
// as the ones they replace, stay whole.
TEST_F(Files, LinksSwappedInForFoldersDuringTheRemovalAreRemovedAsLinks) {
  testing_support::TempDir outside;
  const fs::path lure = outside.path() / "lure";
  HostWrite(lure / "z-inner" / "keep", "k");
  MakeChain(outside.path() / "copy", "a", 20, [](int dir, int) { FileAt(dir, "f", "outside"); });
  const auto before = Contents(outside.path());
  const fs::path t = Host(L"C:\\t");
  HostWrite(t / "z" / "z-inner" / "keep", "inside");
  MakeChain(t, "a", 20, [](int dir, int) { FileAt(dir, "f", "inside"); });
  fs::path bottom = t;
  for (int i = 0; i < 20; ++i) bottom /= "a";
  fs::path third = t / "a" / "a" / "a";
  bool swapped_unvisited = false, swapped_left = false;
  int asked = 0;
  const bool removed = platform::nofollow::Remove(L"C:\\t", [&] {
    ++asked;
    std::error_code ec;
    if (!swapped_unvisited) {
      // Asked first once t is listed: z is listed as a folder and not yet entered.
      fs::rename(t / "z", t / "z-moved", ec);
      swapped_unvisited = !ec && ::symlink(lure.c_str(), (t / "z").c_str()) == 0;
    }
    if (!swapped_left && !fs::exists(bottom / "f", ec)) {
      // The walk is at the bottom: the third level was closed on the way down.
      fs::rename(third, third.parent_path() / "moved", ec);
      swapped_left = !ec && ::symlink((outside.path() / "copy").c_str(), third.c_str()) == 0;
    }
    return true;
  });
  EXPECT_TRUE(swapped_unvisited);
  EXPECT_TRUE(swapped_left) << "the walk never reached the bottom after " << asked << " entries";
  EXPECT_TRUE(removed);
  EXPECT_FALSE(fs::exists(t)) << "left: " << testing::PrintToString(fs::exists(t) ? Contents(t) : decltype(before){});
  EXPECT_EQ(Contents(outside.path()), before) << "a link swapped in was followed";
}

// A folder another file system is mounted on inside a tree being removed (a share a user
// mounted into the product's folder): its files all stay, the rest of the tree goes, one
// log line names the folder, and the removal answers with the folder it could not empty.
// A bind mount of the tree's own file system has the tree's device number, so it is a case
// of its own beside a tmpfs. The mounts live in a child with mounts of its own.
TEST_F(Files, AFolderMountedInsideATreeStaysWholeAndTheRestGoes) {
  enum class Mount { kBindOfTheSameFileSystem, kTmpfs };
  for (const Mount kind : {Mount::kBindOfTheSameFileSystem, Mount::kTmpfs}) {
    SCOPED_TRACE(kind == Mount::kTmpfs ? "tmpfs" : "bind mount");
    testing_support::TempDir share;
    const fs::path t = Host(L"C:\\t");
    HostWrite(t / "f1", "1");
    HostWrite(t / "sub" / "f2", "2");
    HostWrite(t / "sub" / "deep" / "d" / "d" / "f3", "3");
    HostWrite(t / "other" / "f4", "4");
    fs::create_directories(t / "sub" / "mnt");
    std::map<std::string, std::string> before;
    const auto result = testing_support::RunWithOwnMounts(
        [&] {
          const fs::path mnt = t / "sub" / "mnt";
          if (kind == Mount::kTmpfs) {
            ASSERT_TRUE(testing_support::MountTmpfs(mnt)) << std::strerror(errno);
          } else {
            ASSERT_TRUE(testing_support::BindMount(share.path(), mnt)) << std::strerror(errno);
          }
          HostWrite(mnt / "keep", "k");
          HostWrite(mnt / "inner" / "keep2", "k2");
          HostWrite(mnt / "inner" / "d" / "d" / "keep3", "k3");
          before = Contents(mnt);
          std::vector<std::string> logged;
          platform::SetLogHandler([&](const std::string& line) { logged.push_back(line); });
          EXPECT_EQ(files::RemoveTree(L"C:\\t"), files::kErrorDirNotEmpty);
          platform::SetLogHandler({});
          EXPECT_EQ(Contents(mnt), before) << "the walk went into the mounted folder";
          std::map<std::string, std::string> left = Contents(t);
          for (auto it = left.begin(); it != left.end();) it = it->first.starts_with("sub/mnt/") ? left.erase(it) : ++it;
          const std::map<std::string, std::string> holders = {{"sub", "<folder>"}, {"sub/mnt", "<folder>"}};
          EXPECT_EQ(left, holders) << "more than the mounted folder and its holders stayed";
          ASSERT_EQ(logged.size(), 1u) << testing::PrintToString(logged);
          EXPECT_NE(logged[0].find("C:\\t\\sub\\mnt"), std::string::npos) << logged[0];
          EXPECT_NE(logged[0].find("mounted"), std::string::npos) << logged[0];
        },
        std::chrono::seconds(60));
    if (result == testing_support::kNoOwnMounts) GTEST_SKIP() << "no user and mount namespaces of its own here";
    EXPECT_EQ(result, 0);
    if (kind == Mount::kBindOfTheSameFileSystem) {
      EXPECT_EQ(HostRead(share.path() / "keep"), "k");
      EXPECT_EQ(HostRead(share.path() / "inner" / "d" / "d" / "keep3"), "k3");
    }
    // Without the mount (the child is gone) what stayed goes as any tree.
    EXPECT_EQ(files::RemoveTree(L"C:\\t"), 0u);
    EXPECT_FALSE(fs::exists(t));
  }
}

// A tree whose top folder is itself a mount point (a share mounted on a product folder): as
// a mount inside a tree, it is never entered, its files all stay, one log line names it, and
// the removal answers with the folder it could not empty. A bind mount of the tree's own
// file system has the device of the folder holding it, so it is a case of its own.
TEST_F(Files, ATreeWhoseTopIsAMountPointStaysWhole) {
  enum class Mount { kBindOfTheSameFileSystem, kTmpfs };
  for (const Mount kind : {Mount::kBindOfTheSameFileSystem, Mount::kTmpfs}) {
    SCOPED_TRACE(kind == Mount::kTmpfs ? "tmpfs" : "bind mount");
    testing_support::TempDir share;
    const fs::path t = Host(L"C:\\t");
    fs::create_directories(t);
    const auto result = testing_support::RunWithOwnMounts(
        [&] {
          if (kind == Mount::kTmpfs) {
            ASSERT_TRUE(testing_support::MountTmpfs(t)) << std::strerror(errno);
          } else {
            ASSERT_TRUE(testing_support::BindMount(share.path(), t)) << std::strerror(errno);
          }
          HostWrite(t / "keep", "k");
          HostWrite(t / "inner" / "keep2", "k2");
          HostWrite(t / "inner" / "d" / "d" / "keep3", "k3");
          const auto before = Contents(t);
          std::vector<std::string> logged;
          platform::SetLogHandler([&](const std::string& line) { logged.push_back(line); });
          EXPECT_EQ(files::RemoveTree(L"C:\\t"), files::kErrorDirNotEmpty);
          platform::SetLogHandler({});
          EXPECT_EQ(Contents(t), before) << "the walk went into the mounted top";
          ASSERT_EQ(logged.size(), 1u) << testing::PrintToString(logged);
          EXPECT_NE(logged[0].find("removal: C:\\t left in place"), std::string::npos) << logged[0];
          EXPECT_NE(logged[0].find("mounted"), std::string::npos) << logged[0];
        },
        std::chrono::seconds(60));
    if (result == testing_support::kNoOwnMounts) GTEST_SKIP() << "no user and mount namespaces of its own here";
    EXPECT_EQ(result, 0);
    if (kind == Mount::kBindOfTheSameFileSystem) {
      EXPECT_EQ(HostRead(share.path() / "keep"), "k");
      EXPECT_EQ(HostRead(share.path() / "inner" / "d" / "d" / "keep3"), "k3");
    }
    // Without the mount (the child is gone) the folder under it goes as any tree.
    EXPECT_EQ(files::RemoveTree(L"C:\\t"), 0u);
    EXPECT_FALSE(fs::exists(t));
  }
}

// A mount made over one of the tree's folders while the walk is below it (at the bottom of a
// chain 20 deep, the folders near the top closed, as it keeps eight open): the top, a folder
// near the top that the walk has closed, one the walk holds open. The way back up by ".."
// leads onto the mount and the way down by name too, so the walk cannot reach that folder
// again: it leaves it with what it still holds, says so in one line, goes on above it and
// removes the rest of the tree (side branches above and below the mount included), and
// answers with the folder it could not empty. What is on the mounted side stays whole.
TEST_F(Files, AMountMadeOverAFolderTheWalkIsBelowLeavesOnlyThatFolder) {
  constexpr int kDepth = 20;
  enum class Mount { kBindOfTheSameFileSystem, kTmpfs };
  struct Case {
    int level;  // of the folder mounted over, 0 for the top
    Mount kind;
  };
  for (const Case c : {Case{0, Mount::kBindOfTheSameFileSystem}, Case{3, Mount::kBindOfTheSameFileSystem},
                       Case{3, Mount::kTmpfs}, Case{17, Mount::kBindOfTheSameFileSystem}}) {
    SCOPED_TRACE("level " + std::to_string(c.level) + (c.kind == Mount::kTmpfs ? ", tmpfs" : ", bind mount"));
    testing_support::TempDir share;
    HostWrite(share.path() / "keep", "k");
    HostWrite(share.path() / "d" / "keep2", "k2");
    const auto share_before = Contents(share.path());
    const fs::path t = Host(L"C:\\t");
    MakeChain(t, "d", kDepth, [](int dir, int level) {
      FileAt(dir, "f", "inside");
      if (level == kDepth) FileAt(dir, "g", "inside");
      if (level == 1 || level == 5 || level == 10 || level == 19) {
        // A side branch of its own, with a folder in it, above and below the mount.
        ASSERT_EQ(::mkdirat(dir, "side", 0755), 0);
        const int side = ::openat(dir, "side", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        FileAt(side, "s", "s");
        ASSERT_EQ(::mkdirat(side, "deeper", 0755), 0);
        ::close(side);
      }
    });
    fs::path bottom = t, covered = t;
    std::string covered_name = "C:\\t";
    for (int i = 1; i <= kDepth; ++i) {
      bottom /= "d";
      if (i <= c.level) {
        covered /= "d";
        covered_name += "\\d";
      }
    }
    const auto result = testing_support::RunWithOwnMounts(
        [&] {
          std::map<std::string, std::string> mounted_before;
          bool mounted = false;
          std::vector<std::string> logged;
          platform::SetLogHandler([&](const std::string& line) { logged.push_back(line); });
          const int c_root = ::open(Host(L"C:\\").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          ASSERT_GE(c_root, 0);
          const int e = platform::nofollow::RemoveTreeAt(
              c_root, "t",
              [&] {
                std::error_code ec;
                // Asked before the bottom's second file: the walk is at the bottom.
                if (!mounted && (!fs::exists(bottom / "f", ec) || !fs::exists(bottom / "g", ec))) {
                  mounted = c.kind == Mount::kTmpfs ? testing_support::MountTmpfs(covered)
                                                    : testing_support::BindMount(share.path(), covered);
                  if (c.kind == Mount::kTmpfs && mounted) HostWrite(covered / "on-tmpfs", "t");
                  if (mounted) mounted_before = Contents(covered);
                }
                return true;
              },
              "C:\\t");
          ::close(c_root);
          platform::SetLogHandler({});
          ASSERT_TRUE(mounted) << std::strerror(errno);
          EXPECT_EQ(e, ENOTEMPTY) << std::strerror(e);
          EXPECT_EQ(Contents(covered), mounted_before) << "the walk went into what was mounted";
          ASSERT_EQ(logged.size(), 1u) << testing::PrintToString(logged);
          EXPECT_NE(logged[0].find("removal: " + covered_name + " left in place"),
                    std::string::npos)
              << logged[0];
          EXPECT_NE(logged[0].find("mounted"), std::string::npos) << logged[0];
        },
        std::chrono::seconds(60));
    if (result == testing_support::kNoOwnMounts) GTEST_SKIP() << "no user and mount namespaces of its own here";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Contents(share.path()), share_before) << "the walk went into the bind-mounted share";
    // The mount is gone with the child: what the walk left is the covered folder, the folders
    // holding it, and in it at most what it held itself (its file, and its sub-folder emptied
    // through the descriptor the walk still had).
    ASSERT_TRUE(fs::is_directory(covered)) << "the covered folder, or a folder holding it, was removed";
    std::map<std::string, std::string> at_most = {{".", "<folder>"}};
    fs::path holder = ".";
    for (int i = 1; i <= c.level; ++i) at_most[(holder /= "d").lexically_normal().string()] = "<folder>";
    at_most[(holder / "f").lexically_normal().string()] = "inside";
    at_most[(holder / "d").lexically_normal().string()] = "<folder>";
    for (const auto& [path, what] : Contents(t)) {
      const auto it = at_most.find(path);
      EXPECT_TRUE(it != at_most.end() && it->second == what)
          << path << " stayed: the walk did not remove what it could still reach";
    }
    ASSERT_EQ(std::system(("rm -rf '" + t.string() + "'").c_str()), 0);
  }
}

// A chain 1,000 deep, two files at each level, with something at the bottom that must stay
// (a folder another file system is mounted on; as a user who is not root, also a folder
// whose files that user may not remove). Each folder that removed something is listed once
// more, but what is known to stay is not entered again: every entry is asked about a few
// times, never once for each folder above it (each of them walking back down to what stays
// made the walk quadratic in the depth). The count stops a walk gone quadratic early.
TEST_F(Files, WhatStaysAtTheBottomOfADeepChainIsNotWalkedToByEveryFolderAbove) {
  constexpr int kDepth = 1000;
  enum class Stays { kMounted, kNotWritable };
  for (const Stays stays : {Stays::kMounted, Stays::kNotWritable}) {
    SCOPED_TRACE(stays == Stays::kMounted ? "a mounted folder" : "a folder its user may not change");
    if (stays == Stays::kNotWritable && ::geteuid() == 0) {
      std::printf("[skipped] a folder root may not change: root changes every folder\n");
      continue;
    }
    const fs::path t = Host(L"C:\\t");
    fs::path bottom = t;
    MakeChain(t, "d", kDepth, [&](int dir, int level) {
      FileAt(dir, "f", "f");
      FileAt(dir, "g", "g");
      if (level == kDepth) ASSERT_EQ(::mkdirat(dir, "stays", 0755), 0);
    });
    for (int i = 0; i < kDepth; ++i) bottom /= "d";
    const fs::path kept = bottom / "stays";
    constexpr size_t kEntries = 3 * kDepth + 2;  // two files and a folder a level, "stays" and what it holds
    size_t asked = 0;
    int e = 0;
    const auto remove = [&] {
      const platform::nofollow::Fd c = platform::nofollow::OpenFolder(L"C:\\", false);
      ASSERT_TRUE(c.valid());
      std::vector<std::string> logged;
      platform::SetLogHandler([&](const std::string& line) { logged.push_back(line); });
      const auto start = std::chrono::steady_clock::now();
      e = platform::nofollow::RemoveTreeAt(c.get(), "t", [&] { return ++asked <= 10 * kEntries; });
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      platform::SetLogHandler({});
      std::printf("[visits] a chain %d deep with a folder that stays at its bottom: %zu entries asked about, %.3f s\n",
                  kDepth, asked, took);
      EXPECT_EQ(logged.size(), stays == Stays::kMounted ? 1u : 0u) << testing::PrintToString(logged);
      EXPECT_LE(asked, 3 * kEntries) << "an entry was visited once for each folder above it";
      // Only the chain holding what stays is left, no file of it.
      size_t folders = 0, others = 0;
      const std::string kept_path = kept.lexically_relative(t).string();
      for (const auto& [path, what] : Contents(t)) {
        if (path.starts_with(kept_path)) continue;
        ++(what == "<folder>" ? folders : others);
      }
      EXPECT_EQ(folders, static_cast<size_t>(kDepth)) << "a folder above what stays went";
      EXPECT_EQ(others, 0u) << "a file above what stays was left";
    };
    if (stays == Stays::kMounted) {
      const auto result = testing_support::RunWithOwnMounts(
          [&] {
            ASSERT_TRUE(testing_support::MountTmpfs(kept)) << std::strerror(errno);
            HostWrite(kept / "keep", "k");
            remove();
            EXPECT_EQ(e, ENOTEMPTY) << std::strerror(e);
            EXPECT_EQ(HostRead(kept / "keep"), "k");
          },
          std::chrono::seconds(120));
      if (result == testing_support::kNoOwnMounts) {
        std::printf("[skipped] no user and mount namespaces of its own here\n");
      } else {
        EXPECT_EQ(result, 0);
      }
    } else {
      HostWrite(kept / "keep", "k");
      ASSERT_EQ(::chmod(kept.c_str(), 0555), 0);
      remove();
      EXPECT_EQ(e, EACCES) << std::strerror(e);
      EXPECT_EQ(HostRead(kept / "keep"), "k");
      ::chmod(kept.c_str(), 0755);
    }
    ASSERT_EQ(std::system(("rm -rf '" + t.string() + "'").c_str()), 0);
  }
}

// The checks that keep a walk in its own tree when folders move under it. The walk is at
// the bottom of a chain 20 deep (the folders near the top closed, as it keeps eight open)
// when the chain below level 6 is moved out into a look-alike chain outside, and the folder
// at level 3 is swapped for a look-alike chain from outside. Coming up, ".." of level 6
// leads outside: the way up by ".." has to see that it is not the folder the walk left, and
// the way down by name has to see the impostor at level 3; either one taken for the real
// folder has the walk empty what was never in the tree.
TEST_F(Files, AWalkWhoseFoldersAreMovedOutUnderItRemovesNothingOutsideItsTree) {
  constexpr int kDepth = 20;
  testing_support::TempDir outside;
  const fs::path beside = outside.path() / "beside";  // level 6's new parent: 5 levels like t's
  const fs::path impostor = outside.path() / "impostor";
  const fs::path old_three = outside.path() / "old-three";
  MakeChain(beside, "d", 5, [](int dir, int) {
    FileAt(dir, "f", "outside");
    FileAt(dir, "keep", "outside");
  });
  MakeChain(impostor, "d", 3, [](int dir, int) {
    FileAt(dir, "f", "impostor");
    FileAt(dir, "keep", "impostor");
  });
  HostWrite(impostor / "f", "impostor");
  HostWrite(impostor / "keep", "impostor");
  const auto outside_before = Contents(beside);
  const auto impostor_before = Contents(impostor);
  const fs::path t = Host(L"C:\\t");
  MakeChain(t, "d", kDepth, [](int dir, int level) {
    FileAt(dir, "f", "inside");
    if (level == kDepth) FileAt(dir, "g", "inside");
  });
  fs::path bottom = t, level3 = t, level6 = t, level5_outside = beside;
  for (int i = 1; i <= kDepth; ++i) {
    bottom /= "d";
    if (i <= 3) level3 /= "d";
    if (i <= 6) level6 /= "d";
    if (i <= 5) level5_outside /= "d";
  }
  bool moved = false;
  const bool removed = platform::nofollow::Remove(L"C:\\t", [&] {
    std::error_code ec;
    // Asked before the bottom's second file: the walk is at the bottom.
    if (!moved && (!fs::exists(bottom / "f", ec) || !fs::exists(bottom / "g", ec))) {
      fs::rename(level6, level5_outside / "d", ec);
      if (!ec) fs::rename(level3, old_three, ec);
      if (!ec) fs::rename(impostor, level3, ec);
      moved = !ec;
    }
    return true;
  });
  ASSERT_TRUE(moved);
  EXPECT_FALSE(removed) << "the walk could not reach the tree's folders above level 6: not all of it went";
  std::map<std::string, std::string> outside_after = Contents(beside);
  // Level 6 and below were the tree's when the walk went in: emptied, the folder stays.
  for (auto it = outside_after.begin(); it != outside_after.end();) {
    it = it->first.starts_with("d/d/d/d/d/d/") ? outside_after.erase(it) : ++it;
  }
  EXPECT_EQ(outside_after.erase("d/d/d/d/d/d"), 1u);
  EXPECT_EQ(outside_after, outside_before) << "the way up by \"..\" took a folder outside for the tree's";
  EXPECT_EQ(fs::exists(level3) ? Contents(level3) : decltype(impostor_before){}, impostor_before)
      << "the way down by name took a folder moved in for the tree's";
  EXPECT_TRUE(fs::exists(old_three / "d" / "d" / "f")) << "a folder moved out above the walk was removed";
}

TEST_F(Files, OneFaultHookReachesEveryOperation) {
  std::vector<files::Op> seen;
  files::SetFaultHookForTesting([&](files::Op op, std::wstring_view path) -> uint32_t {
    seen.push_back(op);
    return path.find(L"full") != std::wstring_view::npos ? files::kErrorDiskFull : 0;
  });
  ASSERT_EQ(files::CreateDirectories(L"C:\\full"), files::kErrorDiskFull);
  EXPECT_FALSE(fs::exists(Host(L"C:\\full")));
  ASSERT_EQ(files::CreateDirectories(L"C:\\ok"), 0u);
  EXPECT_EQ(files::WriteFile(L"C:\\ok\\full.bin", "x"), files::kErrorDiskFull);
  EXPECT_EQ(files::ReplaceFile(L"C:\\ok\\full.bin", "x"), files::kErrorDiskFull);
  EXPECT_FALSE(fs::exists(Host(L"C:\\ok\\full.bin")));
  EXPECT_EQ(files::WriteFile(L"C:\\ok\\f", "x"), 0u);
  std::string got;
  EXPECT_EQ(files::ReadFile(L"C:\\ok\\f", &got), 0u);
  uint64_t free_bytes = 0;
  EXPECT_EQ(files::FreeSpace(L"C:\\ok", &free_bytes), 0u);
  std::vector<files::Entry> entries;
  EXPECT_EQ(files::ListFolder(L"C:\\ok", &entries), 0u);
  EXPECT_EQ(files::MoveFile(L"C:\\ok\\f", L"C:\\ok\\g", false), 0u);
  EXPECT_EQ(files::DeleteFile(L"C:\\ok\\g"), 0u);
  using O = files::Op;
  const std::vector<O> expected = {O::kCreateFolder, O::kCreateFolder, O::kWrite, O::kWrite, O::kWrite,
                                   O::kOpen,         O::kRead,         O::kFreeSpace, O::kList, O::kRename,
                                   O::kRemove};
  EXPECT_EQ(seen, expected);
  files::SetFaultHookForTesting({});
  EXPECT_EQ(files::WriteFile(L"C:\\ok\\full.bin", "x"), 0u);
}

TEST_F(Files, FreeSpaceComesFromTheDriveTable) {
  platform::Drive c;
  c.letter = L'C';
  c.free_bytes = 123456789;
  c.total_bytes = 999999999;
  m_.machine().SetDrives({c});
  uint64_t free_bytes = 0;
  ASSERT_EQ(files::FreeSpace(L"C:\\Program Files", &free_bytes), 0u);
  EXPECT_EQ(free_bytes, 123456789u);
}

}  // namespace

// The handle streams, writes at offsets and keeps each open mode's promise about what was
// there before.
TEST_F(Files, FileHandleStreamsAndWritesAtOffsets) {
  using Mode = files::File::Mode;
  HostWrite(Host(L"C:\\h\\old"), "old content");
  files::File f;
  ASSERT_EQ(f.Open(L"C:\\h\\old", Mode::kOpenOrCreate), 0u);
  ASSERT_EQ(f.WriteAt(4, "CONTENT"), 0u);
  ASSERT_EQ(f.WriteAt(14, "end"), 0u);  // past the end: the gap reads as zeros
  uint64_t size = 0;
  ASSERT_EQ(f.Size(&size), 0u);
  EXPECT_EQ(size, 17u);
  char buffer[32];
  size_t done = 0;
  ASSERT_EQ(f.ReadAt(4, buffer, 7, &done), 0u);
  EXPECT_EQ(std::string(buffer, done), "CONTENT");
  ASSERT_EQ(f.Read(buffer, sizeof buffer, &done), 0u);  // the position never moved
  EXPECT_EQ(std::string(buffer, done), std::string("old CONTENT\0\0\0end", 17));
  ASSERT_EQ(f.Read(buffer, sizeof buffer, &done), 0u);
  EXPECT_EQ(done, 0u) << "the end reads as nothing, not as an error";
  ASSERT_EQ(f.SetSize(3), 0u);
  ASSERT_EQ(f.Seek(1), 0u);
  ASSERT_EQ(f.Write("LD!"), 0u);
  ASSERT_EQ(f.Flush(), 0u);
  ASSERT_EQ(f.Close(), 0u);
  EXPECT_FALSE(f.is_open());
  EXPECT_EQ(HostRead(Host(L"C:\\h\\old")), "oLD!");

  ASSERT_EQ(f.Open(L"C:\\h\\log", Mode::kAppend), 0u);
  ASSERT_EQ(f.Write("one "), 0u);
  HostWrite(Host(L"C:\\h\\log"), "");  // someone else truncates it: appends still land at the end
  ASSERT_EQ(f.Write("two"), 0u);
  f.Close();
  files::File again;
  ASSERT_EQ(again.Open(L"C:\\h\\log", Mode::kAppend), 0u);
  ASSERT_EQ(again.Write("+three"), 0u);
  files::File moved = std::move(again);  // the open file goes with the move
  EXPECT_FALSE(again.is_open());
  EXPECT_EQ(moved.path(), L"C:\\h\\log");
  moved.Close();
  EXPECT_EQ(HostRead(Host(L"C:\\h\\log")), "two+three");

  ASSERT_EQ(f.Open(L"C:\\h\\old", Mode::kCreate), 0u);
  f.Close();
  EXPECT_EQ(HostRead(Host(L"C:\\h\\old")), "") << "kCreate truncates";

  testing_support::TempDir outside;
  HostWrite(outside.path() / "keep", "kept");
  const std::wstring z = platform::ToWindowsPath(m_.machine(), outside.path());
  struct Case {
    const char* what;
    std::wstring path;
    Mode mode;
    uint32_t expected;
  } cases[] = {
      {"a missing file to read", L"C:\\h\\missing", Mode::kRead, files::kErrorFileNotFound},
      {"a missing file to change in place", L"C:\\h\\missing", Mode::kReadWrite, files::kErrorFileNotFound},
      {"a new file where one is", L"C:\\h\\old", Mode::kCreateNew, files::kErrorFileExists},
      {"a file in a missing folder", L"C:\\nowhere\\f", Mode::kCreate, files::kErrorPathNotFound},
      {"a folder", L"C:\\h", Mode::kRead, files::kErrorAccessDenied},
      {"a relative path", L"h\\old", Mode::kRead, files::kErrorInvalidName},
      {"a NUL in the path", std::wstring(L"C:\\h\\old\0x", 10), Mode::kRead, files::kErrorInvalidName},
      {"Z: to append", z + L"\\keep", Mode::kAppend, files::kErrorAccessDenied},
      {"Z: to change in place", z + L"\\keep", Mode::kReadWrite, files::kErrorAccessDenied},
      {"Z: to create", z + L"\\new", Mode::kCreate, files::kErrorAccessDenied},
      {"Z: to read", z + L"\\keep", Mode::kRead, 0},
  };
  for (const auto& c : cases) {
    files::File file;
    EXPECT_EQ(file.Open(c.path, c.mode), c.expected) << c.what;
    EXPECT_EQ(file.is_open(), c.expected == 0) << c.what;
  }
  EXPECT_EQ(HostRead(outside.path() / "keep"), "kept");
  EXPECT_FALSE(fs::exists(outside.path() / "new"));
  files::File closed;
  EXPECT_EQ(closed.Write("x"), files::kErrorInvalidHandle);
  EXPECT_EQ(closed.ReadAt(0, buffer, 1, &done), files::kErrorInvalidHandle);
}

// The hook sees every read and write of an open file, so a test can fail one half-way.
TEST_F(Files, FaultHookFailsAnOpenFileHalfWay) {
  int writes = 0;
  files::SetFaultHookForTesting([&](files::Op op, std::wstring_view path) -> uint32_t {
    if (op == files::Op::kWrite && path == L"C:\\f\\target" && ++writes == 3) return files::kErrorDiskFull;
    return 0;
  });
  ASSERT_EQ(files::CreateDirectories(L"C:\\f"), 0u);
  files::File f;
  ASSERT_EQ(f.Open(L"C:\\f\\target", files::File::Mode::kCreate), 0u);
  EXPECT_EQ(f.Write("first "), 0u);
  EXPECT_EQ(f.WriteAt(6, "second "), 0u);
  EXPECT_EQ(f.Write("third"), files::kErrorDiskFull);
  f.Close();
  EXPECT_EQ(HostRead(Host(L"C:\\f\\target")), "first second ");
}

// Only a root-owned file that neither group nor others may write counts as written by the
// administrators alone; a link is followed to what it names.
TEST_F(Files, OnlyAdministratorsWriteARootOwnedFileNobodyElseCanWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  struct Case {
    const char* name;
    uid_t owner;
    fs::perms perms;
    bool expected;
  } cases[] = {
      {"root, 0755", 0, fs::perms(0755), true},
      {"root, 0600", 0, fs::perms(0600), true},
      {"root, group-writable", 0, fs::perms(0775), false},
      {"root, world-writable", 0, fs::perms(0757), false},
      {"another user's", 65534, fs::perms(0755), false},
  };
  for (const Case& c : cases) {
    HostWrite(Host(L"C:\\p\\prog.exe"), "MZ");
    ASSERT_EQ(::chown(Host(L"C:\\p\\prog.exe").c_str(), c.owner, 0), 0);
    fs::permissions(Host(L"C:\\p\\prog.exe"), c.perms);
    EXPECT_EQ(files::OnlyAdministratorsWrite(L"C:\\p\\prog.exe"), c.expected) << c.name;
    EXPECT_EQ(files::OnlyAdministratorsWrite(L"c:\\P\\PROG.EXE"), c.expected) << c.name;
  }
  fs::create_symlink(Host(L"C:\\p\\prog.exe"), Host(L"C:\\p\\link.exe"));
  EXPECT_FALSE(files::OnlyAdministratorsWrite(L"C:\\p\\link.exe"));  // names another user's file
  ASSERT_EQ(::chown(Host(L"C:\\p\\prog.exe").c_str(), 0, 0), 0);
  EXPECT_TRUE(files::OnlyAdministratorsWrite(L"C:\\p\\link.exe"));
  EXPECT_FALSE(files::OnlyAdministratorsWrite(L"C:\\p\\missing.exe"));
  EXPECT_FALSE(files::OnlyAdministratorsWrite(std::wstring(L"C:\\p\\prog.exe\0x", 16)));
  EXPECT_FALSE(files::OnlyAdministratorsWrite(L"p\\prog.exe"));
}

// The attributes come from the host's mode bits, which an elevated process would write past.
TEST_F(Files, AttributesTellFoldersAndWhatTheOwnerMayNotWrite) {
  HostWrite(Host(L"C:\\a\\plain.txt"), "x");
  HostWrite(Host(L"C:\\a\\locked.txt"), "x");
  fs::create_directories(Host(L"C:\\a") / "sealed");
  fs::permissions(Host(L"C:\\a\\locked.txt"), fs::perms::owner_write, fs::perm_options::remove);
  fs::permissions(Host(L"C:\\a\\sealed"), fs::perms::owner_write, fs::perm_options::remove);
  struct Case {
    const wchar_t* path;
    uint32_t error, attributes;
  } cases[] = {
      {L"C:\\a\\plain.txt", 0, files::kAttributeNormal},
      {L"C:\\a\\locked.txt", 0, files::kAttributeReadOnly},
      {L"C:\\a", 0, files::kAttributeDirectory},
      {L"C:\\a\\sealed", 0, files::kAttributeDirectory | files::kAttributeReadOnly},
      {L"C:\\a\\missing", files::kErrorFileNotFound, 0},
      {L"a\\plain.txt", files::kErrorInvalidName, 0},
  };
  for (const auto& c : cases) {
    uint32_t attributes = 0xFFFF;
    EXPECT_EQ(files::GetAttributes(c.path, &attributes), c.error) << fs::path(c.path);
    EXPECT_EQ(attributes, c.attributes) << fs::path(c.path);
  }
  fs::permissions(Host(L"C:\\a\\sealed"), fs::perms::owner_write, fs::perm_options::add);
}
