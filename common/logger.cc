#include "common/logger.h"

#include <chrono>
#include <cstdlib>
#include <vector>
#include <ctime>

#include "platform/machine.h"
#include "platform/text.h"

namespace files = platform::files;

namespace {
constexpr std::string_view kStartBanner =
    "\n\n=================================================================\n{} log start";
constexpr std::string_view kEndBanner =
    "{} log end\n=================================================================";
}  // namespace

std::string_view BareFunctionName(std::string_view pretty) {
  // Cut the parameter list: the first '(' that is not part of "operator()".
  size_t paren = pretty.find('(');
  while (paren != std::string_view::npos && paren >= 8 && pretty.substr(paren - 8, 8) == "operator")
    paren = pretty.find('(', paren + 2);
  std::string_view head = pretty.substr(0, paren);
  // Drop the return type, then the class and namespace qualifiers (skipping template
  // arguments, whose "::" and blanks do not separate the name).
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '<') ++depth;
    else if (c == '>') --depth;
    else if (depth == 0 && c == ' ') start = i + 1;
    else if (depth == 0 && c == ':' && i + 1 < head.size() && head[i + 1] == ':') start = i + 2;
  }
  return head.substr(start);
}

namespace {

// Never destroyed: detached threads may still log while static objects are torn down. An
// exit hook closes it instead, so the end of the queue still reaches disk.
std::atomic<Logger*>& LoggerSlot() {
  static std::atomic<Logger*> logger{[] {
    auto* l = new Logger();
    std::atexit([] { Logger::GetInstance().Close(); });
    return l;
  }()};
  return logger;
}

}  // namespace

Logger& Logger::GetInstance() { return *LoggerSlot().load(); }

void Logger::ResetForTesting() {
  Logger* old = LoggerSlot().exchange(new Logger());
  old->Close();
  // Kept reachable, as the process's logger always is.
  static auto* retired = new std::vector<Logger*>;
  retired->push_back(old);
}

Logger::Logger() = default;

Logger::~Logger() { Close(); }

void Logger::Open(std::string_view name, std::ios::openmode mode) {
  const std::wstring temp = platform::Machine::Current().TempPath();
  OpenIn(temp + L"Obrisk\\Velmoro", name, mode);
}

void Logger::OpenIn(std::wstring_view folder, std::string_view name, std::ios::openmode mode) {
  std::call_once(open_once_, [&] {
    const files::Kind kind = files::KindOf(folder);
    if (kind != files::Kind::kMissing && kind != files::Kind::kFolder) files::RemoveTree(folder);
    if (kind != files::Kind::kFolder) files::CreateDirectories(folder);
    path_.assign(folder);
    if (!path_.empty() && path_.back() != L'\\') path_ += L'\\';
    path_ += platform::Utf8ToWide(name) + L".log";
    // Each line and its line feed go out in one write at the end of the file, so lines
    // of other processes logging to the same file (a second installer, the installed
    // product) land between whole lines, never inside one.
    if (file_.Open(path_, files::File::Mode::kAppend) == 0 && !(mode & std::ios::app) && file_.SetSize(0) != 0)
      file_.Close();  // as an open that cannot truncate: no log
    // An exception from the thread start leaves the once-flag unused, so Open can be retried.
    {
      std::lock_guard lock(mutex_);
      running_.store(true);
    }
    try {
      writer_ = std::thread(&Logger::WriterLoop, this);
    } catch (...) {
      std::lock_guard lock(mutex_);
      running_.store(false);
      CloseFile();
      throw;
    }
    WriteRaw(fmt::format(fmt::runtime(kStartBanner), FormatTimePrefix()));
  });
}

void Logger::Close() {
  if (file_.is_open() && running_.load())
    WriteRaw(fmt::format(fmt::runtime(kEndBanner), FormatTimePrefix()));
  {
    // Cleared under the mutex so the writer cannot test the flag, miss this wake and sleep.
    std::lock_guard lock(mutex_);
    running_.store(false);
  }
  wake_.notify_all();
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
  CloseFile();
}

void Logger::CloseFile() { file_.Close(); }

void Logger::WriteLine(std::string line) {
  if (!file_.is_open()) return;
  line.push_back('\n');
  // A full disk loses the line, never the installer; the next line is tried again.
  file_.Write(line);
}

void Logger::WriteRaw(std::string_view text) {
  if (!running_.load()) return;
  std::lock_guard lock(mutex_);
  if (!running_.load()) return;
  queue_.emplace_back(text);
  wake_.notify_one();
}

void Logger::Queue(const LogFormat& fmt, std::string message) {
  static const uint32_t pid = platform::CurrentProcessId();
  std::lock_guard lock(mutex_);
  if (!running_.load()) return;
  queue_.push_back(fmt::format("{}[{}.{}][{}]: {}", FormatTimePrefix(), fmt.thread_id, pid,
                               BareFunctionName(fmt.location.function_name()), message));
  wake_.notify_one();
}

std::string Logger::FormatTimePrefix() {
  using namespace std::chrono;
  const auto ticks = duration_cast<duration<int64_t, std::ratio<1, 10'000'000>>>(
                         system_clock::now().time_since_epoch())
                         .count();
  const std::time_t secs = static_cast<std::time_t>(ticks / 10'000'000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M:%S", &tm);
  return fmt::format("[{}.{:0>3}] ", buf, (ticks / 10'000) % 1000);
}

void Logger::WriterLoop() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return !queue_.empty() || !running_.load(); });
    while (!queue_.empty()) {
      std::string line = std::move(queue_.front());
      queue_.pop_front();
      WriteLine(std::move(line));
    }
    if (!running_.load()) return;  // queue drained: everything queued before Close is on disk
  }
}
