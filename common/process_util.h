// Process, resource and system helpers shared by start-up and the install engine.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// A module handle; only the running executable's resources exist here.
using ModuleHandle = void*;
ModuleHandle CurrentModule();

// Writes the resource (type, id) of `module` to `path`, replacing the file. 0 on success,
// else a Windows error: 87 for a missing argument, 1813 for a missing or empty resource,
// the file's error when it cannot be created or written whole. A caller that gets 0 has
// the whole resource in the file.
uint32_t ExtractResourceToFile(ModuleHandle module, int id, const std::wstring& path, const std::wstring& type);

// Running processes by executable file name (case-insensitive), in snapshot order.
std::vector<uint32_t> OpenProcessesByName(const std::wstring& exe_name);
uint32_t FindProcessIdByName(const std::wstring& exe_name);  // 0 when none

// Directory of the running executable (Windows path), empty on failure.
std::wstring GetCurrentModuleDir();

// The CPU share of one process over the whole machine. Sample may be called from several
// threads; one samples at a time, the others get the cached value.
struct CpuUsage {
  explicit CpuUsage(uint32_t pid) : process_id(pid) {}

  int16_t Sample();

  uint64_t last_system_kernel_time = 0;
  uint64_t last_system_user_time = 0;
  uint64_t last_process_kernel_time = 0;
  uint64_t last_process_user_time = 0;
  std::atomic<int16_t> last_percent{-1};  // read by callers that find a sample running
  uint64_t last_sample_tick = 0;
  std::atomic<int32_t> busy{0};
  uint32_t process_id;
  // Milliseconds since boot; tests replace it.
  std::function<uint64_t()> tick_count;
};

std::wstring GetLocaleCountryCode();  // "DE", or "DEFAULT_VALUE"
std::wstring GetLocaleLanguageTag();  // "de-DE"; an unreadable part is "DEFAULT_VALUE"

struct PowerStatus {
  bool ac_online = true;
  bool battery_saver = false;
  double battery_fraction = 1.0;
  double remaining_seconds = 0;
  int32_t ac_line_status = 255;
  int32_t power_strategy = 0;
  bool has_battery = false;
};
void GetPowerStatus(PowerStatus& status);
namespace platform {
struct SystemPowerStatus;
}
// The rules of GetPowerStatus on one system answer (null: the query failed).
void FillPowerStatus(const platform::SystemPowerStatus* system, PowerStatus& status);

// Tells whether the named mutex ("Global\" + name when global) existed before; when it
// did not, holds it for the rest of the process (when it did, nothing is kept). A mutex
// that cannot be made or opened also answers true: the caller must not go on as if it
// were alone.
bool CheckAndHoldNamedMutex(const std::string& name, bool global);
// The installer's single-instance test: download-only installers (install action 1) are
// per channel, in the session's namespace unless elevated; all others share one global
// mutex.
bool IsAnotherInstallerRunning(uint64_t channel_id, int install_action, bool elevated);

// Runs `file` with the Windows command-line tail `parameters` (split by the Windows rules
// into the child's argv). With wait: the exit code; without: 0 once started. A Windows
// error code when it cannot be started. The wait ends early, the program left running,
// after `timeout_ms` (1460, ERROR_TIMEOUT) or once `stopped` returns true (1223,
// ERROR_CANCELLED; checked about five times a second).
uint32_t ShellExecuteOpen(const std::wstring& file, const std::wstring& parameters, bool wait,
                          const std::wstring& directory, uint8_t show, uint32_t timeout_ms = 0xFFFFFFFFu,
                          const std::function<bool()>& stopped = {});

// ShellExecuteOpen with wait, waiting at most `wait_limit_ms`: a child still running then
// is ended. The outcome tells an exit code from a start failure or a kill, which the
// bare code cannot. In both, a bare file name without a directory runs from System32 alone
// (".exe" added when it has no extension), never from PATH.
struct ShellRunResult {
  enum Outcome { kNotStarted, kExited, kKilled } outcome = kNotStarted;
  uint32_t code = 0;  // exit code, else a Windows error
};
// `stopped`, when given, is polled while waiting (every kShellStopPollMs); once it returns
// true the child is ended as at the limit.
inline constexpr uint32_t kShellStopPollMs = 100;
ShellRunResult ShellExecuteOpenBounded(const std::wstring& file, const std::wstring& parameters,
                                       const std::wstring& directory, uint8_t show, uint32_t wait_limit_ms,
                                       const std::function<bool()>& stopped = {});

// regsvr32 /s [/u] "path": its exit code, -1 when it cannot be started.
int32_t RegisterComDll(const std::wstring& path, bool unregister);

// Calls `fn` up to `count` times until it returns true, sleeping `interval_ms` after each
// failure. `sleep` defaults to a real sleep.
bool RetryUntilSuccess(const std::function<bool()>& fn, int count, int interval_ms,
                       const std::function<void(int)>& sleep = {});

// A once-only mark: REG_QWORD value_name under HKCU\<product key>\Mark.
struct RegistryMark {
  explicit RegistryMark(const std::wstring& value_name);
  bool IsMarked() const;
  bool SetMark() const;

  std::wstring value_name;
  std::wstring key_path;
};

// One value: backslashes doubled, quotes escaped, in double quotes, then a blank.
std::wstring QuoteCommandLineValue(const std::string& value);
// "--name " + QuoteCommandLineValue(value) for each option in name order.
std::wstring BuildCommandLine(const std::map<std::string, std::string>& options);
