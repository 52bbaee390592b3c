// The environment record: machine facts gathered once per record source, installation
// facts read at every call, and where each comes from.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/machine_probes.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "common/win_util.h"
#include "env/env_detect.h"
#include "env/graphic_info.h"
#include "platform/child_process.h"
#include "platform/machine.h"
#include "platform/memory_status.h"
#include "platform/memory_status_host.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/system_info.h"
#include "platform/system_info_host.h"
#include "platform/text.h"
#include "tests/env_record/env_record_fixture.h"
#include "tests/support/fake_cpuid.h"
#include "tests/support/no_store.h"
#include "tests/support/temp_dir.h"
#include "platform/host_path.h"

namespace fs = std::filesystem;

namespace {

using env_record_testing::EnvRecordTest;
using env_record_testing::ScopedEnv;
using env_record_testing::TracingWinSystem;

// One builder serves every step, so each Get sees the registry and LC_ALL as all earlier steps
// left them; the checks after each step show which fields are re-read per call and which stay as
// the first call gathered them.
TEST_F(EnvRecordTest, PerCallFieldsFollowTheRegistry) {
  EnvInfoBuilder builder(Sources());
  const std::wstring product = Paths().product_key;
  const std::wstring main_key = Paths().GetRegistryKey(1);
  const std::wstring engine_key = Paths().GetRegistryKey(2);
  const std::wstring image_key = Paths().GetRegistryKey(3);
  // Set before the first Get, so the once-gathered locale becomes "de-DE" and the first region
  // "DE"; the destructor puts back the process's own LC_ALL after later steps overwrite it
  // directly.
  ScopedEnv lc_all("LC_ALL", "de_DE.UTF-8");

  // Steps in order; each change stays for the later ones.
  struct Step {
    // what labels failures through SCOPED_TRACE; change runs before the builder is asked, and
    // check then sees the resulting record.
    const char* what;
    std::function<void()> change;
    std::function<void(const EnvInfo&)> check;
  } steps[] = {
      {"defaults", [] {},
       [](const EnvInfo& e) {
         // Nothing is written to the registry yet, so these are the builder's fallbacks; the
         // channel already reads 2000, which the next step shows an explicit write leaves
         // unchanged.
         EXPECT_EQ(e.media_channel, "2000");
         EXPECT_EQ(e.client_type, -1);
         EXPECT_EQ(e.oem_type, 0);
         EXPECT_EQ(e.korrin_version, "1.0.0.0");
         EXPECT_EQ(e.velmoro_version, "1.0.0.0");
         EXPECT_EQ(e.image_version, "1.0.0.0");
         EXPECT_EQ(e.main_version, "1.0.0.0");
         EXPECT_EQ(e.is_auto_pre_download, 1);
         EXPECT_EQ(e.lumo_open_time, 0u);
         EXPECT_EQ(e.login_openid, "");
         EXPECT_EQ(e.login_type, "");
         EXPECT_EQ(e.region, "DE");
       }},
      {"channel 2000", [&] { WriteRegistryQword(Hive::kLocalMachine, product, L"ChannelId", 2000); },
       [](const EnvInfo& e) { EXPECT_EQ(e.media_channel, "2000"); }},
      {"channel of all bits", [&] { WriteRegistryQword(Hive::kLocalMachine, product, L"ChannelId", 0xFFFFFFFFull); },
       [](const EnvInfo& e) { EXPECT_EQ(e.media_channel, "4294967295"); }},
      {"channel 0x80000000", [&] { WriteRegistryQword(Hive::kLocalMachine, product, L"ChannelId", 0x80000000ull); },
       [](const EnvInfo& e) { EXPECT_EQ(e.media_channel, "2147483648"); }},
      {"channel with high bits", [&] { WriteRegistryQword(Hive::kLocalMachine, product, L"ChannelId", 0x100000834ull); },
       [](const EnvInfo& e) { EXPECT_EQ(e.media_channel, "2100"); }},
      {"main package version from HKCU",
       [&] { WriteRegistryString(Hive::kCurrentUser, main_key, L"Version", L"5.1.0.3"); },
       [](const EnvInfo& e) { EXPECT_EQ(e.velmoro_version, "5.1.0.3"); }},
      {"engine version from HKLM", [&] { WriteRegistryString(Hive::kLocalMachine, engine_key, L"Version", L"4.0.1.2"); },
       [](const EnvInfo& e) { EXPECT_EQ(e.korrin_version, "4.0.1.2"); }},
      {"image: HKCU's default gives way to HKLM",
       [&] {
         WriteRegistryString(Hive::kCurrentUser, image_key, L"Version", L"1.0.0.0");
         WriteRegistryString(Hive::kLocalMachine, image_key, L"Version", L"2.2.2.2");
       },
       [](const EnvInfo& e) { EXPECT_EQ(e.image_version, "2.2.2.2"); }},
      {"product version", [&] { WriteRegistryString(Hive::kLocalMachine, product, L"Version", L"5.2.1.7"); },
       [](const EnvInfo& e) { EXPECT_EQ(e.main_version, "5.2.1.7"); }},
      {"client type from HKLM", [&] { WriteRegistryQword(Hive::kLocalMachine, product, L"ClientType", 5); },
       [](const EnvInfo& e) { EXPECT_EQ(e.client_type, 5); }},
      {"client type from HKCU first", [&] { WriteRegistryQword(Hive::kCurrentUser, product, L"ClientType", 2); },
       [](const EnvInfo& e) { EXPECT_EQ(e.client_type, 2); }},
      {"pre-download off",
       [&] { WriteRegistryQword(Hive::kCurrentUser, Paths().GetStoreSettingsKey(), L"PreDownloadSwitch", 0); },
       [](const EnvInfo& e) { EXPECT_EQ(e.is_auto_pre_download, 0); }},
      {"pre-download of all bits",
       [&] {
         // All 64 bits set must come out as -1, so the switch is kept as a signed value rather
         // than read as simply on.
         WriteRegistryQword(Hive::kCurrentUser, Paths().GetStoreSettingsKey(), L"PreDownloadSwitch", ~0ull);
       },
       [](const EnvInfo& e) { EXPECT_EQ(e.is_auto_pre_download, -1); }},
      {"store launch time",
       [&] { WriteRegistryQword(Hive::kCurrentUser, main_key, L"AppStoreLaunchTime", 1765000000123ull); },
       [](const EnvInfo& e) { EXPECT_EQ(e.lumo_open_time, 1765000000123ull); }},
      {"country cn", [] { ::setenv("LC_ALL", "zh_cn.UTF-8", 1); },
       [](const EnvInfo& e) { EXPECT_EQ(e.region, "CN"); }},
      {"no country", [] { ::setenv("LC_ALL", "C", 1); },
       [](const EnvInfo& e) { EXPECT_EQ(e.region, "DEFAULT_VALUE"); }},
  };
  // The channel steps pin ChannelId as an unsigned 32-bit number: 0x80000000 prints as 2147483648,
  // not negative, and 0x100000834 loses bit 32 to leave 0x834, which is 2100.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    const EnvInfo e = builder.Get();
    s.check(e);
    // LC_ALL moves to zh_cn and then C in the last steps, and region follows it (CN, then
    // DEFAULT_VALUE with no country), yet locale must keep the first call's value.
    EXPECT_EQ(e.locale, "de-DE") << "gathered once, at the first call";
    // The expected Hyper-V value is whatever IsHyperVPresent reports on this machine, not a fixed
    // constant.
    EXPECT_EQ(e.hyperv_state, IsHyperVPresent());
  }
}

