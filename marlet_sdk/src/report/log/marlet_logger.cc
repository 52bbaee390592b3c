#include "marlet_sdk/src/report/log/marlet_logger.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "marlet_sdk/src/report/utils/marletutils.h"
#include "platform/files.h"
#include "platform/process.h"

namespace Marlet {
namespace {

std::atomic<bool> g_log_disabled{false};
std::atomic<bool> g_log_torn_down{false};
std::atomic<uint64_t> g_rotate_threshold{8388608};

std::mutex& InstanceMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
std::atomic<Logger*> g_instance{nullptr};
std::wstring* g_folder_for_testing = nullptr;  // guarded by InstanceMutex

const char* LevelName(int level) {
  switch (level) {
    case 2: return "Warn";
    case 3: return "Error";
    default: return "Info";
  }
}

void CopyCut(char (&out)[260], const char* in) {
  std::snprintf(out, sizeof out, "%s", in ? in : "");
}

std::string FormatStamp(const LogTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d:%03d", t.year, t.month, t.day, t.hour, t.minute,
                t.second, t.millisecond);
  return buf;
}

// Windows folder of the running executable, without the trailing separator.
std::wstring ExecutableFolder() {
  const std::wstring exe = platform::ExecutablePath();
  const size_t cut = exe.find_last_of(L'\\');
  return cut == std::wstring::npos ? exe : exe.substr(0, cut);
}

// The facility refuses a Z: path (the host's own root, read-only), so nothing below
// writes there.
bool Rotate(const std::wstring& path) {
  const std::wstring backup = path + L".bak";
  platform::files::DeleteFile(backup);
  return platform::files::MoveFile(path, backup, true) == 0;
}

}  // namespace

void SetLogDisabled(bool disabled) { g_log_disabled.store(disabled); }

bool LogGateOpen() { return !g_log_disabled.load() && !g_log_torn_down.load(); }

LogTime CurrentLogTime() {
  using namespace std::chrono;
  const int64_t ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  LogTime t{};
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day_of_week = tm.tm_wday + 1;
  t.day = tm.tm_mday;
  t.day_of_year = tm.tm_yday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.millisecond = static_cast<int>(ms % 1000);
  t.epoch_ms = ms;
  t.valid = 1;
  return t;
}

Logger& Logger::GetInstance() {
  if (Logger* l = g_instance.load(std::memory_order_acquire)) return *l;
  std::lock_guard lock(InstanceMutex());
  if (Logger* l = g_instance.load(std::memory_order_relaxed)) return *l;
  // Never destroyed outside tests: statements may still arrive while static objects
  // are torn down. The exit hook stops the writer instead.
  static const bool hooked = [] { return std::atexit([] { Logger::TearDown(); }) == 0; }();
  (void)hooked;
  auto* l = new Logger();
  l->path_ = (g_folder_for_testing ? *g_folder_for_testing : ExecutableFolder()) + L"\\marlet_report.log";
  l->Start();
  g_instance.store(l, std::memory_order_release);
  return *l;
}

void Logger::Start() {
  // After teardown no thread is started: nothing would be left to wait for it.
  if (!g_log_torn_down.load()) writer_ = std::thread(&Logger::WriterLoop, this);
  Write(0, __FILE__, "Marlet::Logger::Start", __LINE__, static_cast<int>(platform::CurrentThreadId()), L"Start...");
}

void Logger::Write(int level, const char* file, const char* function, int line, int thread_id,
                   std::wstring message) {
  auto record = std::make_unique<LogRecord>();
  record->level = level;
  CopyCut(record->file, file);
  CopyCut(record->function, function);
  record->line = line;
  record->thread_id = thread_id;
  record->message = std::move(message);
  record->time = CurrentLogTime();
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(record));
  }
  signal_.notify_one();
}

void Logger::Open(bool truncate) {
  // A file that cannot be opened stays closed: lines are lost, as in an unwritable folder.
  if (file_.Open(path_, truncate ? platform::files::File::Mode::kCreate : platform::files::File::Mode::kAppend) != 0)
    return;
  if (file_.Size(&size_) != 0) file_.Close();
}

