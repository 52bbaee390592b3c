/*
 * Turns the kept app key into two ini paths under the application-data folder and keeps a
 * process-wide cache in front of the platform profile calls. Each path is built once under its own
 * mutex and then handed out as a copy. Get reads a value from the file once and caches it. Set
 * only marks a value for Flush. Increment re-reads the file under the cache mutex and a lock on
 * the file's folder, adds to the number, and writes it back at once. Log numbers are counted per
 * executable file name in the Marlet file; the sequence time is read from the Pexo file.
 */
#include "marlet_sdk/src/report/settings/settings_store.h"

#include <algorithm>
#include <cstdint>
#include <cwchar>

#include "marlet_sdk/src/report/marlet_config.h"
#include "marlet_sdk/src/report/utils/marletutils.h"
#include "marlet_sdk/src/report/utils/path_utils.h"
#include "platform/private_profile.h"

namespace {

// Values are read through a 259-character buffer.
constexpr size_t kValueBuffer = 259;

// built marks that a build was tried, so an empty path is cached too and BuildPath is not run
// again.
struct IniPath {
  std::mutex mu;
  bool built = false;
  std::wstring path;
};

IniPath& MarletPath() {
  static auto* path = new IniPath;  // never destroyed: reporting threads may outlive statics
  return *path;
}

IniPath& PexoPath() {
  static auto* path = new IniPath;
  return *path;
}

// Key "abc" gives <app-data folder>\Obrisk\MarletConfig\abc.ini. The result is empty when the key
// gives no wide text or there is no folder.
std::wstring BuildPath(const wchar_t* sub_path) {
  const std::string key = Marlet::KeptConfig().app_key;
  const std::wstring wide_key = utils::Utf8ToUtf16(key.c_str(), static_cast<int>(key.size()));
  if (wide_key.empty()) return {};
  std::wstring folder = utils::GetAppDataPath();
  if (folder.empty()) return {};  // never a relative path
  utils::AppendBackslash(folder);
  folder += sub_path;
  const std::wstring path = folder + wide_key + L".ini";
  utils::CreateParentDirectory(path);
  return path;
}

std::wstring GetPath(IniPath& slot, const wchar_t* sub_path) {
  std::lock_guard<std::mutex> lock(slot.mu);
  if (!slot.built) {
    slot.path = BuildPath(sub_path);
    slot.built = true;
  }
  return slot.path;
}

// Everything before the last backslash: "C:\a\b.ini" gives "C:\a". A name with no backslash gives
// an empty string.
std::wstring FolderOf(const std::wstring& file) {
  const size_t cut = file.rfind(L'\\');
  return cut == std::wstring::npos ? std::wstring() : file.substr(0, cut);
}

}  // namespace

std::wstring GetMarletIniPath() { return GetPath(MarletPath(), L"Obrisk\\MarletConfig\\"); }
std::wstring GetPexoIniPath() { return GetPath(PexoPath(), L"Obrisk\\PexoConfig\\"); }

std::wstring NextLogId() {
  const int64_t next = ProfileCache::GetInstance().Increment(GetMarletIniPath(), utils::GetProcessFileName(), L"logid");
  return std::to_wstring(next);
}

// Increment returns the last number taken, so the first is last minus count plus one. With 10
// stored and count 5, last is 15 and the first is 11.
int64_t ReserveLogIds(int64_t count) {
  if (count < 1) count = 1;
  const int64_t last =
      ProfileCache::GetInstance().Increment(GetMarletIniPath(), utils::GetProcessFileName(), L"logid", count);
  return last - (count - 1);
}

std::wstring GetSeqTime() { return ProfileCache::GetInstance().Get(GetPexoIniPath(), L"seq_time", L"timestamp", L""); }

void ResetSettingsForTesting() {
  for (IniPath* slot : {&MarletPath(), &PexoPath()}) {
    std::lock_guard<std::mutex> lock(slot->mu);
    slot->built = false;
    slot->path.clear();
  }
  ProfileCache::GetInstance().ResetForTesting();
}

ProfileCache& ProfileCache::GetInstance() {
  static auto* cache = new ProfileCache;  // never destroyed, as the settings outlive every reporter
  return *cache;
}

std::wstring ProfileCache::ReadLocked(const Key& key, const std::wstring& default_value) {
  const auto& [file, section, name] = key;
  return platform::GetPrivateProfileStringW(section, name, default_value, kValueBuffer, file);
}

// Writes whatever the cache holds for the key, so the value must be cached before this is called.
void ProfileCache::WriteLocked(const Key& key) {
  const auto& [file, section, name] = key;
  platform::WritePrivateProfileStringW(section, name, values_[file][section][name], file);
}

// The default is cached like a read value, so a later Get with another default still returns the
// first answer.
std::wstring ProfileCache::Get(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                               const std::wstring& default_value) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& keys = values_[file][section];
  const auto it = keys.find(key);
  if (it != keys.end()) return it->second;
  std::wstring value = ReadLocked({file, section, key}, default_value);
  keys[key] = value;
  return value;
}

// The file is left alone until Flush writes every marked key.
void ProfileCache::Set(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                       const std::wstring& value) {
  std::lock_guard<std::mutex> lock(mu_);
  values_[file][section][key] = value;
  set_.insert({file, section, key});
}

// Each key takes and releases its own folder lock, so the folder is never held across the whole
// loop.
void ProfileCache::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Key& key : set_) {
    platform::FolderLock folder;
    folder.Lock(FolderOf(std::get<0>(key)));
    WriteLocked(key);
  }
}

// A missing value parses as 0, so the first number is 1. The cached value counts only when it was
// set. If the file holds 7 and 9 was set earlier, the result is 10. A sum past INT64_MAX stays at
// INT64_MAX.
int64_t ProfileCache::Increment(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                                int64_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  platform::FolderLock folder;
  folder.Lock(FolderOf(file));  // without the folder nothing is written, so no lock is needed
  auto parse = [](const std::wstring& text) -> int64_t { return std::wcstoll(text.c_str(), nullptr, 10); };
  auto& keys = values_[file][section];
  const auto cached = keys.find(key);
  int64_t current = parse(ReadLocked({file, section, key}, L""));
  // The cache keeps counting when the file cannot be written (or was reset by hand).
  if (cached != keys.end() && set_.count({file, section, key}) != 0) current = std::max(current, parse(cached->second));
  if (count < 1) count = 1;
  const int64_t next = current > INT64_MAX - count ? INT64_MAX : current + count;
  keys[key] = std::to_wstring(next);
  set_.insert({file, section, key});
  WriteLocked({file, section, key});
  return next;
}

void ProfileCache::ResetForTesting() {
  std::lock_guard<std::mutex> lock(mu_);
  values_.clear();
  set_.clear();
}
