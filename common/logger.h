// The installer's process-wide file logger: callers format a line and queue it; one
// writer thread appends the queue to the log file.
#pragma once
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <ios>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"

struct LogFormat {
  // Implicit, so a call site reads like an ordinary formatting call.
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  LogFormat(const S& fmt, std::source_location loc = std::source_location::current(),
            uint32_t tid = platform::CurrentThreadId())
      : format(fmt), thread_id(tid), location(loc) {}

  std::string_view format;
  uint32_t thread_id;
  std::source_location location;
};

// "void ns::Cls::Fn(int)" -> "Fn"; lambdas report their enclosing function.
std::string_view BareFunctionName(std::string_view pretty);

class Logger {
 public:
  static Logger& GetInstance();
  // Tests only: closes the process's logger and puts a new one in its place, as in a new
  // process, so that the next Open or OpenIn takes effect. Call while no other thread logs.
  static void ResetForTesting();

  Logger();
  // Closing on destruction keeps a forgotten Close from ending the process abnormally.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens <temp>\Obrisk\Velmoro\<name>.log; only the first call has an effect. Without
  // std::ios::app in `mode` the log starts empty. A log that cannot be opened leaves the
  // logger running without a file: lines are dropped, never the installer.
  void Open(std::string_view name, std::ios::openmode mode);
  // Same, in an explicit folder (a Windows path; tests and tools).
  void OpenIn(std::wstring_view folder, std::string_view name, std::ios::openmode mode);
  // Writes the end banner, drains the queue, stops the writer and closes the file.
  void Close();

  template <typename... Args>
  void Write(LogFormat fmt, Args&&... args) {
    if (!running_.load()) return;
    std::string message = fmt::vformat(fmt.format, fmt::make_format_args(args...));
    Queue(fmt, std::move(message));
  }
  void WriteRaw(std::string_view text);

  static std::string FormatTimePrefix();

  // The log's Windows path; empty before the first open.
  std::wstring path() const { return path_; }
  bool running() const { return running_.load(); }

 private:
  void Queue(const LogFormat& fmt, std::string message);
  void WriterLoop();
  void WriteLine(std::string line);
  void CloseFile();

  std::wstring path_;
  // Appending, one write per line: other processes append to the same file.
  platform::files::File file_;
  std::atomic<bool> running_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread writer_;
  std::once_flag open_once_;
  std::deque<std::string> queue_;
};

#define LOG_WRITE(...) ::Logger::GetInstance().Write(__VA_ARGS__)
