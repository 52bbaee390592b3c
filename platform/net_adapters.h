// The network adapters as GetAdaptersInfo lists them, with the values of each adapter's
// Connection key under the network class key ("MediaSubType", "PnpInstanceID").
//
// The host source reads /sys/class/net in interface-index order: Ethernet-type links give
// adapter type 6, ppp links 23, loopback is left out (GetAdaptersInfo never lists it).
// "MediaSubType" is 2 for a wireless link and 1 otherwise; "PnpInstanceID" starts with the
// bus of the link's device ("PCI\", "USB\") and is empty for a virtual link. NetBIOS has no
// twin here, so nothing is found through it.
//
// Sources are immutable and safe from any thread. Nothing throws: a folder or file that
// cannot be read gives no adapter list or no value.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

inline constexpr uint32_t kAdapterTypeEthernet = 6;   // MIB_IF_TYPE_ETHERNET
inline constexpr uint32_t kAdapterTypePpp = 23;       // MIB_IF_TYPE_PPP
inline constexpr uint32_t kAdapterTypeOther = 1;      // MIB_IF_TYPE_OTHER

struct AdapterInfo {
  std::string name;                  // AdapterName, the key of its Connection subkey
  std::array<uint8_t, 6> address{};  // Address (the first six bytes)
  uint32_t type = kAdapterTypeOther;
};

class AdapterSource {
 public:
  virtual ~AdapterSource() = default;
  // GetAdaptersInfo: false when the call fails (then `out` is left empty).
  virtual bool Adapters(std::vector<AdapterInfo>* out) const = 0;
  // The adapter's Connection values; none when the key or the value cannot be read.
  virtual std::optional<uint32_t> MediaSubType(const std::string& adapter) const = 0;
  virtual std::optional<std::string> PnpInstanceId(const std::string& adapter) const = 0;
};

// The host's adapters. Lives for the process.
const AdapterSource& HostAdapters();

}  // namespace platform