// The first record sees 8 GiB of blocks, a 123 GiB drive D and German settings; after the machine
// changes, only is_open_market and region may differ in the second record.
TEST_F(EnvRecordTest, AStartedStoreCountsWhileMachineFactsStayAsFirstGathered) {
  // A VelmoroStore.exe still running from another test would make the first record's
  // is_open_market read 1.
  ASSERT_TRUE(testing_support::WaitUntilNoStoreRuns()) << "a store another test started is still running";
  ScopedEnv lc_all("LC_ALL", "de_DE.UTF-8");
  testing_support::TempDir blocks;
  WriteBlocks(blocks.path(), 64);  // 8 GiB
  platform::SetMemoryBlocksDirForTesting(blocks.path());
  auto& m = platform::Machine::Current();
  // C is default-built apart from 7 GiB free; max_disk_size is expected to be 123 GiB, the figure
  // given to D.
  platform::Drive c, d{L'D', "NTFS", platform::DriveKind::kFixed, false, 123ull << 30, 200ull << 30};
  c.free_bytes = 7ull << 30;
  m.SetDrives({c, d});

  EnvInfoBuilder builder(Sources());
  const EnvInfo first = builder.Get();
  EXPECT_EQ(first.is_open_market, 0);
  EXPECT_EQ(first.physical_memory, 8);
  EXPECT_EQ(first.max_disk_size, 123ull << 30);
  EXPECT_EQ(first.locale, "de-DE");
  EXPECT_EQ(first.graphics_model, "Mesa Intel(R) UHD Graphics 620 (KBL GT2)");

  // The machine changes under the record; only the per-call fields follow.
  WriteBlocks(blocks.path(), 256);
  // Memory grows to 256 blocks (32 GiB) and D disappears, yet the second record must still show 8
  // GiB and 123 GiB.
  m.SetDrives({c});
  ::setenv("LC_ALL", "fr_FR.UTF-8", 1);
  testing_support::TempDir dir;
  const fs::path store = dir.path() / "VelmoroStore.exe";
  // The child binary is copied under the store's file name, and a running copy of it is what the
  // second record must count as the store.
  fs::copy_file(VELMORO_PROCESS_CHILD, store);
  std::unique_ptr<platform::ChildProcess> child;
  {
    // CHILD_SLEEP_MS is set only while Start runs, so the child is launched with the 60000 value
    // while the test's own environment is restored at once.
    ScopedEnv sleep("CHILD_SLEEP_MS", "60000");
    child = platform::ChildProcess::Start(platform::ToWindowsPath(m, store), {}, {}, nullptr);
  }
  ASSERT_TRUE(child);
  const EnvInfo again = builder.Get();
  // Killed and reaped before the checks, so the last Get finds no store running.
  child->Kill();
  child->Wait(platform::kWaitInfinite);
  EXPECT_EQ(again.is_open_market, 1);
  EXPECT_EQ(again.region, "FR");
  // Both records go through their JSON form so that, with the two per-call fields erased, one
  // comparison covers every other field.
  nlohmann::json a = first, b = again;
  for (const char* per_call : {"is_open_market", "region"}) {
    a.erase(per_call);
    b.erase(per_call);
  }
  EXPECT_EQ(a, b) << "everything else as first gathered";
  EXPECT_EQ(builder.Get().is_open_market, 0) << "the store has ended";
}

