/*
 * Process, shell and system helpers for the installer: extracting embedded resources to disk,
 * finding and starting processes, sampling CPU use, and reading locale and power state. Named
 * objects guard against a second installer. Programs are started through ResolveProgram, which
 * takes a bare name only from System32, and their parameters are split by the Windows rules.
 * QuoteCommandLineValue and BuildCommandLine produce text in the form that splitting takes apart
 * again. Named presence objects, once held, stay in a never-freed table until the process ends.
 * Failures come back as Windows error codes from the local constants.
 */
#include "common/process_util.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/named_objects.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "platform/win.h"

namespace {
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorResourceNotFound = 1814;  // ERROR_RESOURCE_NAME_NOT_FOUND
constexpr uint32_t kErrorWriteFault = 29;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorCancelled = 1223;
constexpr uint32_t kErrorTimeout = 1460;
// Its address serves as the non-null module handle that CurrentModule returns.
int g_module_anchor;
}  // namespace

ModuleHandle CurrentModule() { return &g_module_anchor; }

uint32_t ExtractResourceToFile(ModuleHandle module, int id, const std::wstring& path, const std::wstring& type) {
  // A null module or any empty string is rejected with the invalid-parameter code before the
  // resource is looked up.
  if (module == nullptr || path.empty() || type.empty()) return kErrorInvalidParameter;
  const auto data = platform::FindResourceData(type, id);
  if (data.empty()) return kErrorResourceNotFound;
  namespace files = platform::files;
  // The parent folders are created first; for a path without a backslash nothing is created.
  if (const size_t slash = path.find_last_of(L'\\'); slash != std::wstring::npos)
    files::CreateDirectories(path.substr(0, slash));
  files::File out;
  if (const uint32_t e = out.Open(path, files::File::Mode::kCreate))
    return e == files::kErrorAccessDenied ? kErrorAccessDenied : kErrorPathNotFound;
  uint32_t e = out.Write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  const uint32_t closed = out.Close();
  // A close error counts only when the write succeeded, so the first failure is the one reported.
  if (e == 0) e = closed;
  if (e != 0) {
    // A partial file is worse than none: whoever loads it would fail far from here.
    files::DeleteFile(path);
    // Disk full is passed through; every other write or close failure becomes a write fault.
    return e == files::kErrorDiskFull ? kErrorDiskFull : kErrorWriteFault;
  }
  return 0;
}

std::vector<uint32_t> OpenProcessesByName(const std::wstring& exe_name) { return platform::FindProcessesByName(exe_name); }

uint32_t FindProcessIdByName(const std::wstring& exe_name) {
  const auto pids = platform::FindProcessesByName(exe_name);
  // Returns the first pid in the platform's list, or 0 when none matches.
  return pids.empty() ? 0 : pids.front();
}

std::wstring GetCurrentModuleDir() {
  const std::wstring exe = platform::ExecutablePath();
  // An executable path longer than 260 characters, or one with no backslash, gives an empty
  // folder.
  if (exe.empty() || exe.size() > 260) return {};
  const size_t slash = exe.find_last_of(L'\\');
  return slash == std::wstring::npos ? std::wstring() : exe.substr(0, slash);
}

int16_t CpuUsage::Sample() {
  // Re-entrancy guard: a caller that finds another sample in progress gets the last percentage at
  // once instead of waiting.
  if (busy.fetch_add(1) != 0) {
    const int16_t cached = last_percent;
    busy.fetch_sub(1);
    return cached;
  }
  // An injected tick source replaces the system clock when one is set.
  const uint64_t now = tick_count ? tick_count() : platform::TickCount64();
  platform::SystemTimes sys;
  uint64_t proc_kernel = 0, proc_user = 0;
  // Samples at most once every 250 ms. Between samples, and whenever either time query fails, the
  // stored percentage is returned unchanged.
  if (now - last_sample_tick > 250 && platform::GetSystemTimes(&sys) &&
      platform::GetProcessTimes(process_id, &proc_kernel, &proc_user)) {
    // The very first sample only records the baseline times, since a percentage needs two
    // readings.
    if (last_sample_tick != 0) {
      const uint64_t system_delta = (sys.kernel + sys.user) - (last_system_kernel_time + last_system_user_time);
      if (system_delta != 0) {
        const uint64_t process_delta =
            (proc_kernel + proc_user) - (last_process_kernel_time + last_process_user_time);
        // The percentage of system time the process used since the last sample: 50 process units
        // over 400 system units gives 12 (12.5 truncated).
        last_percent.store(static_cast<int16_t>(static_cast<double>(process_delta) * 100.0 /
                                                static_cast<double>(system_delta)));
      }
    }
    last_system_kernel_time = sys.kernel;
    last_system_user_time = sys.user;
    last_process_kernel_time = proc_kernel;
    last_process_user_time = proc_user;
    last_sample_tick = now;
  }
  const int16_t result = last_percent;
  busy.fetch_sub(1);
  return result;
}

