// A confirmed quit with a thousand events still queued for the report thread: the run's
// log ends soon after the confirm (the report thread's drain is bounded), and every event
// the run handed in reaches the collector once, either from this run or from the next
// run over the same machine root, which sends what the first one kept in the SDK's
// store. The SDK numbers a run's events ("seq") in the order they were handed in, so the
// collector's events of the first run, ordered by "seq", are the events its log recorded
// as handed in, in that order, with no gap and none twice.
//
// VELMORO_TEST_INSTALLER measures another build; the test prints the exit's figures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "marlet_sdk/src/report/packaging/request_packaging.h"
#include "marlet_sdk/src/report/transport/marlet_request.h"
#include "tests/support/installer_root.h"
#include "tests/support/installer_services.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr int kClicks = 1000;
// A hang bound on the time from the confirm to "log end", not a figure: the time a drain
// without a bound would take to deliver every event handed in, at the pace the run's own
// report thread delivered them (which a loaded machine slows as much as it slows the
// quit), plus this much for the drain's second, the transport's grace and the waits of
// the exchanges under way at the stop. The quit keeps what it has not sent at a small
// fraction of a delivery's cost, so it stays far inside; the keep's cost itself is
// measured by report-keep-bench.
constexpr std::chrono::seconds kLogEndFixedPart(12);
// Hang bounds: a run of 1,000 clicks under a loaded sanitizer build, and the later run's
// sending of what the first one kept.
constexpr std::chrono::seconds kRunBound(180);
constexpr std::chrono::seconds kLaterRunBound(150);

// The installer under test; VELMORO_TEST_INSTALLER names another build (to measure one).
std::string InstallerExe() {
  const char* other = std::getenv("VELMORO_TEST_INSTALLER");
  return other && *other ? other : (testing_support::BuildDir() / "VelmoroInstaller.exe").string();
}