void Logger::WriteRecord(const LogRecord& r) {
  if (!file_.is_open()) return;
  // The file's name after its folder; '/' counts as well, as host builds name sources so.
  const char* name = r.file;
  for (const char* p = r.file; *p; ++p)
    if (*p == '\\' || *p == '/') name = p + 1;
  char header[512];
  // A longer header is cut to the buffer.
  if (std::snprintf(header, sizeof header, " [tid=%d][%s][%s:%s@:%d] ", r.thread_id, LevelName(r.level), name,
                    r.function, r.line) < 0)
    header[0] = '\0';
  Append(FormatStamp(r.time) + header + utils::Utf16ToUtf8(r.message.c_str(), static_cast<int>(r.message.size())) +
         "\r\n");
}

void Logger::Append(const std::string& line) {
  // A failed write closes the file: a line half-written must not be followed by others
  // as if the file were whole. Nowhere is left to say so.
  if (file_.Write(line) != 0) {
    file_.Close();
    return;
  }
  size_ += line.size();
}

void Logger::WriterLoop() {
  Open(false);
  for (;;) {
    std::deque<std::unique_ptr<LogRecord>> batch;
    {
      std::unique_lock lock(mutex_);
      while (queue_.empty() && !g_log_torn_down.load()) signal_.wait_for(lock, std::chrono::seconds(1));
      batch.swap(queue_);
    }
    for (auto& record : batch) {
      WriteRecord(*record);
      record.reset();
    }
    if (g_log_torn_down.load()) {
      // Records queued between the swap and the flag still belong to this run.
      std::lock_guard lock(mutex_);
      if (queue_.empty()) break;
      continue;
    }
    if (file_.is_open() && size_ > g_rotate_threshold.load()) {
      file_.Close();
      // A failed rename keeps the lines: the file is opened again for appending.
      Open(Rotate(path_));
    }
  }
  if (file_.is_open()) {
    Append(FormatStamp(CurrentLogTime()) + " End...\r\n");
    file_.Close();
  }
  uint64_t size = 0;
  if (platform::files::FileSize(path_, &size) == 0 && size > g_rotate_threshold.load()) Rotate(path_);
}

void Logger::TearDown() {
  g_log_torn_down.store(true);
  Logger* l = g_instance.load(std::memory_order_acquire);
  if (!l) return;
  {
    // Under the lock so the writer cannot test the flag, miss this wake and sleep.
    std::lock_guard lock(l->mutex_);
  }
  l->signal_.notify_all();
  std::lock_guard lock(InstanceMutex());
  if (l->writer_.joinable() && l->writer_.get_id() != std::this_thread::get_id()) l->writer_.join();
}

void Logger::SetFolderForTesting(const std::wstring& windows_folder) {
  std::lock_guard lock(InstanceMutex());
  delete g_folder_for_testing;
  g_folder_for_testing = windows_folder.empty() ? nullptr : new std::wstring(windows_folder);
}

void Logger::SetRotateThresholdForTesting(uint64_t bytes) { g_rotate_threshold.store(bytes); }

void Logger::ResetForTesting() {
  TearDown();
  std::lock_guard lock(InstanceMutex());
  delete g_instance.exchange(nullptr);
  g_log_torn_down.store(false);
}

LogStream::LogStream(int level, const char* file, const char* function, int line, int thread_id)
    : level_(level), file_(file), function_(function), line_(line), thread_id_(thread_id) {
  if (LogGateOpen()) message_.reserve(512);
}

LogStream::~LogStream() {
  if (!LogGateOpen()) return;
  Logger::GetInstance().Write(level_, file_, function_, line_, thread_id_, std::move(message_));
}

LogStream& LogStream::operator<<(const char* utf8) {
  if (LogGateOpen() && utf8) message_ += utils::Utf8ToUtf16(utf8, -1);
  return *this;
}

LogStream& LogStream::operator<<(const std::string& utf8) {
  if (LogGateOpen()) message_ += utils::Utf8ToUtf16(utf8.data(), static_cast<int>(utf8.size()));
  return *this;
}

LogStream& LogStream::operator<<(const std::wstring& text) {
  if (LogGateOpen()) message_ += text;
  return *this;
}

LogStream& LogStream::operator<<(int64_t value) {
  if (LogGateOpen()) message_ += std::to_wstring(value);
  return *this;
}

LogStream& LogStream::operator<<(uint64_t value) {
  if (LogGateOpen()) message_ += std::to_wstring(value);
  return *this;
}

}  // namespace Marlet