// Each case overwrites the same cache key with its vendor and renderer and a fresh stamp, then
// builds a new detector and builder; the fixture's prober only counts, so any probe would show in
// probes_.
TEST_F(EnvRecordTest, GraphicsComeFromTheDetectorsFreshCacheWithoutAProbe) {
  struct Case {
    const wchar_t* vendor;
    const wchar_t* renderer;
    const char* vendor_class;
  } cases[] = {
      {L"Intel", L"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", "Intel"},
      {L"ATI Technologies Inc.", L"Radeon HD 5450", "AMD"},
      {L"Mesa", L"llvmpipe (LLVM 15.0.6, 256 bits)", "UNKNOWN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.renderer));
    auto detector = StampedDetector(c.vendor, c.renderer);
    EnvInfoSources s = Sources();
    s.graphics = detector.get();
    EnvInfoBuilder builder(s);
    const EnvInfo e = builder.Get();
    EXPECT_EQ(e.graphics_model, platform::WideToUtf8(c.renderer));
    // The vendor string is mapped to a class: "ATI Technologies Inc." gives AMD, and a Mesa
    // software renderer gives UNKNOWN.
    EXPECT_EQ(e.graphics_vendor, c.vendor_class);
    EXPECT_TRUE(detector->ready()) << "the refresh ran before the fields were copied";
    // probes_ is the fixture's counter, shared by all cases, so zero here means no case so far has
    // probed.
    EXPECT_EQ(probes_.load(), 0);
  }
}

TEST_F(EnvRecordTest, DeviceIdentityAndReportIds) {
  EnvInfoSources with = Sources();
  // A 69-character id from tamsil_id must pass through whole.
  with.tamsil_id = [] { return std::string(69, 'T'); };
  EXPECT_EQ(EnvInfoBuilder(with).Get().tamsil, std::string(69, 'T'));

  EnvInfoSources without = Sources();
  // With tamsil_id null the builder uses the process's own source, which here yields an empty id;
  // guid still comes from device_id.
  without.tamsil_id = nullptr;  // the process's device-identity source: no library here
  const EnvInfo e = EnvInfoBuilder(without).Get();
  EXPECT_EQ(e.tamsil, "");
  EXPECT_EQ(e.guid, "0123456789abcdef0123456789abcdef");
}

// The latch releases eight threads at once; device_id sleeps 50 ms inside the first collection, so
// the others call Get while it is still running and must wait for and share its result.
TEST_F(EnvRecordTest, EightFirstCallersShareOneCollection) {
  std::atomic<int> collections{0};
  EnvInfoSources s = Sources();
  s.device_id = [&] {
    ++collections;
    // Keeps the first collection open while the others arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::string("0123456789abcdef0123456789abcdef");
  };
  EnvInfoBuilder builder(s);
  constexpr int kCallers = 8;
  std::latch start(kCallers);
  std::vector<std::string> records(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      records[i] = nlohmann::json(builder.Get()).dump();
    });
  }
  for (auto& t : threads) t.join();
  // One call to device_id means one collection, and every caller's JSON must match the first.
  EXPECT_EQ(collections.load(), 1);
  for (const auto& r : records) EXPECT_EQ(r, records[0]);
  EXPECT_NE(records[0].find("\"guid\":\"0123456789abcdef0123456789abcdef\""), std::string::npos);
}