class InstallerRun {
 public:
  InstallerRun(const fs::path& root, const fs::path& script, const testing_support::ServiceProcess& service) {
    const std::string exe = InstallerExe();
    const std::string host = service.CollectorHost(), key = service.CollectorKeyVariable();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("VELMORO_MACHINE_ROOT", root.c_str(), 1);
      ::setenv("VELMORO_UI_SCRIPT", script.c_str(), 1);
      ::setenv("VELMORO_REPORT_RECORD", "1", 1);
      ::setenv(Marlet::kReportHostVariable, host.c_str(), 1);
      ::setenv(Marlet::kPublicKeyVariable, key.c_str(), 1);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execl(exe.c_str(), exe.c_str(), "--disable-self-update", "1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~InstallerRun() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Waits for the end; false (the run killed) past `limit`.
  bool Wait(std::chrono::seconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) break;
      if (got < 0 || std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ended_at_ = Clock::now();
    ended_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  bool started() const { return pid_ > 0; }
  int code() const { return code_; }
  Clock::time_point ended_at() const { return ended_at_; }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int code_ = -1;
  Clock::time_point ended_at_{};
};

// The events the run's log recorded as handed in, in order.
std::vector<std::string> HandedIn(const std::string& log) {
  static const std::regex line(R"(\]: report ([A-Za-z0-9_]+): \{)");
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string text;
  std::smatch m;
  while (std::getline(in, text))
    if (std::regex_search(text, m, line)) out.push_back(m[1]);
  return out;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(QuitWithQueuedEvents, LogEndsSoonAndEveryEventIsSentOnceByThisRunOrTheNext) {
  testing_support::UseServiceStandIn();
  testing_support::TempDir root, work;
  testing_support::ServiceProcess service({.collector = true});

  const fs::path clicks = work.path() / "clicks.jsonl";
  {
    std::ofstream script(clicks);
    script << R"({"op":"wait","window":"velmoro_install"})" "\n";
    for (int i = 0; i < kClicks; ++i)
      script << R"({"op":"click","window":"velmoro_install","control":"authorize_option"})" "\n";
    script << R"({"op":"close","window":"velmoro_install"})" "\n"
           << R"({"op":"wait","window":"velmoro_install_messagebox"})" "\n"
           << R"({"op":"click","window":"velmoro_install_messagebox","control":"confirm_btn"})" "\n";
  }
  InstallerRun first(root.path(), clicks, service);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(first.Wait(kRunBound)) << "the run with " << kClicks << " clicks did not end within " << kRunBound.count()
                                     << " s";
  const std::string log = testing_support::InstallerLog(root.path());
  ASSERT_EQ(log.find("ui script: step"), std::string::npos) << "a script step failed";
  const size_t end = log.rfind(" log end");
  ASSERT_NE(end, std::string::npos) << "no \"log end\"";
  // The script confirms as soon as the quit box is up: its line is the confirm, at most a
  // little early.
  const size_t confirm = log.rfind("message box quit_install_card");
  ASSERT_NE(confirm, std::string::npos) << "no quit box";
  const auto confirmed = testing_support::LogLineTime(log, confirm);
  const auto ended = testing_support::LogLineTime(log, end);
  ASSERT_TRUE(confirmed && ended);
  const std::vector<std::string> handed = HandedIn(log.substr(0, end));
  std::string loadavg;
  std::getline(std::ifstream("/proc/loadavg"), loadavg);
  std::printf("[exit bound] quit with %zu events handed in: %.2f s from the confirm to \"log end\", %.2f s from "
              "\"log end\" to the exit (code %d); load %s\n",
              handed.size(), Seconds(*ended - *confirmed), Seconds(first.ended_at() - *ended), first.code(),
              loadavg.c_str());
  const size_t kept_line = log.find("not sent by shutdown, kept for a later run");
  size_t kept_said = 0;
  if (kept_line != std::string::npos) {
    const std::string line =
        log.substr(log.rfind('\n', kept_line) + 1, log.find('\n', kept_line) - log.rfind('\n', kept_line) - 1);
    std::printf("%s\n", line.c_str());
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(report: ([0-9]+) event\(s\) not sent)"))) kept_said = std::stoul(m[1]);
  }
  // The line is written once the rows exist: never more said kept than wait in the store.
  {
    std::optional<fs::path> db;
    for (const auto& entry : fs::recursive_directory_iterator(root.path() / "drive_c"))
      if (entry.path().filename() == "mc_VLM25K7QX3RPT9WE_0e.db") db = entry.path();
    ASSERT_TRUE(db) << "no request store";
    FILE* out = ::popen(("sqlite3 '" + db->string() + "' 'SELECT count(*) FROM marlet_events WHERE running = 0'").c_str(), "r");
    ASSERT_NE(out, nullptr);
    char text[64] = {};
    const bool read = std::fgets(text, sizeof text, out) != nullptr;
    ::pclose(out);
    ASSERT_TRUE(read) << "the store could not be read";
    EXPECT_LE(kept_said, std::stoul(text)) << "the log says more events kept than the store holds";
  }
  std::string exit_lines;  // the log from the confirm on, without the events
  {
    std::istringstream in(log.substr(log.rfind('\n', confirm) + 1));
    for (std::string text; std::getline(in, text);)
      if (text.find("]: report ") == std::string::npos || text.find("]: report: ") != std::string::npos ||
          text.find("quit_install_card") != std::string::npos)
        exit_lines += text + "\n";
  }
  // The report thread's pace: the collector's events of this run carry the moment each was
  // delivered to the SDK ("event_time"); with the clicks queued faster than it delivers, the
  // typical gap between two deliveries is the time one takes.
  std::vector<long long> delivered_at;
  for (const auto& e : service.CollectorEvents()) delivered_at.push_back(std::stoll(e["params"]["event_time"].get<std::string>()));
  std::sort(delivered_at.begin(), delivered_at.end());
  std::vector<long long> gaps;
  for (size_t i = 1; i < delivered_at.size(); ++i) gaps.push_back(delivered_at[i] - delivered_at[i - 1]);
  std::sort(gaps.begin(), gaps.end());
  const double pace_ms = gaps.empty() ? 0.0 : double(gaps[gaps.size() / 2]);
  const auto log_end_bound = std::chrono::duration_cast<Clock::duration>(
      kLogEndFixedPart + std::chrono::duration<double, std::milli>(pace_ms * double(handed.size())));
  std::printf("report thread: %.2f ms an event over %zu delivered; bound %.1f s\n", pace_ms, delivered_at.size(),
              Seconds(log_end_bound));
  EXPECT_LE(*ended - *confirmed, log_end_bound)
      << Seconds(*ended - *confirmed) << " s from the confirm to \"log end\": the quit waited for the queued events\n"
      << exit_lines;
  EXPECT_EQ(log.find("neither sent nor stored"), std::string::npos) << "events were lost at the exit";
  ASSERT_GE(handed.size(), static_cast<size_t>(kClicks));

  // The run's events carry its session; those it did not send wait in the store.
  std::set<std::string> sessions;
  for (const auto& e : service.CollectorEvents()) sessions.insert(e["params"]["session_id"].get<std::string>());

  // The next run over the same root sends what the first one kept; it ends by SIGTERM once
  // the collector has every event of the first run.
  const fs::path idle = work.path() / "idle.jsonl";
  std::ofstream(idle) << R"({"op":"wait","window":"velmoro_install"})" "\n";
  auto first_run_events = [&] {
    std::map<long long, nlohmann::json> by_seq;
    size_t twice = 0;
    for (const auto& e : service.CollectorEvents()) {
      const auto& p = e["params"];
      if (!sessions.count(p["session_id"].get<std::string>())) continue;
      if (!by_seq.emplace(std::stoll(p["seq"].get<std::string>()), e).second) ++twice;
    }
    return std::make_pair(by_seq, twice);
  };
  ASSERT_EQ(sessions.size(), 1u) << "the first run sent nothing, or events of more than one session";
  InstallerRun later(root.path(), idle, service);
  ASSERT_TRUE(later.started());
  const auto started = std::chrono::steady_clock::now();
  while (first_run_events().first.size() < handed.size() &&
         std::chrono::steady_clock::now() - started < kLaterRunBound)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  later.Signal(SIGTERM);
  ASSERT_TRUE(later.Wait(std::chrono::seconds(60))) << "the later run did not end after SIGTERM";
  // Exchanges that were under way as the later run ended are in by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto [by_seq, twice] = first_run_events();
  std::printf("the later run had every kept event after %.1f s\n", took);
  EXPECT_EQ(twice, 0u) << "events of the first run were sent twice";
  ASSERT_EQ(by_seq.size(), handed.size()) << "of " << handed.size() << " events handed in, " << by_seq.size()
                                          << " reached the collector within " << kLaterRunBound.count()
                                          << " s of the later run's start";
  long long expected = 0;
  for (const auto& [seq, e] : by_seq) {
    ASSERT_EQ(seq, expected) << "a gap in seq";
    EXPECT_EQ(e["event_code"], handed[static_cast<size_t>(seq)]) << "seq " << seq << " is not the event handed in "
                                                                 << seq << "th";
    ++expected;
  }
}

}  // namespace
