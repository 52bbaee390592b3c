// Starting, waiting for and finding processes, in the shape CreateProcess, WaitForSingleObject,
// GetExitCodeProcess and the Toolhelp snapshot give them.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct StartOptions {
  // Windows path of the working directory; empty keeps the caller's.
  std::wstring working_directory;
  // Collects what the child writes to its standard output and standard error (one pipe).
  bool capture_output = false;
};

enum class ProcessWait { kExited, kTimeout, kFailed };

inline constexpr uint32_t kWaitInfinite = 0xFFFFFFFFu;

// A process this process started. Not copyable; one thread at a time.
class ChildProcess {
 public:
  // Starts `program` (an absolute Windows path, mapped through the machine; never searched
  // for on a PATH and never run through a shell) with `args` as its argv[1...], exactly as
  // given. Null on failure with *error set to a Windows error code (2 file not found, 5
  // access denied, 87 bad argument, other values from the system). The child takes SIGTERM,
  // SIGINT and SIGHUP with their default action, unblocked, whatever this process or the
  // starting thread does with them.
  static std::unique_ptr<ChildProcess> Start(std::wstring_view program, const std::vector<std::wstring>& args,
                                             const StartOptions& options, uint32_t* error);
  // Host form: `argv[0]` is a host path. For the platform's own helpers.
  static std::unique_ptr<ChildProcess> StartHost(const std::vector<std::string>& argv, const StartOptions& options,
                                                 uint32_t* error);
  ~ChildProcess();  // does not stop a running child
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  uint32_t pid() const { return pid_; }
  // Waits up to timeout_ms (kWaitInfinite: no limit) for the child to end, reading its
  // output meanwhile when captured.
  ProcessWait Wait(uint32_t timeout_ms);
  // The exit status once Wait returned kExited: the exit code, or 128 + the signal number
  // for a child ended by a signal.
  std::optional<uint32_t> exit_code() const { return exit_code_; }
  // Everything captured so far.
  const std::string& output() const { return output_; }
  // Ends the child at once (TerminateProcess).
  bool Kill();

 private:
  ChildProcess() = default;
  void DrainOutput(bool until_eof);

  uint32_t pid_ = 0;
  int pidfd_ = -1;
  int out_fd_ = -1;
  std::optional<uint32_t> exit_code_;
  std::string output_;
};

// Ids of the running processes whose executable file name equals `file_name` without regard
// to case, in ascending id order. The full name comes from the process's executable link,
// else from its command line (never from the 15-character kernel name).
std::vector<uint32_t> FindProcessesByName(std::wstring_view file_name);

// Processor times in 100-ns units (GetSystemTimes, GetProcessTimes). The system kernel time
// includes idle time, as on Windows.
struct SystemTimes {
  uint64_t kernel = 0;
  uint64_t user = 0;
  uint64_t idle = 0;  // idle and I/O wait, part of `kernel`
};
bool GetSystemTimes(SystemTimes* out);
bool GetProcessTimes(uint32_t pid, uint64_t* kernel, uint64_t* user);
// Milliseconds since boot (GetTickCount64).
uint64_t TickCount64();

// regsvr32 has no twin here: calls are recorded in the machine root ("regsvr32.log", one
// line per call: "register <path>" or "unregister <path>"). Returns regsvr32's exit code:
// 0 when the DLL exists, 3 (it cannot be loaded) otherwise.
uint32_t Regsvr32(std::wstring_view dll_path, bool unregister);
std::vector<std::string> Regsvr32Calls();

}  // namespace platform
