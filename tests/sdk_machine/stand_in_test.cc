// The platform stand-ins behind the machine id: adapters and disks read from a sysfs tree
// built here, private-profile files written as raw bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "marlet_sdk/src/report/machine_id/hardware_probes.h"
#include "platform/codepage.h"
#include "platform/disk_identity_host.h"
#include "platform/private_profile.h"
#include "tests/sdk_machine/fakes.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/temp_dir.h"
#include "platform/host_path.h"
#include "platform/net_adapters_host.h"

namespace fs = std::filesystem;
using namespace sdk_machine_test;

namespace {

void Write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

TEST(SysfsAdapters, ListsByIndexWithTypesMediaAndBus) {
  testing_support::TempDir dir;
  const fs::path net = dir.path() / "class_net";
  const fs::path pci = dir.path() / "devices" / "pci0" / "0000:00:1f.6";
  const fs::path usb_dev = dir.path() / "devices" / "usb1" / "1-1";
  const fs::path usb_if = usb_dev / "1-1:1.0";
  Write(pci / "vendor", "0x8086\n");
  Write(pci / "device", "0x15b8\n");
  Write(usb_dev / "idVendor", "0bda\n");
  Write(usb_dev / "idProduct", "8153\n");
  fs::create_directories(dir.path() / "bus" / "pci");
  fs::create_directories(dir.path() / "bus" / "usb");
  fs::create_directory_symlink(dir.path() / "bus" / "pci", pci / "subsystem");
  fs::create_directories(usb_if);
  fs::create_directory_symlink(dir.path() / "bus" / "usb", usb_if / "subsystem");

  struct Link {
    std::string name, type, index, address;
    std::optional<fs::path> device;
    bool wireless;
  };
  const Link links[] = {
      {"lo", "772", "1", "00:00:00:00:00:00", std::nullopt, false},
      {"wlan0", "1", "3", "a0:b1:c2:d3:e4:f5", usb_if, true},
      {"eth0", "1", "2", "00:11:22:33:44:55", pci, false},
      {"ppp0", "512", "5", "", std::nullopt, false},
      {"bad0", "1", "4", "zz:11:22:33:44:55", std::nullopt, false},
  };
  for (const auto& l : links) {
    Write(net / l.name / "type", l.type + "\n");
    Write(net / l.name / "ifindex", l.index + "\n");
    Write(net / l.name / "address", l.address + "\n");
    if (l.device) fs::create_directory_symlink(*l.device, net / l.name / "device");
    if (l.wireless) fs::create_directories(net / l.name / "wireless");
  }
  fs::create_directories(net / "notype");

  platform::SysfsAdapterSource source(net);
  std::vector<platform::AdapterInfo> list;
  ASSERT_TRUE(source.Adapters(&list));
  ASSERT_EQ(list.size(), 4u);
  const std::array<uint8_t, 6> zero{};
  EXPECT_EQ(list[0].name, "eth0");
  EXPECT_EQ(list[0].type, 6u);
  EXPECT_EQ(list[0].address, (std::array<uint8_t, 6>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
  EXPECT_EQ(list[1].name, "wlan0");
  EXPECT_EQ(list[1].address, (std::array<uint8_t, 6>{0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5}));
  EXPECT_EQ(list[2].name, "bad0");
  EXPECT_EQ(list[2].address, zero);
  EXPECT_EQ(list[3].name, "ppp0");
  EXPECT_EQ(list[3].type, 23u);

  EXPECT_EQ(source.MediaSubType("eth0"), 1u);
  EXPECT_EQ(source.MediaSubType("wlan0"), 2u);
  EXPECT_EQ(source.PnpInstanceId("eth0"), "PCI\\VEN_8086&DEV_15B8");
  EXPECT_EQ(source.PnpInstanceId("wlan0"), "USB\\VID_0BDA&PID_8153");
  EXPECT_EQ(source.PnpInstanceId("ppp0"), "");
  EXPECT_EQ(source.MediaSubType("missing"), std::nullopt);
  EXPECT_EQ(source.PnpInstanceId("../net"), std::nullopt);

  // Ranked over this tree: the PCI Ethernet link wins.
  SentrixMacID::MacAddress mac{};
  ASSERT_TRUE(SentrixMacID::GetRankedAdapterMac(mac, source));
  EXPECT_EQ(mac, list[0].address);

  platform::SysfsAdapterSource none(dir.path() / "nothing");
  EXPECT_FALSE(none.Adapters(&list));
  EXPECT_TRUE(list.empty());
}

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}

std::string TextAt(const std::vector<uint8_t>& b, size_t field) {
  const uint32_t at = U32(b, field);
  if (at == 0) return "<none>";
  return std::string(reinterpret_cast<const char*>(b.data() + at));
}

TEST(SysfsDisks, DescriptorFromModelRevisionAndSerial) {
  testing_support::TempDir dir;
  const fs::path block = dir.path() / "block";
  Write(block / "sda" / "device" / "vendor", "ATA     \n");
  Write(block / "sda" / "device" / "model", "Samsung SSD 860 \n");
  Write(block / "sda" / "device" / "rev", "1B6Q\n");
  // VPD page 0x80: device type, page code, length (big-endian), then the serial.
  Write(block / "sda" / "device" / "vpd_pg80", std::string("\x00\x80\x00\x08S3Z9NB0K", 12));
  Write(block / "nvme0n1" / "device" / "model", "WDC PC SN730\n");
  Write(block / "nvme0n1" / "device" / "firmware_rev", "11170101\n");
  Write(block / "nvme0n1" / "device" / "serial", "2034A1B2C3D4\n");
  Write(block / "loop0" / "device" / "model", "loop\n");
  Write(block / "sdb" / "size", "0\n");  // no device folder: unreadable

  platform::SysfsDiskIoSource source(block, dir.path() / "dev");
  EXPECT_EQ(source.Disks(), (std::vector<std::string>{"sda", "sdb", "nvme0n1"}));

  auto sda = source.StorageDescriptor(0);
  ASSERT_TRUE(sda);
  EXPECT_EQ(U32(*sda, 4), sda->size());
  EXPECT_EQ(TextAt(*sda, 12), "ATA");
  EXPECT_EQ(TextAt(*sda, 16), "Samsung SSD 860");
  EXPECT_EQ(TextAt(*sda, 20), "1B6Q");
  EXPECT_EQ(TextAt(*sda, 24), "S3Z9NB0K");
  EXPECT_FALSE(source.StorageDescriptor(1));
  auto nvme = source.StorageDescriptor(2);
  ASSERT_TRUE(nvme);
  EXPECT_EQ(TextAt(*nvme, 12), "<none>");
  EXPECT_EQ(TextAt(*nvme, 20), "11170101");
  EXPECT_EQ(TextAt(*nvme, 24), "2034A1B2C3D4");
  EXPECT_FALSE(source.StorageDescriptor(3));
  // No device nodes in the tree: the identify controls find nothing.
  EXPECT_FALSE(source.SmartIdentify(0, false));
  EXPECT_FALSE(source.MiniportIdentify(0, 0));
  EXPECT_FALSE(source.MiniportIdentify(0, 2));
}

TEST(CpuBrand, ExtendedLeavesAfterTheHighestLeafCheck) {
  struct Case {
    std::string bytes;
    uint32_t max;
    std::string want;
  } cases[] = {
      {"  Intel(R) Core(TM) i7", 0x80000008, "  Intel(R) Core(TM) i7"},
      {std::string("AB\0CD", 5), 0x80000008, "AB"},
      {std::string(48, 'x'), 0x80000004, std::string(48, 'x')},
      {std::string("\0Brand", 6), 0x80000008, ""},
      {"Brand", 0x80000003, ""},
      {"Brand", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SentrixMacID::ReadProcessorBrand(FakeCpuid(c.bytes, c.max)), c.want) << c.bytes;
}

class PrivateProfile : public ::testing::Test {
 protected:
  fs::path Host(const std::wstring& path) { return platform::ToHostPath(machine_.machine(), path); }
  testing_support::IsolatedMachine machine_;
  const std::wstring folder_ = L"C:\\Users\\Public\\cfg";
  const std::wstring file_ = L"C:\\Users\\Public\\cfg\\a.ini";
};

TEST_F(PrivateProfile, ReadTable) {
  fs::create_directories(Host(folder_));
  struct Case {
    std::string file;
    std::wstring section, key;
    size_t buffer;
    std::wstring want;
  } cases[] = {
      {"[Sec]\r\nkey=value\r\n", L"Sec", L"key", 64, L"value"},
      {"[sec]\nKEY = value with blanks \n", L"SEC", L"key", 64, L"value with blanks"},
      {"  [ Sec ]  \r\n\tkey\t=\t\"quoted\"\r\n", L"sec", L"Key", 64, L"quoted"},
      {"[Sec]\r\nkey='x'\r\n", L"Sec", L"key", 64, L"x"},
      {"[Sec]\r\nkey=\"x\r\n", L"Sec", L"key", 64, L"\"x"},
      {"[Sec]\r\nother=1\r\n", L"Sec", L"key", 64, L"dflt"},
      {"[Other]\r\nkey=1\r\n", L"Sec", L"key", 64, L"dflt"},
      {"[Sec]\r\nkey=first\r\nkey=second\r\n", L"Sec", L"key", 64, L"first"},
      {"[Sec]\r\n[Sec2]\r\nkey=1\r\n", L"Sec", L"key", 64, L"dflt"},
      {"[Sec]\r\n;key=comment\r\n", L"Sec", L"key", 64, L"dflt"},
      {"[Sec]\r\nkey=0123456789\r\n", L"Sec", L"key", 5, L"0123"},
      {"[Sec]\r\nkey=0123456789\r\n", L"Sec", L"key", 1, L""},
      {"[Sec]\r\nkey=0123456789\r\n", L"Sec", L"key", 0, L""},
      {std::string("[Sec]\r\nkey=ab\0cd\r\n", 18), L"Sec", L"key", 64, L"ab"},
      {"[Sec\r\nkey=unclosed\r\n", L"Sec", L"key", 64, L"unclosed"},
      {"key=outside\r\n[Sec]\r\n", L"Sec", L"key", 64, L"dflt"},
      {"", L"Sec", L"key", 64, L"dflt"},
      // UTF-16LE with its mark: "[S]\r\nk=\x4E2D\r\n"
      {std::string("\xFF\xFE[\0S\0]\0\r\0\n\0k\0=\0\x2D\x4E\r\0\n\0", 22), L"s", L"K", 64, L"\x4E2D"},
      // ANSI (CP936) file: D6 D0 is U+4E2D.
      {"[S]\r\nk=\xD6\xD0\r\n", L"S", L"k", 64, L"\x4E2D"},
  };
  for (const auto& c : cases) {
    std::ofstream(Host(file_), std::ios::binary | std::ios::trunc) << c.file;
    EXPECT_EQ(platform::GetPrivateProfileStringW(c.section, c.key, L"dflt", c.buffer, file_), c.want) << c.file;
  }
  fs::remove(Host(file_));
  EXPECT_EQ(platform::GetPrivateProfileStringW(L"Sec", L"key", L"dflt", 64, file_), L"dflt");
  EXPECT_EQ(platform::GetPrivateProfileStringW(L"Sec", L"key", L"dflt", 64, L"a.ini"), L"dflt");
  EXPECT_EQ(platform::GetPrivateProfileStringW(L"Sec", L"key", L"dflt", 64, L""), L"dflt");
}

TEST_F(PrivateProfile, IntTable) {
  fs::create_directories(Host(folder_));
  struct Case {
    std::string value;
    int want;
  } cases[] = {{"1", 1}, {"0", 0}, {" 42abc", 42}, {"abc", 0}, {"-7", -7}, {"", 0}, {"99999999999", 0x7FFFFFFF}};
  for (const auto& c : cases) {
    std::ofstream(Host(file_), std::ios::binary | std::ios::trunc) << "[P]\r\nv=" << c.value << "\r\n";
    EXPECT_EQ(platform::GetPrivateProfileIntW(L"P", L"v", 5, file_), c.want) << c.value;
  }
  EXPECT_EQ(platform::GetPrivateProfileIntW(L"P", L"missing", 5, file_), 5);
}

TEST_F(PrivateProfile, WriteTable) {
  fs::create_directories(Host(folder_));
  struct Case {
    std::string before;
    std::wstring section, key, value;
    std::string after;
  } cases[] = {
      {"", L"Sec", L"k", L"1", "[Sec]\r\nk=1\r\n"},
      {"[Sec]\r\nk=1\r\n", L"sec", L"K", L"2", "[Sec]\r\nK=2\r\n"},
      {"; top\n[A]\nx = 1\n\n[B]\ny=2", L"A", L"z", L"3", "; top\r\n[A]\r\nx = 1\r\nz=3\r\n\r\n[B]\r\ny=2\r\n"},
      {"[A]\r\nx=1\r\n", L"B", L"y", L"2", "[A]\r\nx=1\r\n[B]\r\ny=2\r\n"},
      {"[A]\r\nx=1", L"A", L"x", L"", "[A]\r\nx=\r\n"},
      {std::string("\xFF\xFE[\0A\0]\0\r\0\n\0", 12), L"A", L"x", L"1", std::string("\xFF\xFE[\0A\0]\0\r\0\n\0x\0=\0" "1\0\r\0\n\0", 22)},
  };
  for (const auto& c : cases) {
    std::ofstream(Host(file_), std::ios::binary | std::ios::trunc) << c.before;
    ASSERT_TRUE(platform::WritePrivateProfileStringW(c.section, c.key, c.value, file_)) << c.before;
    EXPECT_EQ(testing_support::ReadFile(Host(file_)), c.after) << c.before;
  }
  // A new file; then its folder's leftovers: only the file.
  fs::remove(Host(file_));
  ASSERT_TRUE(platform::WritePrivateProfileStringW(L"S", L"k", L"v", file_));
  EXPECT_EQ(testing_support::ReadFile(Host(file_)), "[S]\r\nk=v\r\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(Host(folder_)), fs::directory_iterator()), 1);
}

TEST_F(PrivateProfile, WritesRefused) {
  fs::create_directories(Host(folder_));
  // An oversized file is neither read nor replaced.
  const std::string big = "[S]\r\nk=1\r\n" + std::string(platform::kProfileFileMax, 'x');
  std::ofstream(Host(file_), std::ios::binary) << big;
  EXPECT_EQ(platform::GetPrivateProfileStringW(L"S", L"k", L"d", 64, file_), L"d");
  EXPECT_FALSE(platform::WritePrivateProfileStringW(L"S", L"k", L"2", file_));
  EXPECT_EQ(fs::file_size(Host(file_)), big.size());
  EXPECT_FALSE(platform::WritePrivateProfileStringW(L"S", L"k", L"2", L"C:\\Users\\Public\\nofolder\\a.ini"));
  EXPECT_FALSE(platform::WritePrivateProfileStringW(L"S", L"k", L"2", L"relative.ini"));
  EXPECT_FALSE(platform::WritePrivateProfileStringW(L"S", L"k", L"2", L""));
  EXPECT_FALSE(platform::WritePrivateProfileStringW(L"S", L"k", L"2", L"Z:\\tmp\\velmoro-never.ini"));
  EXPECT_FALSE(fs::exists("/tmp/velmoro-never.ini"));
  fs::create_directories(Host(folder_ + L"\\dir.ini"));
  EXPECT_FALSE(platform::WritePrivateProfileStringW(L"S", L"k", L"2", folder_ + L"\\dir.ini"));
}

}  // namespace
