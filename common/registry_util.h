// The product's registry access: six helpers that open a key, do one thing and close
// it. Text values are REG_SZ, integers REG_QWORD; a value of any other type reads as
// absent. None throws or logs: failures fold into the result.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

using platform::reg::Hive;

// Registry access always runs under the process's own token; this guard marks the
// places that open keys and changes nothing.
class ImpersonateForHive {
 public:
  explicit ImpersonateForHive(Hive) {}
  ImpersonateForHive(const ImpersonateForHive&) = delete;
  ImpersonateForHive& operator=(const ImpersonateForHive&) = delete;
};

// REG_SZ or REG_EXPAND_SZ (kept unexpanded) up to its first NUL; the default when the
// value is missing, of another type, odd-sized, empty or not NUL-terminated.
std::wstring ReadRegistryString(Hive hive, std::wstring_view key, std::wstring_view name,
                                std::wstring_view default_value);
// An 8-byte REG_QWORD; the default for anything else (a REG_DWORD included).
uint64_t ReadRegistryQword(Hive hive, std::wstring_view key, std::wstring_view name, uint64_t default_value);
// Creates the key with its parents when missing. An empty name and text only make sure
// the key exists; an empty name alone sets the key's default value.
bool WriteRegistryString(Hive hive, std::wstring_view key, std::wstring_view name, std::wstring_view value);
bool WriteRegistryQword(Hive hive, std::wstring_view key, std::wstring_view name, uint64_t value);
// True when HKLM\key holds `name` as a REG_QWORD.
bool RegistryQwordExists(std::wstring_view key, std::wstring_view name);
// Deletes the key and all its sub-keys, deepest first. True when it is gone or never
// existed. An empty path (the hive itself) is refused.
bool DeleteRegistryTree(Hive hive, std::wstring_view key);

// A key's whole tree as it stood when taken, so a failed run can undo only its own
// writes. `complete` is false when part of it could not be read.
struct RegistryTreeSnapshot {
  Hive hive = Hive::kLocalMachine;
  std::wstring key;
  bool existed = false;
  bool complete = false;
  // Each key of the tree (the root as "") by its case-folded path below `key`: the path
  // as created and its values.
  struct Key {
    std::wstring path;
    std::vector<platform::reg::Value> values;
  };
  std::map<std::wstring, Key> keys;
};
RegistryTreeSnapshot SnapshotRegistryTree(Hive hive, std::wstring_view key);
// Puts the tree back as the snapshot found it: keys and values made since go, values
// changed or deleted since get their old type and data back, keys deleted since come
// back. A tree that did not exist is deleted whole; an incomplete snapshot changes
// nothing. True when every step succeeded.
bool RestoreRegistryTree(const RegistryTreeSnapshot& snapshot);

// The running Windows, from the version numbers ntdll reports; false when unknown.
bool IsWindows11();        // 10.x with build 22000 or later
bool IsWindows10OrLater(); // 10.0 and later, and the 6.4 preview
bool IsWindows7();         // 6.1
