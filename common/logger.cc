#include "common/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "platform/machine.h"

namespace fs = std::filesystem;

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

Logger& Logger::GetInstance() {
  // Never destroyed: detached threads may still log while static objects are torn
  // down. An exit hook closes it instead, so the end of the queue still reaches disk.
  static Logger* logger = [] {
    auto* l = new Logger();
    std::atexit([] { GetInstance().Close(); });
    return l;
  }();
  return *logger;
}

Logger::Logger() = default;

Logger::~Logger() { Close(); }

void Logger::Open(std::string_view name, std::ios::openmode mode) {
  const std::wstring temp = platform::Machine::Current().TempPath();
  OpenIn(platform::Machine::Current().ToHostPathForWrite(temp + L"Obrisk\\Velmoro"), name, mode);
}

void Logger::OpenIn(const fs::path& folder, std::string_view name, std::ios::openmode mode) {
  std::call_once(open_once_, [&] {
    std::error_code ec;
    if (fs::exists(folder, ec) && !fs::is_directory(folder, ec)) fs::remove_all(folder, ec);
    if (!fs::exists(folder, ec)) fs::create_directories(folder, ec);
    path_ = folder / (std::string(name) + ".log");
    // Each line and its line feed go out in one write() on an O_APPEND descriptor, so
    // lines of other processes logging to the same file (a second installer, the
    // installed product) land between whole lines, never inside one.
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | ((mode & std::ios::app) ? 0 : O_TRUNC);
    fd_ = ::open(path_.c_str(), flags, 0644);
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
  if (fd_ >= 0 && running_.load())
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

void Logger::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Logger::WriteLine(std::string line) {
  if (fd_ < 0) return;
  line.push_back('\n');
  std::string_view rest(line);
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk loses the line, never the installer
    rest.remove_prefix(static_cast<size_t>(n));
  }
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
