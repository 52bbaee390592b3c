#include "env/opengl_demo.h"

#include "common/product_paths.h"
#include "common/registry_util.h"
#include "platform/files.h"
#include "platform/process.h"

namespace {

constexpr uint32_t kCheckerWaitLimitMs = 60000;
constexpr uint8_t kShowHide = 0;

std::wstring ResultKey() { return ProductPaths::GetInstance().GetEnvKey(); }

}  // namespace

OpenglDemo& OpenglDemo::GetInstance() {
  static OpenglDemo demo;
  return demo;
}

OpenglDemo::OpenglDemo(Runner runner) : runner_(std::move(runner)) {
  if (!runner_) {
    runner_ = [](const std::wstring& program, const std::wstring& directory, uint32_t limit_ms,
                 const std::function<bool()>& stopped) {
      return ShellExecuteOpenBounded(program, L"", directory, kShowHide, limit_ms, stopped);
    };
  }
}

OpenglDemo::~OpenglDemo() { Stop(); }

void OpenglDemo::Stop() {
  stopping_.store(true);
  WaitForRun();
}

void OpenglDemo::WaitForRun() {
  std::lock_guard lock(thread_mutex_);
  if (thread_.joinable()) thread_.join();
}

int32_t OpenglDemo::GetOpenglDemoResult() {
  const uint64_t stored = ReadRegistryQword(Hive::kLocalMachine, ResultKey(), L"OpenglDemoResult",
                                            static_cast<uint64_t>(int64_t{kNoOpenglDemoResult}));
  if (stored != static_cast<uint64_t>(int64_t{kNoOpenglDemoResult})) return static_cast<int32_t>(stored);
  if (stopping_.load()) return kNoOpenglDemoResult;
  std::call_once(thread_started_, [this] {
    // Owned rather than detached: the thread uses this object to its end.
    std::lock_guard lock(thread_mutex_);
    thread_ = std::thread([this] { OpenglCheckerThread(); });
  });
  return kNoOpenglDemoResult;
}

void OpenglDemo::OpenglCheckerThread() {
  std::call_once(run_done_, [this] { RunOpenglChecker(); });
}

int32_t OpenglDemo::RunOpenglChecker() {
  if (ReadRegistryQword(Hive::kLocalMachine, ResultKey(), L"OpenglDemoResult", 1) == 0) return 0;
  const std::wstring directory = ProductPaths::GetInstance().PeekComponentInstallDir(1);
  if (directory.empty()) return 0;
  const std::wstring program = directory + (directory.back() == L'\\' ? L"" : L"\\") + L"opengl_checker.exe";
  if (platform::files::KindOf(program) == platform::files::Kind::kMissing) return 0;
  // An elevated run of a file that a normal user could have replaced would hand that user
  // the administrator's rights.
  if (platform::IsElevated() && !platform::files::OnlyAdministratorsWrite(program)) return 0;
  if (stopping_.load()) return 0;
  bool stop_seen = false;  // the runner's own thread only
  const ShellRunResult run = runner_(program, directory, kCheckerWaitLimitMs, [this, &stop_seen] {
    if (stopping_.load()) stop_seen = true;
    return stop_seen;
  });
  // A start failure is not a result: storing one would stop every later process from
  // trying again. Nor is a kill at exit: the checker may well have passed given the time,
  // so a later run starts it again. Only a checker that outlived its own limit is failed.
  if (run.outcome == ShellRunResult::kNotStarted) return 0;
  if (run.outcome == ShellRunResult::kKilled && stop_seen) return 0;
  const int32_t code = static_cast<int32_t>(run.code);
  WriteRegistryQword(Hive::kLocalMachine, ResultKey(), L"OpenglDemoResult", static_cast<uint64_t>(int64_t{code}));
  return code;
}

int32_t GetOpenglDemoResult() { return OpenglDemo::GetInstance().GetOpenglDemoResult(); }
