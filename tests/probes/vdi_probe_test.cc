// The image-disc-type probe: its registry answer and the cache of later reads.
#include <gtest/gtest.h>

#include <map>

#include "common/machine_probes.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "platform/machine.h"
#include "tests/support/isolated_machine.h"

namespace {

// Two disks: C: spins, D: is solid-state; E: answers nothing about its bus.
class TwoDisks : public DriveSource {
 public:
  uint32_t LogicalDrives() const override { return (1u << 2) | (1u << 3) | (1u << 4); }
  uint32_t DriveType(wchar_t) const override { return 3; }
  std::optional<std::wstring> FileSystem(wchar_t) const override { return L"NTFS"; }
  std::optional<uint64_t> FreeBytesAvailable(wchar_t) const override { return 10ull << 30; }
  std::optional<uint32_t> DeviceNumber(wchar_t l) const override { return l == L'C' ? 0 : 1; }
  std::optional<uint32_t> BusType(wchar_t l) const override {
    if (l == L'E') return std::nullopt;
    return l == L'C' ? 11 : 17;
  }
  bool OpenDisk(uint32_t) const override { return true; }
  std::optional<bool> TrimEnabled(uint32_t d) const override { return d == 1; }
  std::optional<bool> SeekPenalty(uint32_t d) const override { return d == 0; }
  std::optional<uint16_t> RotationRate(uint32_t) const override { return std::nullopt; }
  bool RootWritable(wchar_t) const override { return true; }
};

uint64_t Stored() {
  return ReadRegistryQword(Hive::kLocalMachine, ProductPaths::GetInstance().GetRegistryKey(0), L"VDIImageDiscType", 99);
}

TEST(VdiProbe, FirstReadStartsTheProbeThenTheAnswerIsCached) {
  testing_support::IsolatedMachine isolated;
  auto& paths = ProductPaths::GetInstance();
  paths.Init(L"Velmoro");
  const std::wstring key = paths.GetRegistryKey(0);
  // This machine's only drive, C:, is solid-state, and the image lives there.
  const int first = GetVdiImageDiscType();
  EXPECT_TRUE(first == 0 || first == 1);
  // The probe runs on a thread the machine owns: joined, it has stored its answer.
  isolated.machine().workers()->JoinAll();
  ASSERT_TRUE(RegistryQwordExists(key, L"VDIImageDiscType"));
  EXPECT_EQ(GetVdiImageDiscType(), 1);
  WriteRegistryQword(Hive::kLocalMachine, key, L"VDIImageDiscType", 0);
  EXPECT_EQ(GetVdiImageDiscType(), 1);  // cached

  // Then the probe's answers on a scripted pair of disks.
  struct Case {
    const wchar_t* install_path;
    uint64_t disc_type;
    uint32_t bus;
  };
  const Case table[] = {{L"D:\\Velmoro", 1, 17}, {L"c:\\Velmoro", 0, 11}, {L"E:\\Velmoro", 1, 0}};
  TwoDisks drives;
  for (const auto& c : table) {
    WriteRegistryString(Hive::kLocalMachine, paths.product_key, L"InstallPath", c.install_path);
    DetectVdiImageDiscType(drives);
    EXPECT_EQ(Stored(), c.disc_type);
    DetectVdiDiskBusType(drives);
    EXPECT_EQ(VdiDiskBusType(), c.bus);
  }
}

}  // namespace
