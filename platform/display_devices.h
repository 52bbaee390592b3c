// The display adapters EnumDisplayDevices would list: PCI functions of base class 0x03
// (display controllers) under /sys/bus/pci/devices, or the folder VELMORO_PCI_DEVICES
// names (tests and the dxdiag stand-in, which inherits it). Safe on any thread; every
// call reads the folder afresh. Unreadable entries are skipped.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

struct DisplayDevice {
  std::string name;          // "Intel(R) UHD Graphics" style, from the vendor id
  std::string manufacturer;  // "Intel Corporation"; "Unknown" for an unknown vendor id
  std::string device_id;     // "PCI\VEN_8086&DEV_9BC4"
  std::string driver;        // the bound kernel driver ("i915"), empty when none
};

std::filesystem::path PciDevicesFolder();
// In the order of the folder's entry names (bus addresses).
std::vector<DisplayDevice> EnumDisplayDevices(const std::filesystem::path& folder = PciDevicesFolder());

}  // namespace platform