TEST_F(EnvRecordTest, InstalledMemoryInWholeGiB) {
  testing_support::TempDir dir;
  struct Case {
    const char* what;
    std::optional<int> blocks_of_128_mib;  // none: no blocks folder
    std::optional<std::string> meminfo;    // none: no meminfo file
    int32_t gib;
  } cases[] = {
      {"128 blocks of 128 MiB", 128, "MemTotal:       16646144 kB\n", 16},
      {"7.9 GiB of blocks round down", 63, std::nullopt, 7},
      {"no blocks: MemTotal 17,045,651,456 B rounds up", std::nullopt, "MemTotal:       16646144 kB\n", 16},
      {"no block online: the total", 0, "MemTotal:       16646144 kB\n", 16},
      {"exactly 1 GiB", std::nullopt, "MemTotal: 1048576 kB\n", 1},
      {"1 KiB over 1 GiB", std::nullopt, "MemTotal: 1048577 kB\n", 2},
      {"malformed total", std::nullopt, "MemTotal: lots\n", 0},
      {"neither", std::nullopt, std::nullopt, 0},
  };
  // Online blocks are counted and rounded down: 128 × 128 MiB gives 16, and 63 blocks are 7.875
  // GiB and give 7. With no blocks folder or none online, MemTotal is rounded up: 16646144 kB is
  // 15.875 GiB and gives 16, and 1048577 kB gives 2. A non-numeric total, or no source at all,
  // gives 0.
  for (const auto& c : cases) {
    const fs::path blocks = dir.path() / "blocks";
    const fs::path meminfo = dir.path() / "meminfo";
    fs::remove_all(blocks);
    fs::remove(meminfo);
    if (c.blocks_of_128_mib) WriteBlocks(blocks, *c.blocks_of_128_mib);
    // MemTotal sits between other meminfo lines, so the parser must pick it out by name.
    if (c.meminfo) std::ofstream(meminfo) << "MemFree: 1 kB\n" << *c.meminfo << "MemAvailable: 2 kB\n";
    // Both overrides are set in every case, even when the folder or file was just removed, so an
    // absent path stands for a missing source.
    platform::SetMemoryBlocksDirForTesting(blocks);
    platform::SetMemInfoFileForTesting(meminfo);
    EXPECT_EQ(InstalledMemoryGiB(), c.gib) << c.what;
  }
  // The record carries it.
  WriteBlocks(dir.path() / "blocks", 128);
  // The overrides still point at dir's blocks folder, now holding 128 blocks, so the record reads
  // 16 GiB.
  EXPECT_EQ(EnvInfoBuilder(Sources()).Get().physical_memory, 16);
}

