/*
 * Tests a Machine rooted in a fresh temporary folder: what a new root is seeded with, and how
 * Windows paths map onto host paths and back. They also check the drive table surviving into a
 * second Machine on the same root, and which roots and descriptions the constructor refuses. Path
 * mapping goes through free functions that take the Machine. An empty host path is how a refused
 * Windows path comes back.
 */
#include "platform/machine.h"
#include "platform/host_path.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/text.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using platform::Machine;

namespace {

TEST(Machine, NewRootIsSeededWithDrivesFoldersAndWindowsFacts) {
  testing_support::TempDir dir;
  Machine m(dir.path() / "root");
  // Each drive is a host folder named after its lowercase letter, directly under HostRoot.
  EXPECT_TRUE(fs::is_directory(platform::HostRoot(m) / "drive_c"));
  EXPECT_TRUE(fs::is_directory(platform::ToHostPath(m, m.KnownFolderPath(platform::KnownFolder::kTemp))));
  EXPECT_TRUE(fs::is_directory(platform::ToHostPath(m, m.KnownFolderPath(platform::KnownFolder::kDesktop))));
  EXPECT_TRUE(fs::is_directory(platform::ToHostPath(m, L"C:\\Program Files")));
  // The temp path is built from the seeded user name and keeps a trailing backslash.
  EXPECT_EQ(m.TempPath(), L"C:\\Users\\" + m.user_name() + L"\\AppData\\Local\\Temp\\");
  platform::reg::Value v;
  EXPECT_EQ(m.registry().QueryValue(platform::reg::Hive::kLocalMachine,
                                    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                    L"CurrentMajorVersionNumber", &v),
            platform::reg::kSuccess);
  // The registry is seeded with this value as a DWORD, so the comparison goes through DwordData
  // rather than a plain number.
  EXPECT_EQ(v.data, platform::reg::DwordData(10));
  ASSERT_EQ(m.drives().size(), 1u);
  EXPECT_EQ(m.drives()[0].letter, L'C');
}

TEST(Machine, WindowsPathsMapIntoTheRoot) {
  testing_support::TempDir dir;
  Machine m(dir.path());
  const fs::path c = platform::HostRoot(m) / "drive_c";
  // The folders are created with their own casing so the uppercase and lowercase case below can
  // test lookup against existing names.
  fs::create_directories(c / "Program Files" / "Obrisk");
  struct Case {
    const wchar_t* windows;
    fs::path host;
  } cases[] = {
      {L"C:\\", c},
      {L"c:\\Program Files\\Obrisk\\Velmoro", c / "Program Files" / "Obrisk" / "Velmoro"},
      {L"C:/Program Files/Obrisk", c / "Program Files" / "Obrisk"},
      // Existing folders are found whatever the case; new names keep theirs.
      {L"C:\\PROGRAM FILES\\obrisk\\New", c / "Program Files" / "Obrisk" / "New"},
      {L"C:\\a\\.\\b\\..\\..\\..\\x", c / "x"},  // never climbs above the drive
      {L"\\\\?\\D:\\data", platform::HostRoot(m) / "drive_d" / "data"},
      {L"Z:\\tmp", fs::path("/tmp")},
      {L"relative\\path", fs::path()},
      {L"", fs::path()},
  };
  // In the dot case, "." is dropped and "b\.." cancels out. The next ".." leaves "a" for the drive
  // root, and the last ".." is clamped there, so only "x" remains under drive_c. Z: maps to the
  // host's "/", while relative and empty paths give an empty path.
  for (const auto& k : cases) EXPECT_EQ(platform::ToHostPath(m, k.windows), k.host) << platform::WideToUtf8(k.windows);
  EXPECT_EQ(platform::ToWindowsPath(m, c / "Users" / "u" / "x.log"), L"C:\\Users\\u\\x.log");
  EXPECT_EQ(platform::ToWindowsPath(m, c), L"C:\\");
  // A host path outside the root comes back under Z: with its slashes turned into backslashes.
  EXPECT_EQ(platform::ToWindowsPath(m, "/usr/bin/env"), L"Z:\\usr\\bin\\env");
}

TEST(Machine, NulAndWritesThroughZAreRefused) {
  testing_support::TempDir dir;
  Machine m(dir.path());
  const fs::path c = platform::HostRoot(m) / "drive_c";
  using namespace std::string_literals;
  struct Case {
    std::wstring windows;
    fs::path read, write;
  } cases[] = {
      // The kernel cuts a host path at its NUL: "C:\..<NUL>" once named the drive's parent.
      {L"C:\\..\0"s, {}, {}},
      {L"C:\\x\0\\..\\..\\.."s, {}, {}},
      {L"C:\\\0"s, {}, {}},
      {L"\0:\\x"s, {}, {}},
      {L"Z:\\etc\\hostname", "/etc/hostname", {}},
      {L"z:\\tmp", "/tmp", {}},
      {L"\\\\?\\Z:\\tmp", "/tmp", {}},
      {L"Z:/", "/", {}},
      {L"C:\\Users\\x", c / "Users" / "x", c / "Users" / "x"},
      {L"\\\\?\\C:\\y", c / "y", c / "y"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(platform::ToHostPath(m, k.windows), k.read) << platform::WideToUtf8(k.windows);
    // The write mapping refuses every Z: path even where reading maps it. Only the C: cases have a
    // write path.
    EXPECT_EQ(platform::ToHostPathForWrite(m, k.windows), k.write) << platform::WideToUtf8(k.windows);
  }
}

TEST(Machine, DriveTableIsKeptInTheRoot) {
  testing_support::TempDir dir;
  {
    Machine m(dir.path());
    platform::Drive d;
    d.letter = L'D';
    d.file_system = "exFAT";
    d.kind = platform::DriveKind::kUsb;
    d.ssd = false;
    d.free_bytes = 12345;
    // The first entry is default-constructed; only the second, whose fields are all set, is
    // checked after reloading.
    m.SetDrives({platform::Drive{}, d});
  }
  // A second Machine on the same root must read the table back from the root rather than reseed
  // it.
  Machine again(dir.path());
  ASSERT_EQ(again.drives().size(), 2u);
  const platform::Drive d = again.drives()[1];
  EXPECT_EQ(d.letter, L'D');
  EXPECT_EQ(d.file_system, "exFAT");
  EXPECT_EQ(d.kind, platform::DriveKind::kUsb);
  EXPECT_FALSE(d.ssd);
  EXPECT_EQ(d.free_bytes, 12345u);
  // Setting drive D also creates its drive_d folder in the root.
  EXPECT_TRUE(fs::is_directory(dir.path() / "drive_d"));
}

// Only a root with nothing of a machine in it is seeded; one whose description is gone is
// refused. A description is read up to its bound, and one past it is refused unread.
TEST(Machine, OnlyARootWithoutAMachineIsSeededAndTheDescriptionHasABound) {
  testing_support::TempDir dir;
  const fs::path bare = dir.path() / "bare";
  fs::create_directories(bare);
  // A run's lock, another run's write probe and a caller's own files say nothing of a machine.
  std::ofstream(bare / ".lock");
  std::ofstream(bare / ".write-probe-1");
  std::ofstream(bare / "stderr.txt");
  // Seeding goes ahead despite these files and leaves a description file behind.
  EXPECT_NO_THROW(Machine{bare.string()});
  EXPECT_TRUE(fs::is_regular_file(bare / "machine.json"));

  for (const char* left : {"drive_c", "drive_d", "registry.db"}) {
    SCOPED_TRACE(left);
    const fs::path lost = dir.path() / ("lost-" + std::string(left));
    fs::create_directories(lost);
    // The registry is a file; the drive entries are folders.
    if (std::string(left) == "registry.db") std::ofstream(lost / left);
    else fs::create_directories(lost / left);
    try {
      Machine m(lost);
      ADD_FAILURE() << "a root holding " << left << " without its description was seeded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find((lost / "machine.json").string() + " is missing"), std::string::npos)
          << e.what();
    }
    // A refused root gets neither a lock file nor a new description.
    EXPECT_FALSE(fs::exists(lost / ".lock"));
    EXPECT_FALSE(fs::exists(lost / "machine.json"));
  }

  // Deep enough for any description, and no deeper.
  const auto nested = [](int levels) {
    // With levels 2 the extra member is "x": [[]]. The 63 case must load and 64 must throw.
    return R"({"drives": [{"letter": "C"}], "x": )" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  for (const int levels : {63, 64}) {
    SCOPED_TRACE(levels);
    const fs::path root = dir.path() / ("nested" + std::to_string(levels));
    fs::create_directories(root);
    std::ofstream(root / "machine.json") << nested(levels);
    if (levels == 63) {
      EXPECT_NO_THROW(Machine{root.string()});
    } else {
      EXPECT_THROW(Machine{root.string()}, std::runtime_error);
    }
  }

  const std::string head = R"({"drives": [{"letter": "C"}, {"letter": "E"}]})";
  for (const size_t size : {size_t{1} << 20, (size_t{1} << 20) + 1}) {
    SCOPED_TRACE(size);
    const fs::path root = dir.path() / ("bound" + std::to_string(size));
    fs::create_directories(root);
    // Spaces pad the file to exactly size bytes. The 1048576-byte file is read and yields both
    // drives, and one byte more is refused.
    std::ofstream(root / "machine.json", std::ios::binary) << head << std::string(size - head.size(), ' ');
    if (size == size_t{1} << 20) {
      Machine m(root);
      EXPECT_EQ(m.drives().size(), 2u);
    } else {
      EXPECT_THROW(Machine{root.string()}, std::runtime_error);
    }
  }
}

}  // namespace
