/*
 * Reads and writes registry values through the machine's registry object, and each public call
 * holds an ImpersonateForHive guard for its hive while it runs. Reads check the stored type and
 * size and give the caller's default on any mismatch, so callers never see a malformed value;
 * writes first make sure the key exists. SnapshotRegistryTree records a key tree so
 * RestoreRegistryTree can later put it back as it stood. The version checks read the NT version
 * numbers.
 */
#include "common/registry_util.h"

#include <algorithm>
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
  // Stored little-endian, so bytes 01 00 00 00 00 00 00 00 give 1. Anything but an 8-byte
  // REG_QWORD reads as absent, so a REG_DWORD never answers a QWORD read.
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
  // With both empty only the key is ensured, and nothing is written to the default value.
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
  // HKLM only; a value of another type counts as absent.
  return QueryQword(Hive::kLocalMachine, key, name).has_value();
}

bool DeleteRegistryTree(Hive hive, std::wstring_view key) {
  ImpersonateForHive guard(hive);
  if (!UsableKey(key)) return false;
  // The registry removes a whole tree in one step: walking it level by level cost a
  // query per level over ever longer paths.
  const reg::Status d = Registry().DeleteTree(hive, key);
  // A key that is already missing counts as deleted.
  return d == reg::kSuccess || d == reg::kFileNotFound;
}

namespace {

std::wstring JoinKey(std::wstring_view base, std::wstring_view sub) {
  return sub.empty() ? std::wstring(base) : std::wstring(base) + L"\\" + std::wstring(sub);
}

bool SameValue(const reg::Value& a, const reg::Value& b) { return a.type == b.type && a.data == b.data; }

}  // namespace

RegistryTreeSnapshot SnapshotRegistryTree(Hive hive, std::wstring_view key) {
  ImpersonateForHive guard(hive);
  RegistryTreeSnapshot snapshot;
  snapshot.hive = hive;
  snapshot.key = std::wstring(key);
  if (!UsableKey(key)) return snapshot;
  auto& r = Registry();
  snapshot.existed = r.KeyExists(hive, key);
  snapshot.complete = true;
  // A missing key is a complete answer: RestoreRegistryTree then deletes the whole key.
  if (!snapshot.existed) return snapshot;
  // Depth-first over sub-key paths relative to the root, which is ""; map keys are case-folded so
  // Restore matches names the registry treats as equal regardless of case.
  std::vector<std::wstring> pending{L""};
  while (!pending.empty()) {
    const std::wstring sub = std::move(pending.back());
    pending.pop_back();
    const std::wstring full = JoinKey(key, sub);
    RegistryTreeSnapshot::Key entry{sub, {}};
    std::vector<std::wstring> children;
    if (r.EnumValues(hive, full, &entry.values) != reg::kSuccess ||
        r.EnumSubKeys(hive, full, &children) != reg::kSuccess) {
      // The partial tree is kept but marked incomplete, and RestoreRegistryTree returns false for
      // it without changing anything.
      snapshot.complete = false;
      return snapshot;
    }
    for (const auto& child : children) pending.push_back(JoinKey(sub, child));
    snapshot.keys.emplace(platform::FoldCase(sub), std::move(entry));
  }
  return snapshot;
}

bool RestoreRegistryTree(const RegistryTreeSnapshot& snapshot) {
  ImpersonateForHive guard(snapshot.hive);
  if (!snapshot.complete) return false;
  if (!snapshot.existed) return DeleteRegistryTree(snapshot.hive, snapshot.key);
  auto& r = Registry();
  const Hive hive = snapshot.hive;
  bool ok = true;
  // What is there now: keys the run made go whole; in the others, values the run added.
  std::vector<std::wstring> pending{L""};
  while (!pending.empty()) {
    const std::wstring sub = std::move(pending.back());
    pending.pop_back();
    const std::wstring full = JoinKey(snapshot.key, sub);
    const auto before = snapshot.keys.find(platform::FoldCase(sub));
    if (before == snapshot.keys.end()) {
      const reg::Status d = r.DeleteTree(hive, full);
      ok = ok && (d == reg::kSuccess || d == reg::kFileNotFound);
      continue;
    }
    std::vector<reg::Value> values;
    std::vector<std::wstring> children;
    if (r.EnumValues(hive, full, &values) != reg::kSuccess || r.EnumSubKeys(hive, full, &children) != reg::kSuccess) {
      ok = false;  // gone meanwhile: recreated below
      continue;
    }
    for (const auto& v : values) {
      const bool kept = std::any_of(before->second.values.begin(), before->second.values.end(), [&](const reg::Value& b) {
        return platform::FoldCase(b.name) == platform::FoldCase(v.name);
      });
      // DeleteValue comes before "&& ok" so that one earlier failure does not short-circuit the
      // deletes that follow; the SetValue below keeps the same order.
      if (!kept) ok = r.DeleteValue(hive, full, v.name) == reg::kSuccess && ok;
    }
    for (const auto& child : children) pending.push_back(JoinKey(sub, child));
  }
  // What was there before: every key and value back as it stood.
  for (const auto& [folded, entry] : snapshot.keys) {
    const std::wstring full = JoinKey(snapshot.key, entry.path);
    if (!r.KeyExists(hive, full) && r.CreateKey(hive, full) != reg::kSuccess) {
      ok = false;
      continue;
    }
    for (const auto& v : entry.values) {
      reg::Value now;
      // Values equal in type and data are left alone; a value whose type changed is rewritten too.
      if (r.QueryValue(hive, full, v.name, &now) == reg::kSuccess && SameValue(now, v)) continue;
      ok = r.SetValue(hive, full, v.name, v.type, v.data) == reg::kSuccess && ok;
    }
  }
  // False when any step failed, yet every step was still tried, so the tree ends as close to the
  // snapshot as the registry allowed.
  return ok;
}

namespace {

std::optional<platform::NtVersionNumbers> NtVersion() {
  auto v = platform::RtlGetNtVersionNumbers();
  // The upper bits of the reported build carry flags, not the number; the mask keeps the low 16
  // bits.
  if (v) v->build &= 0xFFFF;
  return v;
}

}  // namespace

bool IsWindows11() {
  const auto v = NtVersion();
  // Windows 11 still reports major version 10; builds from 22000 up tell it apart.
  return v && v->major == 10 && v->build > 21999;
}

bool IsWindows10OrLater() {
  const auto v = NtVersion();
  if (!v) return false;
  // Of the 6.x versions only 6.4 counts, so 6.3 answers false, as does any major version below 6.
  if (v->major == 6) return v->minor == 4;
  return v->major >= 10;
}

bool IsWindows7() {
  const auto v = NtVersion();
  return v && v->major == 6 && v->minor == 1;
}