std::wstring GetLocaleCountryCode() {
  const auto country = platform::LocaleCountry();
  // Without a country, the literal "DEFAULT_VALUE" is returned.
  return country ? platform::Utf8ToWide(*country) : L"DEFAULT_VALUE";
}

std::wstring GetLocaleLanguageTag() {
  const auto language = platform::LocaleLanguage();
  // Joins language and country with a hyphen: "en" and "US" give "en-US"; either part falls back
  // to "DEFAULT_VALUE".
  return (language ? platform::Utf8ToWide(*language) : L"DEFAULT_VALUE") + L"-" + GetLocaleCountryCode();
}

void GetPowerStatus(PowerStatus& status) {
  platform::SystemPowerStatus s;
  FillPowerStatus(platform::GetSystemPowerStatus(&s) ? &s : nullptr, status);
}

void FillPowerStatus(const platform::SystemPowerStatus* system, PowerStatus& status) {
  if (system == nullptr) {
    // With no system answer, the status reads as mains power, full charge and no remaining time;
    // ac_line_status and has_battery are left as they were.
    status.ac_online = true;
    status.battery_saver = false;
    status.battery_fraction = 1.0;
    status.remaining_seconds = 0;
    return;
  }
  const platform::SystemPowerStatus& s = *system;
  // 255 means the percentage is unknown and reads as full; 80 gives 0.8.
  status.battery_fraction = s.battery_life_percent == 255 ? 1.0 : s.battery_life_percent / 100.0;
  status.battery_saver = s.system_status_flag != 0;
  status.ac_line_status = s.ac_line_status;
  // Bit 128 of the battery flag marks a system without a battery.
  status.has_battery = (s.battery_flag & 128) == 0;
  status.ac_online = s.ac_line_status != 0;
  uint32_t seconds = 0;
  // On battery, the remaining time is the time left. On mains and not full, it is the full-charge
  // lifetime. On mains and full, it stays 0.
  if (s.ac_line_status == 0) {
    seconds = s.battery_life_time;
  } else if (status.battery_fraction != 1.0) {
    seconds = s.battery_full_life_time;
  }
  // 0xFFFFFFFF, an unknown time, becomes -1.
  status.remaining_seconds = seconds == 0xFFFFFFFFu ? -1.0 : static_cast<double>(seconds);
}

