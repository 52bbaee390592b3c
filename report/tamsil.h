// The device-identity library: an optional "tamsil.dll" beside the executable that hands
// out a device-identity id. Loaded on demand, initialised once with the report app key
// and the report device id, asked once for the id; every failure leaves the id empty.
#pragma once
#include <array>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/library.h"

class TamsilLibrary {
 public:
  static constexpr size_t kIdSize = 70;
  // Results of Load and Init.
  enum Code : int {
    kOk = 0,
    kNoExecutablePath = 1,
    kNoBackslash = 2,
    kFileMissing = 3,
    kLoadFailed = 4,
    kNoInitExport = 5,
    kInitFailed = 6,
    kNoFolder = 7,
  };

  // The process's loader; never destroyed (the library stays loaded until exit).
  static TamsilLibrary& GetInstance();
  TamsilLibrary() = default;
  TamsilLibrary(const TamsilLibrary&) = delete;
  TamsilLibrary& operator=(const TamsilLibrary&) = delete;

  // `folder` null: kNoFolder; empty: the executable's folder. Returns the library or null.
  platform::LibraryHandle Load(int* code, const wchar_t* folder);
  Code Init(std::map<std::string, std::string> params, char flag, const wchar_t* folder);
  // The id buffer (NUL-terminated unless the library filled all of it); asks "b" while it
  // is empty.
  std::array<char, kIdSize> GetId();

 private:
  bool initialized_ = false;  // guarded by init_mutex_; read by GetId under it too
  std::mutex init_mutex_;
  std::mutex query_mutex_;
  platform::LibraryHandle module_ = nullptr;  // guarded by init_mutex_
  std::array<char, kIdSize> id_{};            // guarded by query_mutex_
  std::string app_key_;                       // guarded by init_mutex_
};

// Initialises the process's library (first with the report device id, then without
// parameters); true once that succeeded. A failure is tried again at the next call.
bool InitTamsil();
// The id, "" while unavailable (each such call looks for the library again).
std::string GetTamsilId();

// {"k":"v",...} in key order; keys are copied as they are, values escaped. {} when empty.
std::string MapToJsonObject(const std::map<std::string, std::string>& params);
// The text escaped for use between JSON quotes (control bytes as \b \t \n \f \r or \u00XX).
std::string EscapeJsonString(const std::string& text);

// Tests: the executable's Windows path that both lookups use (nullopt: the real one).
void SetTamsilExecutablePathForTesting(std::optional<std::wstring> path);
