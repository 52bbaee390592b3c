// WMI, standing in for the Windows service: the namespace "ROOT\CIMV2" answers
// "SELECT * FROM <class>" for two classes, from this host:
//   Win32_Processor  one object: "Name" (string) = the first "model name" of /proc/cpuinfo,
//                    "NumberOfLogicalProcessors" (integer) = its "processor" entries
//   Win32_BaseBoard  one object: "Product" (string) = DMI board_name; none when unreadable
// Other classes give no object. The caller's thread must have COM initialised.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform::wmi {

using Value = std::variant<std::wstring, int64_t>;
using Object = std::map<std::wstring, Value>;

inline constexpr long kErrorInvalidQuery = static_cast<long>(static_cast<int32_t>(0x80041017u));
inline constexpr long kErrorNotInitialized = static_cast<long>(static_cast<int32_t>(0x800401F0u));  // CO_E_NOTINITIALIZED

// Runs a WQL query; 0 and the objects, or a failing HRESULT.
long ExecQuery(const std::wstring& wql, std::vector<Object>* out);

}  // namespace platform::wmi