namespace {
// Held for the life of the process; the system drops the objects when it ends.
std::mutex& MutexTableLock() {
  // The lock and the table are allocated once and never freed, so entries survive static
  // destruction at exit.
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::string, std::unique_ptr<platform::kobj::PresenceObject>>& MutexTable() {
  static auto* table = new std::map<std::string, std::unique_ptr<platform::kobj::PresenceObject>>;
  return *table;
}
}  // namespace

bool CheckAndHoldNamedMutex(const std::string& name, bool global) {
  // Global objects get the "Global\" prefix and are shared across sessions; the others live in the
  // session's own namespace.
  const std::string full = global ? fmt::format("{}{}", "Global\\", name) : name;
  auto presence = std::make_unique<platform::kobj::PresenceObject>();
  bool existed = false;
  if (!presence->Hold(full, &existed)) {
    // When the object cannot be held at all, the call answers as if another installer runs.
    LOG_WRITE("named mutex {} cannot be held, error {}", full, presence->error());
    return true;
  }
  // A refused process lets go at once: held until it exits (a message box left open),
  // it would keep every later installer out while none runs.
  if (existed) return true;
  // Stored by full name, so the object stays held for the life of the process; a second call with
  // the same name finds it existing and returns true.
  std::lock_guard lock(MutexTableLock());
  MutexTable()[full] = std::move(presence);
  return false;
}

bool IsAnotherInstallerRunning(uint64_t channel_id, int install_action, bool elevated) {
  // Install action 1 uses a per-channel name, the executable name plus a hyphen and the channel
  // id, which is global only when elevated; every other action shares one global name.
  if (install_action == 1) return CheckAndHoldNamedMutex(fmt::format("{}-{}", "VelmoroInstaller.exe", channel_id), elevated);
  return CheckAndHoldNamedMutex("VelmoroInstaller.exe", true);
}

namespace {
std::wstring ResolveProgram(const std::wstring& file, const std::wstring& directory) {
  // A drive-letter path with either kind of separator is used unchanged.
  const bool absolute = file.size() >= 3 && file[1] == L':' && (file[2] == L'\\' || file[2] == L'/');
  if (absolute) return file;
  // A bare system tool ("dxdiag") comes from System32 alone, never from PATH or the
  // current folder, where anyone could have planted one.
  if (directory.empty() && !file.empty() && file.find_first_of(L"\\/:") == std::wstring::npos && file != L"." &&
      file != L"..") {
    const bool has_extension = file.find(L'.') != std::wstring::npos;
    return platform::Machine::Current().KnownFolderPath(platform::KnownFolder::kSystem32) + L"\\" + file +
           (has_extension ? L"" : L".exe");
  }
  // A name or relative path with a folder is joined to it: "setup.exe" in "D:\x" gives
  // "D:\x\setup.exe". Without a folder, a name containing separators resolves to nothing.
  if (directory.empty() || file.empty()) return {};
  return directory + (directory.back() == L'\\' ? L"" : L"\\") + file;
}
}  // namespace

uint32_t ShellExecuteOpen(const std::wstring& file, const std::wstring& parameters, bool wait,
                          const std::wstring& directory, uint8_t show, uint32_t timeout_ms,
                          const std::function<bool()>& stopped) {
  // Web addresses go to the default browser.
  const std::wstring scheme = platform::FoldCase(file.substr(0, 8));
  if (scheme.starts_with(L"http://") || scheme.starts_with(L"https://"))
    return platform::OpenUrlInBrowser(file) ? 0 : kErrorFileNotFound;
  const std::wstring program = ResolveProgram(file, directory);
  if (program.empty()) return kErrorFileNotFound;
  // The child's argv is what its runtime would make of the line on Windows.
  std::vector<std::wstring> args = platform::SplitCommandLine(L"x " + parameters);
  args.erase(args.begin());
  platform::StartOptions options;
  options.working_directory = directory;
  uint32_t error = 0;
  auto child = platform::ChildProcess::Start(program, args, options, &error);
  if (!child) return error;
  if (!wait) return 0;
  // Waits in 200 ms slices whenever a stop check or a finite timeout needs polling; otherwise one
  // unbounded wait is used.
  constexpr uint32_t kSliceMs = 200;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    uint32_t slice = kSliceMs;
    if (timeout_ms != platform::kWaitInfinite) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (waited.count() >= timeout_ms) return kErrorTimeout;
      // The last slice is shortened so the total wait stays within timeout_ms: with 450 ms allowed
      // and 400 ms elapsed, the slice is 50 ms.
      slice = std::min<uint32_t>(kSliceMs, timeout_ms - static_cast<uint32_t>(waited.count()));
    }
    const auto result = child->Wait(stopped || timeout_ms != platform::kWaitInfinite ? slice : platform::kWaitInfinite);
    // The child's own exit code is returned as the result, so a non-zero exit code reads like an
    // error code.
    if (result == platform::ProcessWait::kExited) return *child->exit_code();
    // A failed wait is reported as a write fault.
    if (result == platform::ProcessWait::kFailed) return kErrorWriteFault;
    if (stopped && stopped()) return kErrorCancelled;
  }
}

