#include "common/registry_util.h"

#include <vector>

#include "platform/machine.h"
#include "platform/os_version.h"
#include "platform/text.h"

namespace reg = platform::reg;

namespace {

reg::Registry& Registry() { return platform::Machine::Current().registry(); }

// An empty path would name the hive itself, which holds no values of ours.
bool UsableKey(std::wstring_view key) { return key.find_first_not_of(L'\\') != std::wstring_view::npos; }

// Open for writing, else create with parents, else open once more (another process
// may have created it meanwhile).
bool OpenOrCreateForWrite(Hive hive, std::wstring_view key) {
  if (!UsableKey(key)) return false;
  auto& r = Registry();
  if (r.KeyExists(hive, key)) return true;
  if (r.CreateKey(hive, key) == reg::kSuccess) return true;
  return r.KeyExists(hive, key);
}

std::optional<reg::Value> Query(Hive hive, std::wstring_view key, std::wstring_view name) {
  if (!UsableKey(key)) return std::nullopt;
  reg::Value v;
  if (Registry().QueryValue(hive, key, name, &v) != reg::kSuccess) return std::nullopt;
  return v;
}

std::optional<uint64_t> QueryQword(Hive hive, std::wstring_view key, std::wstring_view name) {
  const auto v = Query(hive, key, name);
  if (!v || v->type != reg::kRegQword || v->data.size() != 8) return std::nullopt;
  uint64_t out = 0;
  for (int i = 7; i >= 0; --i) out = (out << 8) | v->data[i];
  return out;
}

}  // namespace

std::wstring ReadRegistryString(Hive hive, std::wstring_view key, std::wstring_view name,
                                std::wstring_view default_value) {
  ImpersonateForHive guard(hive);
  const auto v = Query(hive, key, name);
  if (!v || (v->type != reg::kRegSz && v->type != reg::kRegExpandSz)) return std::wstring(default_value);
  const auto& d = v->data;
  // Whole UTF-16 units only, and the stored text must carry its terminating NUL.
  if (d.size() < 2 || d.size() % 2 != 0) return std::wstring(default_value);
  if (d[d.size() - 1] != 0 || d[d.size() - 2] != 0) return std::wstring(default_value);
  return platform::Utf16LeToWide(d.data(), d.size());
}

uint64_t ReadRegistryQword(Hive hive, std::wstring_view key, std::wstring_view name, uint64_t default_value) {
  ImpersonateForHive guard(hive);
  return QueryQword(hive, key, name).value_or(default_value);
}

bool WriteRegistryString(Hive hive, std::wstring_view key, std::wstring_view name, std::wstring_view value) {
  ImpersonateForHive guard(hive);
  if (!OpenOrCreateForWrite(hive, key)) return false;
  if (name.empty() && value.empty()) return true;
  return Registry().SetValue(hive, key, name, reg::kRegSz, reg::SzData(value)) == reg::kSuccess;
}

bool WriteRegistryQword(Hive hive, std::wstring_view key, std::wstring_view name, uint64_t value) {
  ImpersonateForHive guard(hive);
  if (!OpenOrCreateForWrite(hive, key)) return false;
  return Registry().SetValue(hive, key, name, reg::kRegQword, reg::QwordData(value)) == reg::kSuccess;
}

bool RegistryQwordExists(std::wstring_view key, std::wstring_view name) {
  ImpersonateForHive guard(Hive::kLocalMachine);
  return QueryQword(Hive::kLocalMachine, key, name).has_value();
}

bool DeleteRegistryTree(Hive hive, std::wstring_view key) {
  ImpersonateForHive guard(hive);
  if (!UsableKey(key)) return false;
  // The registry removes a whole tree in one step: walking it level by level cost a
  // query per level over ever longer paths.
  const reg::Status d = Registry().DeleteTree(hive, key);
  return d == reg::kSuccess || d == reg::kFileNotFound;
}

namespace {

std::optional<platform::NtVersionNumbers> NtVersion() {
  auto v = platform::RtlGetNtVersionNumbers();
  if (v) v->build &= 0xFFFF;
  return v;
}

}  // namespace

bool IsWindows11() {
  const auto v = NtVersion();
  return v && v->major == 10 && v->build > 21999;
}

bool IsWindows10OrLater() {
  const auto v = NtVersion();
  if (!v) return false;
  if (v->major == 6) return v->minor == 4;
  return v->major >= 10;
}

bool IsWindows7() {
  const auto v = NtVersion();
  return v && v->major == 6 && v->minor == 1;
}
