// The system description and its probes, on fixture machines.
#include "env/system_description.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/product_paths.h"
#include "platform/memory_status.h"
#include "platform/memory_status_host.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/win.h"
#include "platform/wmi.h"
#include "platform/wmi_host.h"
#include "tests/diagnosis/diag_util.h"
#include "tests/support/isolated_machine.h"

namespace {

using namespace diag_test;
using platform::reg::Hive;
namespace reg = platform::reg;

// Converts a UTF-8 literal to a wide string, so the expected texts with Chinese labels can be
// written in UTF-8 source and compared with the wide results.
std::wstring W(const char* utf8) { return platform::Utf8ToWide(utf8); }

// Gives the little-endian bytes of a 32-bit value, the layout of REG_DWORD data: 0x01020304 gives
// {04, 03, 02, 01}.
std::vector<uint8_t> Dword(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// Uses the same little-endian layout over eight bytes for REG_QWORD data. Byte i holds bits 8i to
// 8i+7, so Qword(1) is {01, 0, 0, 0, 0, 0, 0, 0}.
std::vector<uint8_t> Qword(uint64_t v) {
  std::vector<uint8_t> d(8);
  for (int i = 0; i < 8; ++i) d[i] = uint8_t(v >> (8 * i));
  return d;
}
// Builds REG_SZ data as UTF-16LE. Each wchar_t gives its low byte, then its next byte, and two
// zero bytes end the string, so L"0" becomes {0x30, 0, 0, 0}.
std::vector<uint8_t> Sz(const std::wstring& s) {
  std::vector<uint8_t> d;
  for (wchar_t c : s) d.push_back(uint8_t(c)), d.push_back(uint8_t(c >> 8));
  d.push_back(0), d.push_back(0);
  return d;
}

// Each test runs against an isolated machine. The description sources are swapped for lambdas over
// this fixture's members, and the WMI and memory readers are pointed at files under the machine's
// root, which a test writes only when it needs them.
class SystemDescription : public ::testing::Test {
 protected:
  void SetUp() override {
    // The description's path entry (see NinePairsInOrder) comes from the product paths, which need
    // the product name first.
    ProductPaths::GetInstance().Init(L"Velmoro");
    // The previous sources are kept for TearDown and for the test that needs the defaults. The
    // lambdas capture this and read devices_ and arch_ on every call, so a test that changes those
    // members between queries sees the new values without setting the sources again.
    previous_ = SetSystemDescriptionSources({.display_devices = [this] { return devices_; },
                                             .opengl_version = [] { return std::string("4.6.0 NVIDIA 537.58"); },
                                             .native_architecture = [this] { return arch_; }});
    files_ = machine_.root() / "host";
    fs::create_directories(files_);
    platform::wmi::SetHostFilesForTesting(platform::wmi::HostFiles{files_ / "cpuinfo", files_ / "board_name"});
    platform::SetMemInfoFileForTesting(files_ / "meminfo");
  }
  // Puts back the saved sources and clears both file overrides, so no later test reads this test's
  // folder.
  void TearDown() override {
    SetSystemDescriptionSources(previous_);
    platform::wmi::SetHostFilesForTesting(std::nullopt);
    platform::SetMemInfoFileForTesting(std::nullopt);
  }
  reg::Registry& Reg() { return machine_.registry(); }
  // Creates the key before setting the value. A failing ASSERT here returns only from this helper,
  // so the calling test goes on and reports its own mismatch.
  void Set(Hive hive, const std::wstring& key, const std::wstring& name, uint32_t type, const std::vector<uint8_t>& d) {
    ASSERT_EQ(Reg().CreateKey(hive, key), reg::kSuccess);
    ASSERT_EQ(Reg().SetValue(hive, key, name, type, d), reg::kSuccess);
  }

  testing_support::IsolatedMachine machine_;
  SystemDescriptionSources previous_;
  // Starts as an empty list. Setting it to nullopt makes the display source report nothing, which
  // GpuDevicesAndTheirDriverKeys checks gives no GPUs and an empty list text.
  std::optional<std::vector<DisplayDeviceInfo>> devices_ = std::vector<DisplayDeviceInfo>{};
  // This is the architecture code the native-architecture source hands back; the version table
  // below renders 9 as 64位.
  uint16_t arch_ = 9;
  fs::path files_;
};

constexpr wchar_t kCv[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The table fixes how the version text is built. Version 10.0 is named 11 from build 22000 and 10
// below it (21999). DisplayVersion wins over ReleaseId, and an empty DisplayVersion falls back to
// ReleaseId. Architecture 9 adds 64位, 0 adds 32位, and 12 adds nothing. An unknown version (5.1)
// leaves the name empty, and a missing release keeps the trailing space, as the expected strings
// show.
TEST_F(SystemDescription, WindowsVersionText) {
  struct Case {
    uint32_t major, minor;
    const wchar_t* build;
    uint16_t arch;
    const wchar_t* display;  // nullptr: absent
    const wchar_t* release;
    const char* text;
  };
  const std::vector<Case> cases = {
      {10, 0, L"22631", 9, L"23H2", L"2009", "Microsoft Windows 11 64位 23H2"},
      {10, 0, L"21999", 9, L"21H2", nullptr, "Microsoft Windows 10 64位 21H2"},
      {10, 0, L"22000", 12, L"21H2", nullptr, "Microsoft Windows 11 21H2"},
      {10, 0, L"17763", 0, nullptr, L"1809", "Microsoft Windows 10 32位 1809"},
      {10, 0, L"17763", 9, L"", L"1809", "Microsoft Windows 10 64位 1809"},
      {6, 3, L"9600", 9, nullptr, nullptr, "Microsoft Windows 8.1 64位 "},
      {6, 2, L"9200", 9, nullptr, nullptr, "Microsoft Windows 8 64位 "},
      {6, 1, L"7601", 0, nullptr, nullptr, "Microsoft Windows 7 32位 "},
      {5, 1, L"2600", 5, nullptr, nullptr, "Microsoft Windows  "},
  };
  // Each case rewrites all three numbers in the same key, so the cases run one after another on
  // one registry.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Set(Hive::kLocalMachine, kCv, L"CurrentMajorVersionNumber", reg::kRegDword, Dword(c.major));
    Set(Hive::kLocalMachine, kCv, L"CurrentMinorVersionNumber", reg::kRegDword, Dword(c.minor));
    Set(Hive::kLocalMachine, kCv, L"CurrentBuildNumber", reg::kRegSz, Sz(c.build));
    // Both release values are deleted before each case, so a value left by an earlier case can't
    // stand in for an absent one. The result isn't checked because the first case finds nothing to
    // delete.
    Reg().DeleteValue(Hive::kLocalMachine, kCv, L"DisplayVersion");
    Reg().DeleteValue(Hive::kLocalMachine, kCv, L"ReleaseId");
    if (c.display) Set(Hive::kLocalMachine, kCv, L"DisplayVersion", reg::kRegSz, Sz(c.display));
    if (c.release) Set(Hive::kLocalMachine, kCv, L"ReleaseId", reg::kRegSz, Sz(c.release));
    // The native-architecture lambda reads arch_ at call time, so this takes effect for the call
    // below.
    arch_ = c.arch;
    EXPECT_EQ(GetWindowsVersionText(), W(c.text));
  }
}

// The processor name comes from the first processor's model name only. The query's class matches
// without regard to case. An integer property or an unknown property gives nullopt, as do a
// missing board file, the video controller class and a DROP statement.
TEST_F(SystemDescription, WmiStandIn) {
  WriteBytes(files_ / "cpuinfo",
             "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz\n\n"
             "processor\t: 1\nmodel name\t: Second Name\n");
  EXPECT_EQ(QueryWmiString(L"SELECT * FROM Win32_Processor", L"Name"), L"Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz");
  EXPECT_EQ(QueryWmiString(L"select * from win32_processor", L"Name"), L"Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz");
  // An integer property is no string.
  EXPECT_EQ(QueryWmiString(L"SELECT * FROM Win32_Processor", L"NumberOfLogicalProcessors"), std::nullopt);
  EXPECT_EQ(QueryWmiString(L"SELECT * FROM Win32_Processor", L"Missing"), std::nullopt);
  // No board file: no object.
  EXPECT_EQ(QueryWmiString(L"SELECT * FROM Win32_BaseBoard", L"Product"), std::nullopt);
  // The board file's trailing newline is not part of the product name.
  WriteBytes(files_ / "board_name", "PRIME Z390-A\n");
  EXPECT_EQ(QueryWmiString(L"SELECT * FROM Win32_BaseBoard", L"Product"), L"PRIME Z390-A");
  EXPECT_EQ(QueryWmiString(L"SELECT * FROM Win32_VideoController", L"Name"), std::nullopt);
  EXPECT_EQ(QueryWmiString(L"DROP TABLE x", L"Name"), std::nullopt);
  // A processor without a model name (as on some ARM machines).
  WriteBytes(files_ / "cpuinfo", "processor\t: 0\nBogoMIPS\t: 48.00\n");
  // A cpuinfo with no model name line gives no name, not another field.
  EXPECT_EQ(QueryWmiString(L"SELECT * FROM Win32_Processor", L"Name"), std::nullopt);
  // After all these queries, the process's COM initialization count is back at zero.
  EXPECT_EQ(platform::ComInitCount(), 0) << "COM is left as it was found";
}

// A thread already in a multithreaded apartment gets no value, while one in a single-threaded
// apartment gets the board name. Each thread initializes COM itself and undoes it before ending.
// An ASSERT inside a thread lambda returns only from that lambda.
TEST_F(SystemDescription, WmiOnAMultithreadedThreadGivesNothing) {
  WriteBytes(files_ / "board_name", "B\n");
  std::optional<std::wstring> mta, sta;
  std::thread([&] {
    ASSERT_GE(platform::CoInitializeEx(nullptr, platform::kCoinitMultithreaded), 0);
    mta = QueryWmiString(L"SELECT * FROM Win32_BaseBoard", L"Product");
    platform::CoUninitialize();
  }).join();
  std::thread([&] {
    ASSERT_GE(platform::CoInitializeEx(nullptr, platform::kCoinitApartmentThreaded), 0);
    sta = QueryWmiString(L"SELECT * FROM Win32_BaseBoard", L"Product");
    // The query leaves the thread's own single initialization as the only one.
    EXPECT_EQ(platform::ComInitCount(), 1);
    platform::CoUninitialize();
  }).join();
  EXPECT_EQ(mta, std::nullopt);
  EXPECT_EQ(sta, L"B");
}

// The memory text is "<available>GB（可用）/ <total>GB（总内存）", built from MemTotal and MemAvailable;
// MemFree plays no part. The first case has 15.8 GiB total and 6.3 GiB available, shown as 16GB
// and 6GB. A missing MemAvailable shows as 0GB. A total that is zero, missing, negative or
// overflowing, and an empty or missing file, all give an empty text.
TEST_F(SystemDescription, MemoryText) {
  struct Case {
    std::string meminfo;
    const char* text;
  };
  const uint64_t gib = 1ull << 30;
  // meminfo lists kibibytes, so bytes are divided by 1024 and truncated: gib * 158 / 10 is
  // 16,965,120,819 bytes, written as 16567500 kB.
  auto kb = [](uint64_t bytes) { return std::to_string(bytes / 1024); };
  const std::vector<Case> cases = {
      {"MemTotal: " + kb(gib * 158 / 10) + " kB\nMemFree: 1 kB\nMemAvailable: " + kb(gib * 63 / 10) + " kB\n",
       "6GB（可用）/ 16GB（总内存）"},
      {"MemTotal: " + kb(16 * gib) + " kB\nMemAvailable: " + kb(16 * gib) + " kB\n", "16GB（可用）/ 16GB（总内存）"},
      {"MemTotal: " + kb(16 * gib) + " kB\n", "0GB（可用）/ 16GB（总内存）"},
      {"MemTotal: 0 kB\n", ""},
      {"MemAvailable: 5 kB\n", ""},
      {"MemTotal: -5 kB\n", ""},
      {"MemTotal: 99999999999999999999999 kB\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    WriteBytes(files_ / "meminfo", c.meminfo);
    EXPECT_EQ(GetMemoryText(), W(c.text)) << c.meminfo;
  }
  // With the file gone, the reader gives an empty text, as it does for an empty file.
  fs::remove(files_ / "meminfo");
  EXPECT_EQ(GetMemoryText(), L"");
}

// The vendor code comes from the first VEN_ token anywhere in the id, whatever its bus prefix:
// 10DE gives 3, 1002 gives 2, 8086 gives 1 and 5143 gives 4, while another id or a lower-case ven_
// gives 0. The device id is the first DEV_ followed by four hex digits, kept in its own case.
// "DEV_25" is too short, and "DEV_XYZW" is passed over for the later DEV_1A2b. Both tokens must be
// upper-case.
TEST(GpuIds, FromHardwareIds) {
  struct Case {
    const wchar_t* id;
    int vendor;
    const wchar_t* device;
  };
  const std::vector<Case> cases = {
      {L"PCI\\VEN_10DE&DEV_2504&SUBSYS_397D1462&REV_A1", 3, L"2504"},
      {L"PCI\\VEN_1002&DEV_73bf", 2, L"73bf"},
      {L"PCI\\VEN_8086&DEV_3E92&SUBSYS_", 1, L"3E92"},
      {L"ACPI\\VEN_5143&DEV_0A00", 4, L"0A00"},
      {L"pci\\ven_10de&DEV_2504", 0, L"2504"},
      {L"pci\\ven_10de&dev_2504", 0, L""},
      {L"PCI\\VEN_1234&DEV_25", 0, L""},
      {L"PCI\\VEN_8086&DEV_XYZW&DEV_1A2b", 1, L"1A2b"},
      {L"VEN_10DE VEN_8086", 3, L""},
      {L"", 0, L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GpuVendorFromHardwareId(c.id), c.vendor) << platform::WideToUtf8(c.id);
    EXPECT_EQ(GpuDeviceIdFromHardwareId(c.id), c.device) << platform::WideToUtf8(c.id);
  }
}

// Each device's driver key names a subkey under the display class key, and DriverDate and
// DriverVersion are read from it; a missing value reads as empty. A device with no hardware ids
// and no driver key gets vendor 0 and an empty id. The list text joins "name(date)" with newlines
// and keeps an undated device as "name()".
TEST_F(SystemDescription, GpuDevicesAndTheirDriverKeys) {
  const std::wstring cls = L"SYSTEM\\CurrentControlSet\\Control\\Class\\";
  Set(Hive::kLocalMachine, cls + L"{4d36e968-e325-11ce-bfc1-08002be10318}\\0000", L"DriverDate", reg::kRegSz,
      Sz(L"6-14-2023"));
  Set(Hive::kLocalMachine, cls + L"{4d36e968-e325-11ce-bfc1-08002be10318}\\0000", L"DriverVersion", reg::kRegSz,
      Sz(L"31.0.15.3640"));
  Set(Hive::kLocalMachine, cls + L"{4d36e968-e325-11ce-bfc1-08002be10318}\\0001", L"DriverVersion", reg::kRegSz,
      Sz(L"6.1.0"));
  devices_ = std::vector<DisplayDeviceInfo>{
      {L"NVIDIA GeForce RTX 3060", {L"PCI\\VEN_10DE&DEV_2504&SUBSYS_1", L"PCI\\VEN_10DE"},
       L"{4d36e968-e325-11ce-bfc1-08002be10318}\\0000"},
      {L"Intel(R) UHD Graphics 630", {L"PCI\\VEN_8086&DEV_3E92"}, L"{4d36e968-e325-11ce-bfc1-08002be10318}\\0001"},
      {L"Unknown", {}, std::nullopt},
  };
  const auto gpus = EnumGpuDevices();
  ASSERT_EQ(gpus.size(), 3u);
  EXPECT_EQ(gpus[0].vendor, 3);
  EXPECT_EQ(gpus[0].device_id, L"2504");
  EXPECT_EQ(gpus[0].driver_date, L"6-14-2023");
  EXPECT_EQ(gpus[0].driver_version, L"31.0.15.3640");
  EXPECT_EQ(gpus[1].vendor, 1);
  EXPECT_EQ(gpus[1].driver_date, L"");
  EXPECT_EQ(gpus[1].driver_version, L"6.1.0");
  EXPECT_EQ(gpus[2].vendor, 0);
  EXPECT_EQ(gpus[2].device_id, L"");
  EXPECT_EQ(GetGpuListText(), L"NVIDIA GeForce RTX 3060(6-14-2023)\nIntel(R) UHD Graphics 630()\nUnknown()");
  // A display source that yields nullopt gives no GPUs and an empty list text.
  devices_ = std::nullopt;
  EXPECT_TRUE(EnumGpuDevices().empty());
  EXPECT_EQ(GetGpuListText(), L"");
}

// The default source: the display-device stand-in over a fixture PCI folder laid out as
// sysfs lays it out, each device given its class key in the machine's registry.
TEST_F(SystemDescription, DisplayStandInSeedsItsClassKeys) {
  // The pci folder holds one subfolder per device address with class, vendor and device files, as
  // sysfs does. The drivers folder holds one subfolder per driver, each with a module subfolder.
  const fs::path pci = files_ / "pci";
  const fs::path drivers = files_ / "drivers";
  // Writes a device's three id files, each ending in a newline. When a driver is named, it links
  // the device's driver entry to that driver's folder; a null driver leaves the device unbound.
  auto device = [&](const char* address, const char* cls, const char* vendor, const char* dev, const char* driver) {
    WriteBytes(pci / address / "class", std::string(cls) + "\n");
    WriteBytes(pci / address / "vendor", std::string(vendor) + "\n");
    WriteBytes(pci / address / "device", std::string(dev) + "\n");
    if (driver) fs::create_directory_symlink(drivers / driver, pci / address / "driver");
  };
  // Each driver's module version file decides the version read. "1.6.0\n" and "2.0.1\r\n" give
  // 1.6.0 and 2.0.1 with the line end dropped. No file, a control character or a 100-digit line
  // give an empty version, as the expected pairs below show.
  struct VersionCase {
    const char* driver;
    std::optional<std::string> version_file;  // nullopt: the module has no version file
  };
  const VersionCase versions[] = {
      {"i915", "1.6.0\n"},
      {"nouveau", std::nullopt},
      {"ctl", std::string("1.0\x01\n")},
      {"long", std::string(100, '9') + "\n"},
      {"crlf", "2.0.1\r\n"},
  };
  // The five display devices take these addresses in order. Odd slots get vendor 0x10de and even
  // slots 0x8086, so gpus[0] has vendor code 1 and gpus[1] has code 3.
  const char* addresses[] = {"0000:00:02.0", "0000:01:00.0", "0000:02:00.0", "0000:03:00.0", "0000:04:00.0"};
  for (size_t i = 0; i < std::size(versions); ++i) {
    fs::create_directories(drivers / versions[i].driver / "module");
    if (versions[i].version_file) WriteBytes(drivers / versions[i].driver / "module" / "version", *versions[i].version_file);
    device(addresses[i], "0x030000", i % 2 ? "0x10de" : "0x8086", "0x2504", versions[i].driver);
  }
  // Class 0x020000 is not a display class, so this device is skipped. The class 0x038000 device
  // below is kept though no driver is bound, which makes six GPUs.
  device("0000:00:1f.0", "0x020000", "0x8086", "0x1234", "i915");  // a network controller: not a display
  device("0000:05:00.0", "0x038000", "0x1234", "0x1111", nullptr);  // no driver bound
  ::setenv("VELMORO_PCI_DEVICES", pci.c_str(), 1);

  const std::wstring cls = L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\";
  // A date the machine already holds (as a fixture gives it) stands; so does a version.
  Set(Hive::kLocalMachine, cls + L"0000", L"DriverDate", reg::kRegSz, Sz(L"6-14-2023"));
  // Key 0001 already holds a version, and its device's driver has no version file, so the held
  // version stands in expected[1]. In key 0000, the held date stands and the module's version
  // 1.6.0 is added beside it.
  Set(Hive::kLocalMachine, cls + L"0001", L"DriverVersion", reg::kRegSz, Sz(L"31.0.15.3640"));

  SetSystemDescriptionSources(previous_);  // the defaults
  const auto gpus = EnumGpuDevices();
  ::unsetenv("VELMORO_PCI_DEVICES");
  ASSERT_EQ(gpus.size(), 6u);
  // Entry i belongs to class key 000i. Entries 2, 3 and 5 are the control-character version, the
  // overlong version and the unbound device.
  const std::pair<const wchar_t*, const wchar_t*> expected[] = {
      {L"6-14-2023", L"1.6.0"}, {L"", L"31.0.15.3640"}, {L"", L""}, {L"", L""}, {L"", L"2.0.1"}, {L"", L""},
  };
  for (size_t i = 0; i < gpus.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gpus[i].driver_date, expected[i].first);
    EXPECT_EQ(gpus[i].driver_version, expected[i].second);
    // Each key holds both values, as the installed adapter's key does.
    wchar_t index[8];
    // Writes four zero-padded digits, matching the key names 0000 to 0005; eight wide characters
    // hold them and the terminator.
    swprintf(index, 8, L"%04zu", i);
    reg::Value v;
    EXPECT_EQ(Reg().QueryValue(Hive::kLocalMachine, cls + index, L"DriverDate", &v), reg::kSuccess);
    // The date is stored as REG_SZ even where it is empty.
    EXPECT_EQ(v.type, reg::kRegSz);
    EXPECT_EQ(Reg().QueryValue(Hive::kLocalMachine, cls + index, L"DriverVersion", &v), reg::kSuccess);
  }
  EXPECT_EQ(gpus[0].vendor, 1);
  EXPECT_EQ(gpus[1].vendor, 3);
  EXPECT_EQ(gpus[0].device_id, L"2504");
  // Only six keys are made, one per display device; the network controller gets none.
  EXPECT_FALSE(Reg().KeyExists(Hive::kLocalMachine, cls + L"0006"));
}

// Only a REG_QWORD of exactly eight bytes under the current user's key counts, and its low 32 bits
// pick the text: 0 to 3 map to 高, 中, 低 and 自定义, and 4 maps to nothing. The high half is ignored,
// so 0xFFFFFFFF00000000 reads as 0 and 0x0000000100000001 reads as 1. A DWORD, a four-byte QWORD,
// REG_BINARY or a string all give an empty text.
TEST_F(SystemDescription, PerformanceMode) {
  const std::wstring key = L"SOFTWARE\\Obrisk\\Velmoro\\Settings\\Common";
  struct Case {
    uint32_t type;
    std::vector<uint8_t> data;
    const char* text;
  };
  const std::vector<Case> cases = {
      {reg::kRegQword, Qword(0), "高"},
      {reg::kRegQword, Qword(1), "中"},
      {reg::kRegQword, Qword(2), "低"},
      {reg::kRegQword, Qword(3), "自定义"},
      {reg::kRegQword, Qword(4), ""},
      {reg::kRegQword, Qword(0xFFFFFFFF00000000ull), "高"},
      {reg::kRegQword, Qword(0x0000000100000001ull), "中"},
      {reg::kRegDword, Dword(0), ""},
      {reg::kRegQword, {0, 0, 0, 0}, ""},
      {reg::kRegBinary, Qword(0), ""},
      {reg::kRegSz, Sz(L"0"), ""},
  };
  EXPECT_EQ(GetPerformanceModeText(), L"");
  for (const Case& c : cases) {
    Set(Hive::kCurrentUser, key, L"PerformanceMode", c.type, c.data);
    EXPECT_EQ(GetPerformanceModeText(), W(c.text)) << c.text;
  }
  // Once the user's value is deleted, the same value under the local machine is not read in its
  // place.
  Set(Hive::kLocalMachine, key, L"PerformanceMode", reg::kRegQword, Qword(1));
  Reg().DeleteValue(Hive::kCurrentUser, key, L"PerformanceMode");
  EXPECT_EQ(GetPerformanceModeText(), L"") << "only the user's setting counts";
}

// The description is nine label/value pairs in a fixed order. The board is empty because no
// board_name file is written. 8388608 kB and 4194304 kB are 8 GiB and 4 GiB. Neither GPU has a
// driver key, so "()" follows each name. The OS text is compared with the function's own result
// because this test seeds no version values.
TEST_F(SystemDescription, NinePairsInOrder) {
  WriteBytes(files_ / "cpuinfo", "model name\t: Test CPU\n");
  WriteBytes(files_ / "meminfo", "MemTotal: 8388608 kB\nMemAvailable: 4194304 kB\n");
  devices_ = std::vector<DisplayDeviceInfo>{{L"GPU A", {}, std::nullopt}, {L"GPU B", {}, std::nullopt}};
  const auto pairs = GetSystemDescription();
  const std::vector<std::pair<std::wstring, std::wstring>> expected = {
      {W("操作系统"), GetWindowsVersionText()},
      {W("CPU型号"), L"Test CPU"},
      {W("主板"), L""},
      {W("内存"), W("4GB（可用）/ 8GB（总内存）")},
      {W("显卡型号"), L"GPU A()\nGPU B()"},
      {W("OpenGL版本"), L"4.6.0 NVIDIA 537.58"},
      {W("Lumo版本"), L"1.0.0.0"},
      {W("Lumo路径"), ProductPaths::GetInstance().GetComponentInstallDir(1)},
      {W("性能配置"), L""},
  };
  EXPECT_EQ(pairs, expected);
}

}  // namespace
