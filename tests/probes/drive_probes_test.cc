// Drive choice and solid-state detection, through a scripted drive source and through a
// real machine root's drive table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/machine_probes.h"
#include "platform/machine.h"
#include "platform/volume.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/temp_dir.h"
#include "platform/host_path.h"

namespace {

constexpr uint64_t kGiB = 1ull << 30;

struct FakeDrive {
  uint32_t type = 3;
  std::optional<std::wstring> fs = L"NTFS";
  std::optional<uint64_t> free = 100 * kGiB;
  std::optional<uint32_t> device = 0;
  std::optional<uint32_t> bus = 11;
  bool writable = true;
};

struct FakeDisk {
  bool opens = true;
  std::optional<bool> trim, penalty;
  std::optional<uint16_t> rpm;
};

class FakeDrives : public DriveSource {
 public:
  std::map<wchar_t, FakeDrive> drives;
  std::map<uint32_t, FakeDisk> disks;

  uint32_t LogicalDrives() const override {
    uint32_t m = 0;
    for (const auto& [l, d] : drives) m |= 1u << (l - L'A');
    return m;
  }
  uint32_t DriveType(wchar_t l) const override { return drives.count(l) ? drives.at(l).type : 1; }
  std::optional<std::wstring> FileSystem(wchar_t l) const override { return drives.at(l).fs; }
  std::optional<uint64_t> FreeBytesAvailable(wchar_t l) const override { return drives.at(l).free; }
  std::optional<uint32_t> DeviceNumber(wchar_t l) const override { return drives.at(l).device; }
  std::optional<uint32_t> BusType(wchar_t l) const override { return drives.at(l).bus; }
  bool OpenDisk(uint32_t d) const override { return disks.count(d) ? disks.at(d).opens : true; }
  std::optional<bool> TrimEnabled(uint32_t d) const override { return disks.count(d) ? disks.at(d).trim : std::nullopt; }
  std::optional<bool> SeekPenalty(uint32_t d) const override {
    return disks.count(d) ? disks.at(d).penalty : std::nullopt;
  }
  std::optional<uint16_t> RotationRate(uint32_t d) const override {
    return disks.count(d) ? disks.at(d).rpm : std::nullopt;
  }
  bool RootWritable(wchar_t l) const override { return drives.at(l).writable; }
};

TEST(FindDriveWithMostFreeSpace, QualifyingDrivesOnly) {
  struct Case {
    const char* what;
    std::map<wchar_t, FakeDrive> drives;
    uint64_t free;
    wchar_t letter;
  };
  FakeDrive big;
  big.free = 500 * kGiB;
  FakeDrive usb = big, fat = big, removable = big, readonly = big, unknown_space = big, refs = big, a_drive = big;
  usb.bus = 7;
  fat.fs = L"FAT32";
  removable.type = 2;
  readonly.writable = false;
  unknown_space.free = std::nullopt;
  refs.fs = L"refs";
  const std::vector<Case> table = {
      {"none", {}, 0, L'C'},
      {"only C", {{L'C', FakeDrive{}}}, 100 * kGiB, L'C'},
      {"bigger D", {{L'C', FakeDrive{}}, {L'D', big}}, 500 * kGiB, L'D'},
      {"tie goes to the later letter", {{L'C', big}, {L'E', big}}, 500 * kGiB, L'E'},
      {"usb, FAT, removable, read-only and unknown space left out",
       {{L'C', FakeDrive{}}, {L'D', usb}, {L'E', fat}, {L'F', removable}, {L'G', readonly}, {L'H', unknown_space}},
       100 * kGiB,
       L'C'},
      {"ReFS in any case counts", {{L'C', FakeDrive{}}, {L'R', refs}}, 500 * kGiB, L'R'},
      {"A and B are never looked at", {{L'A', a_drive}}, 0, L'C'},
  };
  for (const auto& c : table) {
    FakeDrives src;
    src.drives = c.drives;
    const auto r = FindDriveWithMostFreeSpace(src);
    EXPECT_EQ(r.free_bytes, c.free) << c.what;
    EXPECT_EQ(r.letter, c.letter) << c.what;
  }
}

TEST(DiskMap, SolidStateDetectionAndBestVolume) {
  struct Case {
    const char* what;
    std::map<wchar_t, FakeDrive> drives;
    std::map<uint32_t, FakeDisk> disks;
    bool filter;
    std::optional<wchar_t> best;
    std::vector<wchar_t> ssd_letters;
  };
  auto on = [](uint32_t device, uint64_t gib, uint32_t bus = 11, std::wstring fs = L"NTFS") {
    FakeDrive d;
    d.device = device;
    d.free = gib * kGiB;
    d.bus = bus;
    d.fs = fs;
    return d;
  };
  FakeDisk silent;  // answers no query
  FakeDisk spinning_trim{true, true, std::nullopt, 7200};
  FakeDisk trim_off{true, false, std::nullopt, std::nullopt};
  FakeDisk penalty{true, true, true, std::nullopt};
  FakeDisk nonrotating{true, true, false, 1};
  FakeDisk closed{false, true, false, 1};
  FakeDrive unopenable = on(0, 900);
  unopenable.device = std::nullopt;
  const std::vector<Case> table = {
      {"disks that answer nothing are solid-state", {{L'C', on(0, 50)}, {L'D', on(1, 80)}}, {{0, silent}, {1, silent}},
       true, L'D', {L'C', L'D'}},
      {"7200 rpm is not solid-state even with trim", {{L'C', on(0, 50)}, {L'D', on(1, 80)}},
       {{0, nonrotating}, {1, spinning_trim}}, true, L'C', {L'C'}},
      {"trim off or a seek penalty", {{L'C', on(0, 50)}, {L'D', on(1, 80)}}, {{0, trim_off}, {1, penalty}}, true,
       std::nullopt, {}},
      {"a disk that cannot be opened is skipped", {{L'C', on(0, 50)}, {L'D', on(1, 80)}}, {{1, closed}}, true, L'C',
       {L'C'}},
      {"two volumes on one disk: the roomier one", {{L'C', on(0, 50)}, {L'E', on(0, 70)}}, {}, true, L'E',
       {L'C', L'E'}},
      {"less than 1 GiB free is never taken", {{L'C', on(0, 0)}}, {}, true, std::nullopt, {L'C'}},
      {"the filter drops USB and FAT, not the letters", {{L'C', on(0, 20)}, {L'U', on(1, 900, 7)}, {L'F', on(2, 800, 11, L"FAT32")}},
       {}, true, L'C', {L'C', L'U', L'F'}},
      {"without the filter USB counts", {{L'C', on(0, 20)}, {L'U', on(1, 900, 7)}}, {}, false, L'U', {L'C', L'U'}},
      {"equal GiB: the first disk", {{L'C', on(0, 60)}, {L'D', on(1, 60)}}, {}, true, L'C', {L'C', L'D'}},
      {"a volume that cannot be asked is not mapped", {{L'C', on(0, 10)}, {L'X', unopenable}}, {}, true, L'C', {L'C'}},
  };
  for (const auto& c : table) {
    FakeDrives src;
    src.drives = c.drives;
    src.disks = c.disks;
    DiskMap map(src);
    const auto best = map.FindBestSsdVolume(c.filter);
    EXPECT_EQ(best ? std::optional<wchar_t>(best->letter) : std::nullopt, c.best) << c.what;
    EXPECT_EQ(map.ssd_letters, c.ssd_letters) << c.what;
  }
}

TEST(DriveProbes, FileSystemAndUsbQueries) {
  FakeDrives src;
  FakeDrive usb;
  usb.bus = 7;
  FakeDrive fat;
  fat.fs = L"FAT32";
  FakeDrive gone;
  gone.fs = std::nullopt;
  gone.bus = std::nullopt;
  src.drives = {{L'C', FakeDrive{}}, {L'D', usb}, {L'E', fat}, {L'F', gone}};
  EXPECT_FALSE(IsUsbDrive(L'C', src));
  EXPECT_TRUE(IsUsbDrive(L'D', src));
  EXPECT_FALSE(IsUsbDrive(L'F', src));
  EXPECT_TRUE(IsNtfsOrRefsVolume(L'C', src));
  EXPECT_FALSE(IsNtfsOrRefsVolume(L'c', src));
  EXPECT_FALSE(IsNtfsOrRefsVolume(L'E', src));
  EXPECT_FALSE(IsNtfsOrRefsVolume(L'F', src));
  EXPECT_EQ(GetVolumeFileSystem(L'E', src), std::optional<std::wstring>(L"FAT32"));
  EXPECT_EQ(GetVolumeFileSystem(L'F', src), std::nullopt);
}

// The machine's own drive table: statvfs for free space unless overridden, its kinds and
// file systems, and a writable-test that never harms an existing file.
TEST(MachineDrives, DriveTableFeedsTheProbes) {
  testing_support::IsolatedMachine isolated;
  auto& m = platform::Machine::Current();
  platform::Drive c;  // C: keeps the real free space of its folder
  platform::Drive d{L'D', "NTFS", platform::DriveKind::kFixed, false, 900 * kGiB, 1000 * kGiB};
  platform::Drive e{L'E', "NTFS", platform::DriveKind::kUsb, true, 5000 * kGiB, 6000 * kGiB};
  platform::Drive f{L'F', "exFAT", platform::DriveKind::kRemovable, true, 7000 * kGiB, 8000 * kGiB};
  m.SetDrives({c, d, e, f});

  EXPECT_EQ(platform::GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5));
  const auto space = platform::GetDiskFreeSpace(L'C');
  ASSERT_TRUE(space);
  EXPECT_GT(space->total_bytes, 0u);
  const auto best = FindDriveWithMostFreeSpace();
  EXPECT_EQ(best.letter, L'D');
  EXPECT_EQ(best.free_bytes, 900 * kGiB);
  EXPECT_TRUE(IsUsbDrive(L'E'));
  EXPECT_FALSE(IsUsbDrive(L'D'));

  DiskMap map;
  EXPECT_EQ(map.device_letters.size(), 3u);  // F: is removable
  const auto ssd = map.FindBestSsdVolume(true);
  ASSERT_TRUE(ssd);
  EXPECT_EQ(ssd->letter, L'C');  // E: is on USB, D: spins
  EXPECT_EQ(map.ssd_letters, (std::vector<wchar_t>{L'C', L'E'}));

  // A file that happens to carry the old fixed test name survives the probe.
  const auto keep = platform::ToHostPath(m, L"C:\\velmoro_temp.txt");
  std::ofstream(keep) << "mine";
  EXPECT_TRUE(IsDriveWritable(L'C'));
  EXPECT_EQ(testing_support::ReadFile(keep), "mine");
  std::filesystem::remove(keep);
  size_t left = 0;
  for (const auto& entry : std::filesystem::directory_iterator(platform::DriveFolder(m, L'C')))
    left += entry.path().filename().string().starts_with("velmoro_temp");
  EXPECT_EQ(left, 0u);
  EXPECT_FALSE(IsDriveWritable(L'Q'));  // no such drive
}

}  // namespace
