// The environment record: its JSON form and what GetEnvInfo fills from the machine.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cpuid.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>

#include "common/machine_probes.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "env/env_detect.h"
#include "platform/child_process.h"
#include "platform/machine.h"
#include "env/env_info.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/no_store.h"
#include "tests/support/temp_dir.h"
#include "platform/host_path.h"

namespace fs = std::filesystem;

namespace {

// nlohmann::json's default object is a std::map, so the 28 names come out in sorted order.
// Defaults of -1 and -2 show that client_type, hyperv_state and vt_state are signed. The loop then
// checks how each number was stored: only max_disk_size, lumo_install_time and lumo_open_time may
// be unsigned. The remaining numeric fields must be stored as signed even when their value is 0.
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
  // With all 64 bits set, any trip through a signed or 32-bit type would change the value. The
  // dump must spell out 2^64 - 1, which is 18446744073709551615, in full.
  EnvInfo big;
  big.max_disk_size = 0xFFFFFFFFFFFFFFFFull;
  big.lumo_open_time = 1ull << 40;
  const nlohmann::json b = big;
  EXPECT_EQ(b["max_disk_size"].get<uint64_t>(), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_NE(b.dump().find("\"max_disk_size\":18446744073709551615"), std::string::npos);
}

// nlohmann::json keeps the bytes of a std::string as they are and checks UTF-8 only when dumping.
// 0xFF cannot begin a UTF-8 sequence, so dump() with its default strict handling throws
// type_error.
TEST(EnvInfo, TextThatIsNotUtf8FailsTheDump) {
  EnvInfo e;
  e.cpu_model = std::string("\xff\xfe", 2);
  const nlohmann::json j = e;
  EXPECT_THROW((void)j.dump(), nlohmann::json::type_error);
}

// The processor's VT facts worked out here from CPUID and the kernel's flags, not through
// the probes under test.
struct HostVt {
  // Set to 1 or 0 from the vendor's CPUID virtualisation bit and left at -1 for any other vendor.
  int support = -1;       // -1: neither Intel nor AMD
  bool firmware = false;  // the kernel lists vmx or svm only when firmware left it on
  // Set when CPUID reports a hypervisor whose signature is "Microsoft Hv". The VT test skips in
  // that case.
  bool microsoft_hv = false;
};

// Leaf 0 returns the 12-byte vendor string in EBX, EDX, ECX order, which is why b, d and c are
// copied in that order. The 13th byte stays zero so the buffer can be read as a C string.
HostVt ReadHostVt() {
  HostVt vt;
  unsigned a = 0, b = 0, c = 0, d = 0;
  __get_cpuid(0, &a, &b, &c, &d);
  char vendor[13] = {};
  std::memcpy(vendor, &b, 4);
  std::memcpy(vendor + 4, &d, 4);
  std::memcpy(vendor + 8, &c, 4);
  if (std::string(vendor) == "GenuineIntel") {
    // On Intel, leaf 1 ECX bit 5 is the VMX flag.
    __get_cpuid(1, &a, &b, &c, &d);
    vt.support = (c >> 5) & 1;
  } else if (std::string(vendor) == "AuthenticAMD") {
    // On AMD, extended leaf 0x80000001 ECX bit 2 is the SVM flag.
    __get_cpuid(0x80000001u, &a, &b, &c, &d);
    vt.support = (c >> 2) & 1;
  }
  // Leaf 1 ECX bit 31 is the hypervisor-present bit, and leaf 0x40000000 is read only when it is
  // set. __get_cpuid checks a leaf against the basic maximum, which 0x40000000 exceeds, so __cpuid
  // is called directly instead.
  __get_cpuid(1, &a, &b, &c, &d);
  if ((c >> 31) & 1) {
    __cpuid(0x40000000u, a, b, c, d);
    char hv[13] = {};
    // The hypervisor signature comes in EBX, ECX, EDX order, which differs from the vendor
    // string's order above.
    std::memcpy(hv, &b, 4);
    std::memcpy(hv + 4, &c, 4);
    std::memcpy(hv + 8, &d, 4);
    vt.microsoft_hv = std::string(hv) == "Microsoft Hv";
  }
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    // rfind with position 0 is a starts-with test. The break after the first matching line means
    // only that one "flags" line is scanned.
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line);
    for (std::string w; words >> w;) vt.firmware = vt.firmware || w == "vmx" || w == "svm";
    break;
  }
  return vt;
}

// Writes the three CurrentVersion values into HKLM of whichever machine is passed in. A failing
// ASSERT here leaves only this helper, not the calling test.
void SetWindowsVersion(platform::Machine& m, uint32_t major, uint32_t minor, const wchar_t* build) {
  auto& r = m.registry();
  const wchar_t* key = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  ASSERT_EQ(r.CreateKey(Hive::kLocalMachine, key), platform::reg::kSuccess);
  r.SetValue(Hive::kLocalMachine, key, L"CurrentMajorVersionNumber", platform::reg::kRegDword,
             platform::reg::DwordData(major));
  r.SetValue(Hive::kLocalMachine, key, L"CurrentMinorVersionNumber", platform::reg::kRegDword,
             platform::reg::DwordData(minor));
  r.SetValue(Hive::kLocalMachine, key, L"CurrentBuildNumber", platform::reg::kRegSz, platform::reg::SzData(build));
}

