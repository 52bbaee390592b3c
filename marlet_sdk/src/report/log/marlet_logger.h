// The report SDK's own diagnostic log, "marlet_report.log" beside the executable.
//
// Statements (LogStream) build one record each; Marlet::Logger queues it and a writer
// thread appends it to the file, rotating the file to ".bak" past 8 MiB. Nothing
// happens while the gate is closed (SDK logging off, or torn down at exit), and the
// logger is only created by the first statement that passes the gate.
//
// Any thread may log; Write never waits for the disk. The logger lives for the process;
// TearDown (also run at exit) wakes the writer, waits for it to write what it holds and
// the end line, and closes the file. A folder that cannot be written (a Z: path, which
// is the host's read-only root) loses every line silently.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/files.h"

namespace Marlet {

// The gate. log_disabled is set when the SDK starts with debug off.
void SetLogDisabled(bool disabled);
bool LogGateOpen();

struct LogTime {
  int year;
  int month;
  int day_of_week;  // 1-7, Sunday 1
  int day;
  int day_of_year;  // 0-365
  int hour;
  int minute;
  int second;
  int millisecond;
  int64_t epoch_ms;
  int valid;  // always 1
};
LogTime CurrentLogTime();

struct LogRecord {
  int level;
  char file[260];
  char function[260];
  int line;
  int thread_id;
  std::wstring message;
  LogTime time;
};

class Logger {
 public:
  // Created on first use (runs Start).
  static Logger& GetInstance();

  void Write(int level, const char* file, const char* function, int line, int thread_id, std::wstring message);

  // Sets log_torn_down, lets the writer finish its batch and the end line, and waits
  // for it. Statements are dropped afterwards.
  static void TearDown();

  const std::wstring& path() const { return path_; }

  // Tests: the folder (a Windows path) used by the next logger created, the rotation
  // threshold, and a way to drop a torn-down logger so a fresh one can start.
  static void SetFolderForTesting(const std::wstring& windows_folder);
  static void SetRotateThresholdForTesting(uint64_t bytes);
  static void ResetForTesting();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  Logger() = default;
  void Start();
  void WriterLoop();
  void WriteRecord(const LogRecord& record);
  void Open(bool truncate);
  void Append(const std::string& line);

  std::wstring path_;
  platform::files::File file_;
  uint64_t size_ = 0;  // of the open file, for the rotation
  std::thread writer_;
  std::mutex mutex_;
  std::condition_variable signal_;
  std::deque<std::unique_ptr<LogRecord>> queue_;
};

// One log statement: pieces are appended, and the record is handed to the logger when
// the statement ends, if the gate is still open.
class LogStream {
 public:
  LogStream(int level, const char* file, const char* function, int line, int thread_id);
  ~LogStream();
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  LogStream& operator<<(const char* utf8);
  LogStream& operator<<(const std::string& utf8);
  LogStream& operator<<(const std::wstring& text);
  LogStream& operator<<(int64_t value);
  LogStream& operator<<(uint64_t value);
  LogStream& operator<<(int value) { return *this << static_cast<int64_t>(value); }
  LogStream& operator<<(unsigned value) { return *this << static_cast<uint64_t>(value); }

 private:
  int level_;
  std::wstring message_;
  const char* file_;
  const char* function_;
  int line_;
  int thread_id_;
};

}  // namespace Marlet

// A statement at the call site: MARLET_LOG(1) << "text" << value;
#define MARLET_LOG(level) \
  ::Marlet::LogStream(level, __FILE__, __func__, __LINE__, static_cast<int>(::platform::CurrentThreadId()))
