// The display adapters EnumDisplayDevices would list: PCI functions of base class 0x03
// (display controllers) under /sys/bus/pci/devices, or the folder VELMORO_PCI_DEVICES
// names (tests and the dxdiag stand-in, which inherits it). Safe on any thread; every
// call reads the folder afresh. Unreadable entries are skipped.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

namespace reg {
class Registry;
}

struct DisplayDevice {
  std::string name;          // "Intel(R) UHD Graphics" style, from the vendor id
  std::string manufacturer;  // "Intel Corporation"; "Unknown" for an unknown vendor id
  std::string device_id;     // "PCI\VEN_8086&DEV_9BC4"
  std::string driver;        // the bound kernel driver ("i915"), empty when none
  // Its key under SYSTEM\CurrentControlSet\Control\Class: the display class and the
  // device's place among the display devices ("{4d36e968-...}\0000").
  std::string driver_key;
  // The driver module's version (driver/module/version), empty when it has none.
  std::string driver_version;
};

// The display adapter setup class.
inline constexpr char kDisplayClassGuid[] = "{4d36e968-e325-11ce-bfc1-08002be10318}";

// In the order of the folder's entry names (bus addresses).
std::vector<DisplayDevice> EnumDisplayDevices();

// Gives every device its class key in HKLM, as Windows keeps one per installed adapter:
// "DriverVersion" from the module, "DriverDate" empty. Values already there are kept,
// so a fixture's date (or version) stands. False when a key cannot be written.
bool SeedDisplayDriverKeys(reg::Registry& registry, const std::vector<DisplayDevice>& devices);

}  // namespace platform