TEST(GetEnvInfo, VtStateFollowsTheProcessorAndTheWindowsVersion) {
  const HostVt vt = ReadHostVt();
  if (vt.microsoft_hv) GTEST_SKIP() << "under Hyper-V the state comes from the hypervisor";
  struct Case {
    const char* name;
    uint32_t major, minor;
    const wchar_t* build;
    int expected;
  };
  // The expected values work like this. Windows 10 and 8.1 give -1 for an unknown vendor, 1 when
  // the CPU bit is set and the kernel lists vmx or svm, and 0 otherwise. For example, an Intel CPU
  // with vmx listed expects 1 there, but -1 on Windows 7.
  const int capable_and_on = vt.support == 1 && vt.firmware ? 1 : 0;
  const Case cases[] = {
      {"Windows 10", 10, 0, L"19045", vt.support == -1 ? -1 : capable_and_on},
      // Windows 7 cannot read the firmware state: capable reads as unknown.
      {"Windows 7", 6, 1, L"7601", vt.support == 1 ? -1 : 0},
      {"Windows 8.1", 6, 3, L"9600", vt.support == -1 ? -1 : capable_and_on},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh isolated machine for each case keeps one case's version values from leaking into the
    // next. Every case expects hyperv_state 0, since the skip has already ruled out a Hyper-V
    // signature.
    testing_support::IsolatedMachine isolated;
    SetWindowsVersion(isolated.machine(), c.major, c.minor, c.build);
    EXPECT_EQ(GetEnvInfo().vt_state, c.expected);
    EXPECT_EQ(GetEnvInfo().hyperv_state, 0);
  }
}

TEST(GetEnvInfo, MachineFactsAndTheRunningStore) {
  // A store still running from another test would make is_open_market read 1 before this test
  // starts its own store.
  ASSERT_TRUE(testing_support::WaitUntilNoStoreRuns()) << "a store another test started is still running";
  ::setenv("LANG", "de_DE.UTF-8", 1);
  testing_support::IsolatedMachine isolated;
  ResetEnvInfoForTesting();  // the facts an earlier test read are another machine's
  auto& m = platform::Machine::Current();
  // The drives are C with 7 GiB set as free and D built with 123 GiB and 200 GiB. max_disk_size is
  // expected to equal D's 123 GiB.
  platform::Drive c, d{L'D', "NTFS", platform::DriveKind::kFixed, false, 123ull << 30, 200ull << 30};
  c.free_bytes = 7ull << 30;
  m.SetDrives({c, d});
  EnvInfo e = GetEnvInfo();
  EXPECT_GT(e.cpu_core_number, 0);
  EXPECT_GT(e.physical_memory, 0);
  EXPECT_EQ(e.architecture, GetCpuArchitecture());
  EXPECT_NE(e.cpu_vendor, "");
  // The guid is expected to be a 32-character string.
  EXPECT_EQ(e.guid.size(), 32u);
  // LANG de_DE.UTF-8 yields locale "de-DE" and region "DE".
  EXPECT_EQ(e.locale, "de-DE");
  EXPECT_EQ(e.region, "DE");
  EXPECT_EQ(e.system_version, "10.0.19045");
  EXPECT_EQ(e.max_disk_size, 123ull << 30);
  EXPECT_EQ(e.oem_type, 0);
  EXPECT_EQ(e.is_open_market, 0);

  // A running store makes is_open_market 1 at the next call; machine facts stay as first read.
  testing_support::TempDir dir;
  const fs::path store = dir.path() / "VelmoroStore.exe";
  // The child program is copied under the name VelmoroStore.exe so that it counts as a running
  // store.
  fs::copy_file(VELMORO_PROCESS_CHILD, store);
  ::setenv("CHILD_SLEEP_MS", "60000", 1);
  ::setenv("LANG", "fr_FR.UTF-8", 1);
  auto child = platform::ChildProcess::Start(platform::ToWindowsPath(platform::Machine::Current(), store), {}, {}, nullptr);
  ::unsetenv("CHILD_SLEEP_MS");
  ASSERT_TRUE(child);
  EnvInfo again;
  again = GetEnvInfo();
  EXPECT_EQ(again.is_open_market, 1);
  EXPECT_EQ(again.locale, "de-DE");
  EXPECT_EQ(again.region, "FR");  // the region is read at every call
  ::setenv("LANG", "pt_br.UTF-8", 1);
  EXPECT_EQ(GetEnvInfo().region, "BR");  // upper-cased as Windows gives it
  // Kill and then Wait ensure the store has exited before the next test's check at its top.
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
  // ClientType is written to HKCU. The pre-download switch and launch time go under the
  // store-settings key and component key 1, both in HKCU.
  WriteRegistryQword(Hive::kCurrentUser, paths.product_key, L"ClientType", 2);
  WriteRegistryQword(Hive::kCurrentUser, paths.GetStoreSettingsKey(), L"PreDownloadSwitch", 0);
  WriteRegistryQword(Hive::kCurrentUser, paths.GetRegistryKey(1), L"AppStoreLaunchTime", 1765000000);
  // The second call picks up every value written above, which shows none of these facts is kept
  // from the first read.
  e = GetEnvInfo();
  EXPECT_EQ(e.media_channel, "2100");
  EXPECT_EQ(e.main_version, "5.2.1.7");
  EXPECT_EQ(e.client_type, 2);
  EXPECT_EQ(e.is_auto_pre_download, 0);
  EXPECT_EQ(e.lumo_open_time, 1765000000u);
}

}  // namespace
