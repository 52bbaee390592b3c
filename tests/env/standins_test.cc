// The machine facts added for environment detection: the machine description's
// antivirus names and screen, available memory, the BIOS maker.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/machine.h"
#include "platform/memory_status.h"
#include "platform/memory_status_host.h"
#include "platform/registry.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(MachineDescriptionTest, AntivirusAndDisplayAreKept) {
  testing_support::TempDir dir;
  {
    // The description is saved under `dir` and read again by the second Machine after this scope
    // ends.
    platform::Machine machine(dir.path());
    EXPECT_TRUE(machine.antivirus_names().empty());
    EXPECT_FALSE(machine.display().has_value());
    machine.SetAntivirusNames({L"360安全卫士", L"Windows Defender"});
    machine.SetDisplay(platform::DisplayDescription{2560, 1440, 120, 344, 194});
    // Another field's save keeps both.
    machine.SetDrives({platform::Drive{}});
  }
  platform::Machine again(dir.path());
  EXPECT_EQ(again.antivirus_names(), (std::vector<std::wstring>{L"360安全卫士", L"Windows Defender"}));
  ASSERT_TRUE(again.display().has_value());
  EXPECT_EQ(again.display()->dpi, 120u);
  EXPECT_EQ(again.display()->width_mm, 344u);
  EXPECT_EQ(again.display()->height_px, 1440u);
}

TEST(MachineDescriptionTest, HandWrittenFieldsOfTheWrongShapeAreLeftOut) {
  testing_support::TempDir dir;
  fs::create_directories(dir.path());
  std::ofstream(dir.path() / "machine.json")
      << R"({"drives":[{"letter":"C"}],"antivirus":["A",7,null,"B"],"display":{"dpi":-5,"width_mm":"x","height_mm":194}})";
  platform::Machine machine(dir.path());
  // Non-string entries are dropped, and the order of the others is kept.
  EXPECT_EQ(machine.antivirus_names(), (std::vector<std::wstring>{L"A", L"B"}));
  ASSERT_TRUE(machine.display().has_value());
  // The negative dpi falls back to 96 and the string width to 0, while the valid height is kept.
  EXPECT_EQ(machine.display()->dpi, 96u);
  EXPECT_EQ(machine.display()->width_mm, 0u);
  EXPECT_EQ(machine.display()->height_mm, 194u);
}

TEST(MachineDescriptionTest, NewRootHasTheBiosMaker) {
  testing_support::TempDir dir;
  platform::Machine machine(dir.path());
  platform::reg::Value value;
  ASSERT_EQ(machine.registry().QueryValue(platform::reg::Hive::kLocalMachine, L"HARDWARE\\DESCRIPTION\\System\\BIOS",
                                          L"SystemManufacturer", &value),
            platform::reg::kSuccess);
  EXPECT_EQ(value.type, platform::reg::kRegSz);
  // More than two bytes, so the seeded string is not empty.
  EXPECT_GT(value.data.size(), 2u);
}

TEST(MemoryStatusTest, MemAvailable) {
  testing_support::TempDir dir;
  // The MemAvailable figure in kB times 1024 gives bytes, and 0 kB is a real 0. A missing line, a
  // missing number, another unit, an overflowing number or an empty file give nullopt.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"MemTotal:       16384000 kB\nMemFree:         1000 kB\nMemAvailable:    8192000 kB\n", 8192000ull * 1024},
      {"MemAvailable: 0 kB\n", 0},
      {"MemTotal: 1 kB\n", std::nullopt},
      {"MemAvailable:    kB\n", std::nullopt},
      {"MemAvailable: 12 MB\n", std::nullopt},
      {"MemAvailable: 99999999999999999999 kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    const fs::path file = dir.path() / "meminfo";
    std::ofstream(file, std::ios::trunc) << text;
    EXPECT_EQ(platform::AvailablePhysicalMemory(file), want) << text;
  }
  EXPECT_FALSE(platform::AvailablePhysicalMemory(dir.path() / "missing").has_value());
  // With no path, the host's own memory file is read, and the test expects a figure from it.
  EXPECT_TRUE(platform::AvailablePhysicalMemory().has_value());
}

}  // namespace
