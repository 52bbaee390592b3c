#include "platform/display_devices.h"
#include "platform/display_devices_host.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "platform/registry.h"
#include "platform/text.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

struct VendorRow {
  uint32_t id;
  const char* name;
  const char* manufacturer;
};

constexpr std::array<VendorRow, 7> kVendors = {{
    {0x10DE, "NVIDIA Graphics Adapter", "NVIDIA"},
    {0x1002, "AMD Radeon Graphics", "Advanced Micro Devices, Inc."},
    {0x8086, "Intel(R) Graphics", "Intel Corporation"},
    {0x5143, "Qualcomm(R) Adreno(TM) Graphics", "Qualcomm"},
    {0x1414, "Microsoft Basic Display Adapter", "Microsoft"},
    {0x1AF4, "Red Hat VirtIO GPU", "Red Hat, Inc."},
    {0x1234, "Standard VGA Graphics Adapter", "(Standard display types)"},
}};

// A sysfs attribute such as "0x030000": a short hexadecimal number, nothing else.
std::optional<uint32_t> ReadHex(const fs::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!in || !std::getline(in, text) || text.size() > 10 || !text.starts_with("0x") || text.size() < 3) return std::nullopt;
  uint32_t value = 0;
  for (char c : text.substr(2)) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return value;
}

std::string Hex4(uint32_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", v & 0xFFFF);
  return buf;
}

// The first line of the driver module's version file, when it is short printable text.
std::string ReadModuleVersion(const fs::path& device_dir) {
  std::ifstream in(device_dir / "driver" / "module" / "version");
  std::string text;
  if (!in || !std::getline(in, text)) return {};
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.size() > 64) return {};
  for (char c : text)
    if (c < 0x20 || c > 0x7E) return {};
  return text;
}

fs::path PciDevicesFolder() {
  if (const char* f = std::getenv("VELMORO_PCI_DEVICES"); f && *f) return f;
  return "/sys/bus/pci/devices";
}

}  // namespace

std::vector<DisplayDevice> EnumDisplayDevices(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end());
  std::vector<DisplayDevice> out;
  for (const fs::path& dir : entries) {
    const auto cls = ReadHex(dir / "class");
    const auto vendor = ReadHex(dir / "vendor");
    const auto device = ReadHex(dir / "device");
    if (!cls || !vendor || !device || (*cls >> 16) != 0x03) continue;
    DisplayDevice d;
    d.name = "Unknown Display Adapter";
    d.manufacturer = "Unknown";
    for (const auto& row : kVendors) {
      if (row.id == *vendor) {
        d.name = row.name;
        d.manufacturer = row.manufacturer;
      }
    }
    d.device_id = "PCI\\VEN_" + Hex4(*vendor) + "&DEV_" + Hex4(*device);
    const fs::path link = fs::read_symlink(dir / "driver", ec);
    if (!ec) {
      // The name goes into text reports line by line: keep it to a plain module name.
      for (char c : link.filename().string().substr(0, 64)) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.') d.driver.push_back(c);
      }
    }
    char key[64];
    std::snprintf(key, sizeof key, "%s\\%04zu", kDisplayClassGuid, out.size());
    d.driver_key = key;
    d.driver_version = ReadModuleVersion(dir);
    out.push_back(std::move(d));
  }
  return out;
}

bool SeedDisplayDriverKeys(reg::Registry& registry, const std::vector<DisplayDevice>& devices) {
  bool ok = true;
  for (const DisplayDevice& d : devices) {
    if (d.driver_key.empty()) continue;
    const std::wstring key = L"SYSTEM\\CurrentControlSet\\Control\\Class\\" + Utf8ToWide(d.driver_key);
    if (registry.CreateKey(reg::Hive::kLocalMachine, key) != reg::kSuccess) {
      ok = false;
      continue;
    }
    const std::pair<const wchar_t*, std::string> values[] = {{L"DriverVersion", d.driver_version}, {L"DriverDate", ""}};
    for (const auto& [name, text] : values) {
      reg::Value present;
      if (registry.QueryValue(reg::Hive::kLocalMachine, key, name, &present) == reg::kSuccess) continue;
      if (registry.SetValue(reg::Hive::kLocalMachine, key, name, reg::kRegSz, reg::SzData(Utf8ToWide(text))) != reg::kSuccess)
        ok = false;
    }
  }
  return ok;
}

std::vector<DisplayDevice> EnumDisplayDevices() { return EnumDisplayDevices(PciDevicesFolder()); }

}  // namespace platform