TEST_F(EnvRecordTest, InstallTimeIsTheFoldersCreationInExactSecondsAndNothingIsCreated) {
  EnvInfoBuilder builder(Sources());
  const fs::path folder = platform::ToHostPathForWrite(platform::Machine::Current(), Paths().program_files_dir);
  ASSERT_FALSE(folder.empty());
  // The product's program-files folder does not exist yet, so the install time is 0, and Get must
  // not create the folder.
  EXPECT_EQ(builder.Get().lumo_install_time, 0u);
  EXPECT_FALSE(fs::exists(folder)) << "asking made no install folder";

  // The folder named in the registry counts, and no zone's daylight saving moves it.
  WriteRegistryString(Hive::kLocalMachine, Paths().product_key, L"InstallPath", L"C:\\Games\\Velmoro");
  // The folder named in the registry does not exist yet either, so the time stays 0 and not even
  // its parent C:\Games is made.
  EXPECT_EQ(builder.Get().lumo_install_time, 0u);
  EXPECT_FALSE(fs::exists(platform::ToHostPath(platform::Machine::Current(), L"C:\\Games")));
  const fs::path chosen = platform::ToHostPathForWrite(platform::Machine::Current(), L"C:\\Games\\Velmoro");
  // The install time is checked as raw epoch seconds under three zones, two with daylight saving;
  // a local-time conversion would shift it by hours and fail the bounds.
  for (const char* zone : {"Europe/Berlin", "Australia/Sydney", "UTC"}) {
    SCOPED_TRACE(zone);
    // tzset re-reads TZ so the C library uses this zone for the iteration; the tzset after the
    // loop picks up the restored TZ.
    ScopedEnv tz("TZ", zone);
    ::tzset();
    // Removing C:\Games each time makes create_directories build a new Velmoro folder, so its
    // creation time falls between this iteration's clock readings.
    fs::remove_all(chosen.parent_path());
    // A file system stamps with the coarse clock or, where it keeps fine-grained
    // times, with the fine one: the coarse clock before and the fine clock after
    // bound either.
    timespec before{}, after{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &before);
    fs::create_directories(chosen);
    ::clock_gettime(CLOCK_REALTIME, &after);
    const uint64_t t = builder.Get().lumo_install_time;
    EXPECT_GE(t, static_cast<uint64_t>(before.tv_sec));
    EXPECT_LE(t, static_cast<uint64_t>(after.tv_sec));
  }
  ::tzset();
}

// The driver, a KVM node and a VT-capable Intel CPU are in place for every case, so the driver
// probe answers 1 whenever it runs.
TEST_F(EnvRecordTest, VtStateBySystemAndProcessor) {
  InstallDriver("velmoro-driver InfoDriver\n");
  testing_support::TempDir dir;
  platform::Machine::Current().SetKvmDevice(dir.path() / "kvm");
  std::ofstream(dir.path() / "kvm") << "";
  auto intel = testing_support::FakeCpuid::Intel(true);
  platform::SetHostCpuidForTesting(&intel);
  TracingWinSystem tracing;
  // Every privilege and service request goes to tracing, so a case that never probes must leave it
  // empty.
  SetWinSystem(&tracing);

  struct Case {
    const char* what;
    bool windows7;
    std::function<int()> enable_state;  // null: GetVtEnableState
    int support;
    int32_t vt_state;
    bool probes;
  } cases[] = {
      {"Windows 10: the system's answer", false, [] { return 1; }, 1, 1, false},
      {"Windows 10: unknown vendor", false, [] { return -1; }, 1, -1, false},
      {"Windows 10, the default source", false, nullptr, 1, GetVtEnableState(), false},
      {"Windows 7 without VT", true, [] { return 1; }, 0, 0, false},
      {"Windows 7, neither Intel nor AMD", true, [] { return 1; }, -1, 0, false},
      {"Windows 7 with VT: the driver", true, [] { return 0; }, 1, 1, true},
  };
  // On Windows 10 the record takes vt_enable_state's answer as it is, even -1, and never probes;
  // the default-source case expects GetVtEnableState's value from when the array was built. On
  // Windows 7 it uses cpu_vt_support: 0 for no VT or an unknown vendor, and a driver probe only
  // when support is 1, whatever vt_enable_state says.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The version is written to the posed registry, and the assert confirms IsWindows7 reads it.
    PoseWindowsVersion(c.windows7 ? 6 : 10, c.windows7 ? 1 : 0, c.windows7 ? L"7601" : L"19045");
    ASSERT_EQ(IsWindows7(), c.windows7);
    // A new probe for each case, since a VtDriverProbe keeps its first answer.
    VtDriverProbe probe;
    int probes = 0;
    EnvInfoSources s = Sources();
    s.vt_enable_state = c.enable_state;
    s.cpu_vt_support = [&c] { return c.support; };
    s.vt_driver_state = [&] {
      ++probes;
      return probe.GetState();
    };
    tracing.Clear();
    EXPECT_EQ(EnvInfoBuilder(s).Get().vt_state, c.vt_state);
    EXPECT_EQ(probes, c.probes ? 1 : 0);
    EXPECT_EQ(tracing.Events().empty(), !c.probes) << "the driver's service is touched only by a probe";
    EXPECT_FALSE(platform::services::ServiceExists(L"GET_VT"));
  }
}

}  // namespace
