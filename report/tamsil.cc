/*
 * Loads tamsil.dll from a folder, initialises it once with the report app key and a JSON object of
 * parameters, and reads an id from it. InitTamsil tries the module's folder with the device id and
 * flag 1, then falls back to no parameters, flag 0 and an empty folder, which Load turns into the
 * executable's directory. GetTamsilId calls InitTamsil and caches the first non-empty id for the
 * process. A test path replaces the executable path and also sets the module folder. The
 * singletons and mutexes are allocated and never destroyed.
 */
#include "report/tamsil.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/process_util.h"
#include "platform/process.h"
#include "report/report.h"

namespace {

using A1 = int (*)(const char*, int, const char*, const char*, const char*, char);
using B = int (*)(const char*, char*, int);

constexpr wchar_t kLibraryName[] = L"tamsil.dll";
// Longer folder strings are cut to this many wide characters by wcsnlen.
constexpr size_t kFolderLimit = 1023;

std::mutex& TestPathMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::optional<std::wstring>& TestPath() {
  static auto* path = new std::optional<std::wstring>();
  return *path;
}

std::wstring ExecutablePath() {
  std::lock_guard lock(TestPathMutex());
  return TestPath() ? *TestPath() : platform::ExecutablePath();
}

// With a test path, the folder is that path up to its last backslash, e.g. L"C:\\a\\b.exe" gives
// L"C:\\a"; a path with no backslash gives an empty folder.
std::wstring ModuleDir() {
  {
    std::lock_guard lock(TestPathMutex());
    if (!TestPath()) return GetCurrentModuleDir();
  }
  // The lock is already released here because ExecutablePath takes the same non-recursive mutex.
  const std::wstring exe = ExecutablePath();
  const size_t slash = exe.find_last_of(L'\\');
  return slash == std::wstring::npos ? std::wstring() : exe.substr(0, slash);
}

}  // namespace

TamsilLibrary& TamsilLibrary::GetInstance() {
  static auto* library = new TamsilLibrary();
  return *library;
}

platform::LibraryHandle TamsilLibrary::Load(int* code, const wchar_t* folder) {
  // A module already loaded is returned whatever folder is passed, so InitTamsil's fallback reuses
  // it.
  if (module_) {
    *code = kOk;
    return module_;
  }
  if (!folder) {
    *code = kNoFolder;
    return nullptr;
  }
  std::wstring dir(folder, ::wcsnlen(folder, kFolderLimit));
  // An empty folder means the executable's directory.
  if (dir.empty()) {
    const std::wstring exe = ExecutablePath();
    if (exe.empty()) {
      *code = kNoExecutablePath;
      return nullptr;
    }
    const size_t slash = exe.find_last_of(L'\\');
    if (slash == std::wstring::npos) {
      *code = kNoBackslash;
      return nullptr;
    }
    dir = exe.substr(0, slash);
  }
  // Adds a separator so L"C:\\a" becomes L"C:\\a\\tamsil.dll".
  if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
  platform::LibraryHandle handle = nullptr;
  switch (platform::LoadLibraryChecked(dir + kLibraryName, platform::IsElevated(), &handle)) {
    case platform::LibraryLoad::kMissing:
      *code = kFileMissing;
      return nullptr;
    case platform::LibraryLoad::kNotLoaded:
      *code = kLoadFailed;
      return nullptr;
    case platform::LibraryLoad::kLoaded:
      break;
  }
  // module_ is set only on success; after a failure the next call tries to load again.
  module_ = handle;
  *code = kOk;
  return module_;
}

TamsilLibrary::Code TamsilLibrary::Init(std::map<std::string, std::string> params, char flag, const wchar_t* folder) {
  std::lock_guard lock(init_mutex_);
  // Once initialised, later calls return kOk and ignore their arguments.
  if (initialized_) return kOk;
  int code = kOk;
  if (!Load(&code, folder)) return static_cast<Code>(code);
  auto a1 = reinterpret_cast<A1>(platform::GetProcAddress(module_, "a1"));
  if (!a1) return kNoInitExport;
  // An empty map gives an empty string, not "{}".
  const std::string text = params.empty() ? std::string() : MapToJsonObject(params);
  if (a1(kReportAppKey, 0, "", text.c_str(), "", flag) != 0) return kInitFailed;
  app_key_ = kReportAppKey;
  initialized_ = true;
  return kOk;
}

std::array<char, TamsilLibrary::kIdSize> TamsilLibrary::GetId() {
  std::string key;
  platform::LibraryHandle module = nullptr;
  {
    std::lock_guard lock(init_mutex_);
    if (initialized_) {
      key = app_key_;
      module = module_;
    }
  }
  // The key and module are copied under init_mutex_ first, so the two mutexes are never held
  // together.
  std::lock_guard lock(query_mutex_);
  // The id is fetched only while it is still empty; a failed query leaves it zeroed and is tried
  // on the next call. Before Init this returns an all-zero array.
  if (module && id_[0] == '\0') {
    if (auto b = reinterpret_cast<B>(platform::GetProcAddress(module, "b"))) {
      std::array<char, kIdSize> buffer{};
      if (b(key.c_str(), buffer.data(), static_cast<int>(buffer.size())) == 0) id_ = buffer;
    }
  }
  return id_;
}

bool InitTamsil() {
  static auto* mu = new std::mutex();
  static bool ready = false;  // guarded by mu
  std::lock_guard lock(*mu);
  if (ready) return true;
  auto& library = TamsilLibrary::GetInstance();
  const std::wstring folder = ModuleDir();
  TamsilLibrary::Code code =
      library.Init({{"GUID", MarletClient::MarletDeviceId()}}, 1, folder.c_str());
  if (code != TamsilLibrary::kOk) code = library.Init({}, 0, L"");
  // A failure is not cached, so the next call makes both attempts again.
  ready = code == TamsilLibrary::kOk;
  return ready;
}

std::string GetTamsilId() {
  static auto* mu = new std::mutex();
  static auto* cached = new std::string();  // guarded by mu
  {
    std::lock_guard lock(*mu);
    if (!cached->empty()) return *cached;
  }
  if (!InitTamsil()) return std::string();
  std::lock_guard lock(*mu);
  // Checked again because another caller may have filled the cache while the lock was released.
  if (cached->empty()) {
    const auto id = TamsilLibrary::GetInstance().GetId();
    *cached = std::string(id.data(), ::strnlen(id.data(), id.size()));
  }
  return *cached;
}

// Keys are written unescaped and in map order: {{"a","x"},{"b","y"}} gives {"a":"x","b":"y"}, and
// an empty map gives "{}".
std::string MapToJsonObject(const std::map<std::string, std::string>& params) {
  std::string out = "{";
  for (const auto& [key, value] : params) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":\"";
    out += EscapeJsonString(value);
    out += '"';
  }
  out += '}';
  return out;
}

std::string EscapeJsonString(const std::string& text) {
  // Text with no quote, backslash or byte 1 to 31 is returned unchanged.
  const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return c == '"' || c == '\\' || (b >= 1 && b <= 31);
  });
  if (plain) return text;
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\0':
        // On this path a NUL ends the result there.
        return out;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  return out;
}

// std::nullopt clears the test path and restores the real executable path and module folder.
void SetTamsilExecutablePathForTesting(std::optional<std::wstring> path) {
  std::lock_guard lock(TestPathMutex());
  TestPath() = std::move(path);
}
