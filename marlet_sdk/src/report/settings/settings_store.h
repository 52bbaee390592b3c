// The report SDK's two settings files in the user's application-data folder: its own
// (Obrisk\MarletConfig\<app key>.ini), where every executable name counts the log numbers
// it gave out, and the in-house reporting standard's (Obrisk\PexoConfig\<app key>.ini),
// from which the sequence time stamp is only read.
//
// Both paths are fixed from the kept configuration's app key on first use and never
// change for the process; without a key or an application-data folder they stay empty and
// nothing is kept on disk. All functions are safe from any thread. Log numbers are unique
// across the threads and processes of one machine: NextLogId re-reads, increments and
// writes back under the cache's lock and an exclusive lock on the settings folder. Nothing
// throws.
#pragma once
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

std::wstring GetMarletIniPath();
std::wstring GetPexoIniPath();
// The next log number of this executable's file name, as decimal text.
std::wstring NextLogId();
// Takes the next `count` log numbers at once (one write of the file); returns the first.
int64_t ReserveLogIds(int64_t count);
// The stored sequence time stamp, empty when there is none.
std::wstring GetSeqTime();

// Tests only: forgets both paths and the cache, as in a new process.
void ResetSettingsForTesting();

// The process-wide settings cache: each value is read from its file once, and only values
// that were set are ever written back (a value that was only read never rewrites a file).
// Lives until the process ends.
class ProfileCache {
 public:
  static ProfileCache& GetInstance();

  // The cached value, else the file's (cut to 258 characters), else `default_value`; the
  // answer is cached either way.
  std::wstring Get(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                   const std::wstring& default_value);
  void Set(const std::wstring& file, const std::wstring& section, const std::wstring& key, const std::wstring& value);
  // Writes every value that was set. Write failures are ignored: the cache keeps counting.
  void Flush();
  // Reads the number stored under (file, section, key) afresh, takes the larger of it and
  // the cached one, adds one, caches and writes the result: all under the cache's lock and
  // the folder lock of `file`. `count` above one takes that many numbers at once and
  // returns the last.
  int64_t Increment(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                    int64_t count = 1);

  void ResetForTesting();

 private:
  ProfileCache() = default;
  using Key = std::tuple<std::wstring, std::wstring, std::wstring>;
  std::wstring ReadLocked(const Key& key, const std::wstring& default_value);
  void WriteLocked(const Key& key);

  std::mutex mu_;
  std::map<std::wstring, std::map<std::wstring, std::map<std::wstring, std::wstring>>> values_;
  std::set<Key> set_;
};