ShellRunResult ShellExecuteOpenBounded(const std::wstring& file, const std::wstring& parameters,
                                       const std::wstring& directory, uint8_t show, uint32_t wait_limit_ms,
                                       const std::function<bool()>& stopped) {
  ShellRunResult result;
  const std::wstring program = ResolveProgram(file, directory);
  if (program.empty()) {
    result.code = kErrorFileNotFound;
    return result;
  }
  std::vector<std::wstring> args = platform::SplitCommandLine(L"x " + parameters);
  args.erase(args.begin());
  platform::StartOptions options;
  options.working_directory = directory;
  uint32_t error = 0;
  auto child = platform::ChildProcess::Start(program, args, options, &error);
  if (!child) {
    result.code = error;
    return result;
  }
  platform::ProcessWait waited = platform::ProcessWait::kTimeout;
  // Without a stop check there is one wait bounded by wait_limit_ms. With one, the wait is polled
  // in slices of at most kShellStopPollMs until the deadline passes or the check reports a stop.
  if (!stopped) {
    waited = child->Wait(wait_limit_ms);
  } else {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_limit_ms);
    while (!stopped()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      waited = child->Wait(static_cast<uint32_t>(std::min<int64_t>(left.count(), kShellStopPollMs)));
      if (waited != platform::ProcessWait::kTimeout) break;
    }
  }
  // Anything but an exit with a known code (a timeout, a stop or a failed wait) kills the child
  // and waits for it to end, reporting kKilled with a write fault.
  if (waited == platform::ProcessWait::kExited && child->exit_code()) {
    result.outcome = ShellRunResult::kExited;
    result.code = *child->exit_code();
    return result;
  }
  child->Kill();
  child->Wait(platform::kWaitInfinite);
  result.outcome = ShellRunResult::kKilled;
  result.code = kErrorWriteFault;
  return result;
}

int32_t RegisterComDll(const std::wstring& path, bool unregister) {
  return static_cast<int32_t>(platform::Regsvr32(path, unregister));
}

bool RetryUntilSuccess(const std::function<bool()>& fn, int count, int interval_ms,
                       const std::function<void(int)>& sleep) {
  // fn runs at most count times; a count of 0 or less returns false without calling it. A sleep
  // follows each failure, the last one included.
  for (int i = 0; i < count; ++i) {
    if (fn()) return true;
    if (interval_ms > 0) {
      // An injected sleep replaces the real one when given.
      if (sleep) {
        sleep(interval_ms);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
      }
    }
  }
  return false;
}

RegistryMark::RegistryMark(const std::wstring& name)
    : value_name(name), key_path(ProductPaths::GetInstance().GetRegistryKey(0) + L"\\Mark") {}

// Any non-zero value counts as marked; a missing value reads as 0.
bool RegistryMark::IsMarked() const { return ReadRegistryQword(Hive::kCurrentUser, key_path, value_name, 0) != 0; }

bool RegistryMark::SetMark() const { return WriteRegistryQword(Hive::kCurrentUser, key_path, value_name, 1); }

std::wstring QuoteCommandLineValue(const std::string& value) {
  // Backslashes are doubled only where the splitter reads them as escapes: before a quote
  // and before the closing quote. Everywhere else a backslash stands for itself, so a
  // doubled one would reach the child doubled.
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : value) {
    // Backslashes are counted, not copied, until the next character shows whether they precede a
    // quote.
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Before a quote, n backslashes become 2n+1: a\"b becomes a\\\"b.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out += "\" ";
  return platform::Utf8ToWide(out);
}

std::wstring BuildCommandLine(const std::map<std::string, std::string>& options) {
  std::wstring out;
  // std::map visits options in name order, so {"lang":"en"} and {"dir":"C:\x"} give --dir "C:\x"
  // --lang "en" with a trailing space.
  for (const auto& [name, value] : options) {
    out += platform::Utf8ToWide(fmt::format("--{} ", name));
    out += QuoteCommandLineValue(value);
  }
  return out;
}
