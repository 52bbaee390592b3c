// The environment record: its JSON form and what GetEnvInfo fills from the machine.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/machine_probes.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "env/env_detect.h"
#include "platform/child_process.h"
#include "platform/machine.h"
#include "src/impl/env_info.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

TEST(EnvInfo, DefaultRecordWritesAll28KeysSortedWithTheirSigns) {
  const nlohmann::json j = EnvInfo{};
  EXPECT_EQ(j.dump(),
            R"({"architecture":"","client_type":-1,"cpu_core_number":0,"cpu_model":"","cpu_vendor":"",)"
            R"("graphics_model":"","graphics_vendor":"","guid":"","hyperv_state":-2,"image_version":"",)"
            R"("is_auto_pre_download":0,"is_open_market":0,"korrin_version":"","locale":"","login_openid":"",)"
            R"("login_type":"","lumo_install_time":0,"lumo_open_time":0,"main_version":"","max_disk_size":0,)"
            R"("media_channel":"","oem_type":0,"physical_memory":0,"region":"","system_version":"",)"
            R"("tamsil":"","velmoro_version":"","vt_state":-2})");
  for (const auto& [key, value] : j.items()) {
    if (!value.is_number()) continue;
    const bool wide = key == "max_disk_size" || key == "lumo_install_time" || key == "lumo_open_time";
    EXPECT_EQ(value.is_number_unsigned(), wide) << key;
  }
  EnvInfo big;
  big.max_disk_size = 0xFFFFFFFFFFFFFFFFull;
  big.lumo_open_time = 1ull << 40;
  const nlohmann::json b = big;
  EXPECT_EQ(b["max_disk_size"].get<uint64_t>(), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_NE(b.dump().find("\"max_disk_size\":18446744073709551615"), std::string::npos);
}

TEST(EnvInfo, TextThatIsNotUtf8FailsTheDump) {
  EnvInfo e;
  e.cpu_model = std::string("\xff\xfe", 2);
  const nlohmann::json j = e;
  EXPECT_THROW((void)j.dump(), nlohmann::json::type_error);
}

TEST(GetEnvInfo, MachineFactsAndTheRunningStore) {
  ::setenv("LANG", "de_DE.UTF-8", 1);
  testing_support::IsolatedMachine isolated;
  auto& m = platform::Machine::Current();
  platform::Drive c, d{L'D', "NTFS", platform::DriveKind::kFixed, false, 123ull << 30, 200ull << 30};
  c.free_bytes = 7ull << 30;
  m.SetDrives({c, d});
  EnvInfo e = GetEnvInfo();
  EXPECT_GT(e.cpu_core_number, 0);
  EXPECT_GT(e.physical_memory, 0);
  EXPECT_EQ(e.architecture, GetCpuArchitecture());
  EXPECT_NE(e.cpu_vendor, "");
  EXPECT_EQ(e.guid.size(), 32u);
  EXPECT_EQ(e.locale, "de-DE");
  EXPECT_EQ(e.region, "DE");
  EXPECT_EQ(e.system_version, "10.0.19045");
  EXPECT_EQ(e.max_disk_size, 123ull << 30);
  EXPECT_EQ(e.hyperv_state, IsHyperVPresent());
  EXPECT_EQ(e.vt_state, GetVtEnableState());
  EXPECT_EQ(e.oem_type, 0);
  EXPECT_EQ(e.is_open_market, 0);

  // A running store makes is_open_market 1 at the next call; machine facts stay as first read.
  testing_support::TempDir dir;
  const fs::path store = dir.path() / "VelmoroStore.exe";
  fs::copy_file(VELMORO_PROCESS_CHILD, store);
  ::setenv("CHILD_SLEEP_MS", "60000", 1);
  ::setenv("LANG", "fr_FR.UTF-8", 1);
  auto child = platform::ChildProcess::Start(platform::Machine::Current().ToWindowsPath(store), {}, {}, nullptr);
  ::unsetenv("CHILD_SLEEP_MS");
  ASSERT_TRUE(child);
  EnvInfo again;
  again = GetEnvInfo();
  EXPECT_EQ(again.is_open_market, 1);
  EXPECT_EQ(again.locale, "de-DE");
  EXPECT_EQ(again.region, "FR");  // the region is read at every call
  child->Kill();
  child->Wait(platform::kWaitInfinite);
}

TEST(GetEnvInfo, InstallationFactsAreReadAtEveryCall) {
  testing_support::IsolatedMachine isolated;
  auto& paths = ProductPaths::GetInstance();
  paths.Init(L"Velmoro");
  EnvInfo e = GetEnvInfo();
  EXPECT_EQ(e.client_type, -1);
  EXPECT_EQ(e.main_version, "1.0.0.0");
  EXPECT_EQ(e.korrin_version, "1.0.0.0");
  EXPECT_EQ(e.media_channel, "2000");
  EXPECT_EQ(e.is_auto_pre_download, 1);
  EXPECT_EQ(e.lumo_open_time, 0u);
  EXPECT_EQ(e.lumo_install_time, 0u);  // no install folder yet, and asking makes none
  EXPECT_EQ(e.tamsil, "");             // no device-identity library beside the test
  EXPECT_EQ(e.login_openid, "");

  WriteRegistryQword(Hive::kLocalMachine, paths.product_key, L"ChannelId", 0x100000834ull);  // low 32 bits: 2100
  WriteRegistryString(Hive::kLocalMachine, paths.product_key, L"Version", L"5.2.1.7");
  WriteRegistryQword(Hive::kCurrentUser, paths.product_key, L"ClientType", 2);
  WriteRegistryQword(Hive::kCurrentUser, paths.GetStoreSettingsKey(), L"PreDownloadSwitch", 0);
  WriteRegistryQword(Hive::kCurrentUser, paths.GetRegistryKey(1), L"AppStoreLaunchTime", 1765000000);
  e = GetEnvInfo();
  EXPECT_EQ(e.media_channel, "2100");
  EXPECT_EQ(e.main_version, "5.2.1.7");
  EXPECT_EQ(e.client_type, 2);
  EXPECT_EQ(e.is_auto_pre_download, 0);
  EXPECT_EQ(e.lumo_open_time, 1765000000u);
}

}  // namespace
