#include "common/registry_util.h"

#include "platform/machine.h"

namespace {
bool Write(Hive hive, std::wstring_view key, std::wstring_view name, uint32_t type,
           const std::vector<uint8_t>& data) {
  auto& reg = platform::Machine::Current().registry();
  if (reg.CreateKey(hive, key) != platform::reg::kSuccess) return false;
  return reg.SetValue(hive, key, name, type, data) == platform::reg::kSuccess;
}
}  // namespace

bool WriteRegistryString(Hive hive, std::wstring_view key, std::wstring_view name, std::wstring_view value) {
  return Write(hive, key, name, platform::reg::kRegSz, platform::reg::SzData(value));
}

bool WriteRegistryQword(Hive hive, std::wstring_view key, std::wstring_view name, uint64_t value) {
  return Write(hive, key, name, platform::reg::kRegQword, platform::reg::QwordData(value));
}
