// Power status: the host's power supplies as Windows reports them, and the installer's
// reading of that report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/process_util.h"
#include "platform/system_info.h"
#include "platform/system_info_host.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

void Supply(const fs::path& root, const std::string& name, const std::map<std::string, std::string>& files) {
  fs::create_directories(root / name);
  for (const auto& [file, text] : files) std::ofstream(root / name / file) << text << "\n";
}

TEST(PowerSupplies, MainsAndBatteryAsWindowsReportsThem) {
  testing_support::TempDir dir;
  platform::SystemPowerStatus s;
  EXPECT_FALSE(platform::GetSystemPowerStatus(&s, dir.path() / "missing"));

  ASSERT_TRUE(platform::GetSystemPowerStatus(&s, dir.path()));  // a desktop: nothing at all
  EXPECT_EQ(s.ac_line_status, 255);
  EXPECT_EQ(s.battery_flag, 128);

  Supply(dir.path(), "AC", {{"type", "Mains"}, {"online", "0"}});
  Supply(dir.path(), "BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "57"}});
  ASSERT_TRUE(platform::GetSystemPowerStatus(&s, dir.path()));
  EXPECT_EQ(s.ac_line_status, 0);
  EXPECT_EQ(s.battery_flag, 0);
  EXPECT_EQ(s.battery_life_percent, 57);

  Supply(dir.path(), "AC", {{"online", "1"}});
  Supply(dir.path(), "BAT0", {{"status", "Charging"}, {"capacity", "garbage"}});
  ASSERT_TRUE(platform::GetSystemPowerStatus(&s, dir.path()));
  EXPECT_EQ(s.ac_line_status, 1);
  EXPECT_EQ(s.battery_flag, 8);
  EXPECT_EQ(s.battery_life_percent, 255);
}

TEST(GetPowerStatus, ReadingOfTheSystemAnswer) {
  struct Case {
    const char* what;
    platform::SystemPowerStatus s;
    bool ac_online, saver, has_battery;
    double fraction, remaining;
    int line;
  };
  const Case table[] = {
      {"desktop", {1, 128, 255, 0, 0xFFFFFFFFu, 0xFFFFFFFFu}, true, false, false, 1.0, 0, 1},
      {"on battery", {0, 0, 40, 1, 5400, 0xFFFFFFFFu}, false, true, true, 0.4, 5400, 0},
      {"on battery, time unknown", {0, 0, 40, 0, 0xFFFFFFFFu, 9000}, false, false, true, 0.4, -1, 0},
      {"charging", {1, 8, 90, 0, 0xFFFFFFFFu, 7200}, true, false, true, 0.9, 7200, 1},
      {"unknown line counts as on line", {255, 0, 100, 0, 100, 7200}, true, false, true, 1.0, 0, 255},
  };
  for (const auto& c : table) {
    PowerStatus p;
    p.power_strategy = 7;
    FillPowerStatus(&c.s, p);
    EXPECT_EQ(p.ac_online, c.ac_online) << c.what;
    EXPECT_EQ(p.battery_saver, c.saver) << c.what;
    EXPECT_EQ(p.has_battery, c.has_battery) << c.what;
    EXPECT_DOUBLE_EQ(p.battery_fraction, c.fraction) << c.what;
    EXPECT_DOUBLE_EQ(p.remaining_seconds, c.remaining) << c.what;
    EXPECT_EQ(p.ac_line_status, c.line) << c.what;
    EXPECT_EQ(p.power_strategy, 7) << c.what;  // left as the caller set it
  }
  PowerStatus failed;
  failed.ac_online = false;
  failed.ac_line_status = 3;
  FillPowerStatus(nullptr, failed);
  EXPECT_TRUE(failed.ac_online);
  EXPECT_EQ(failed.remaining_seconds, 0);
  EXPECT_EQ(failed.ac_line_status, 3);
}

}  // namespace
