// A confirmed quit with a thousand events still queued for the report thread: the run's
// log ends soon after the confirm (the report thread's drain is bounded), and every event
// the run handed in reaches the collector once, either from this run or from the next
// run over the same machine root, which sends what the first one kept in the SDK's
// store. The SDK numbers a run's events ("seq") in the order they were handed in, so the
// collector's events of the first run, ordered by "seq", are the events its log recorded
// as handed in, in that order, with no gap and none twice.
//
// A second test quits the same way while another process holds the store's write lock:
// the quit is held only for the store's bound, what it could not store is counted right
// in one line, and the next run sends what was stored, each event once.
//
// VELMORO_TEST_INSTALLER measures another build; the tests print the exit's figures.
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
#include "tests/support/store_lock.h"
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

// The script of a run: wait for the install window, `clicks` clicks on one option, then
// (with `go`, once that file exists) close the window and confirm the quit box.
void WriteClickScript(const fs::path& file, int clicks, const fs::path& go = {}) {
  std::ofstream script(file);
  script << R"({"op":"wait","window":"velmoro_install"})" "\n";
  for (int i = 0; i < clicks; ++i)
    script << R"({"op":"click","window":"velmoro_install","control":"authorize_option"})" "\n";
  if (!go.empty()) script << nlohmann::json{{"op", "file"}, {"path", go.string()}}.dump() << "\n";
  script << R"({"op":"close","window":"velmoro_install"})" "\n"
         << R"({"op":"wait","window":"velmoro_install_messagebox"})" "\n"
         << R"({"op":"click","window":"velmoro_install_messagebox","control":"confirm_btn"})" "\n";
}

// The run's request store, once it exists.
std::optional<fs::path> StoreFile(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root / "drive_c", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == "mc_VLM25K7QX3RPT9WE_0e.db") return it->path();
  return std::nullopt;
}

TEST(QuitWithQueuedEvents, LogEndsSoonAndEveryEventIsSentOnceByThisRunOrTheNext) {
  testing_support::UseServiceStandIn();
  testing_support::TempDir root, work;
  testing_support::ServiceProcess service({.collector = true});

  const fs::path clicks = work.path() / "clicks.jsonl";
  WriteClickScript(clicks, kClicks);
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

namespace {

// Hang bounds of the held-store run: from the confirm to "log end" (the quit's own
// figure is its one second of drain and two of store bound; this is what a loaded
// sanitizer build may need besides), and for the lock to be taken.
constexpr std::chrono::seconds kHeldQuitBound(30);
constexpr std::chrono::seconds kLockBound(60);
// Events handed in before the lock is taken, so that some are stored before it; the
// script's quit waits for the test's word that the lock is held.
constexpr size_t kEventsBeforeLock = 100;

// The store's rows as the sqlite3 tool reads them, each as its seq and event code from
// the row's own JSON; `rows` counts them, `sessions` gets their sessions.
std::map<long long, std::string> StoredSeqs(const fs::path& db, std::set<std::string>* sessions, size_t* rows) {
  std::map<long long, std::string> out;
  const std::string sql = "SELECT event_code, CAST(event_content AS TEXT) AS content FROM marlet_events";
  FILE* pipe = ::popen(("sqlite3 -json '" + db.string() + "' '" + sql + "'").c_str(), "r");
  if (!pipe) return out;
  std::string text;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  ::pclose(pipe);
  *rows = 0;
  if (text.find_first_not_of(" \r\n") == std::string::npos) return out;
  for (const auto& row : nlohmann::json::parse(text)) {
    const auto content = nlohmann::json::parse(row["content"].get<std::string>());
    sessions->insert(content["session_id"].get<std::string>());
    ++*rows;
    out.emplace(std::stoll(content["seq"].get<std::string>()), row["event_code"].get<std::string>());
  }
  return out;
}

// A quit with a thousand events handed in while another process holds the store's write
// lock (taken once the run has handed in its first events, held until the run ended): the
// log ends within the hang bound, no caught store error leaves a crash line, the one line
// that counts what the run could neither send nor store counts the events not in the
// store, and the next run sends every stored event once. The collector refuses during the
// first run, so nothing is sent then: every event handed in is either in the store or
// counted.
TEST(QuitWithQueuedEvents, AStoreHeldByAnotherProcessHoldsTheQuitOnlyForItsBound) {
  testing_support::UseServiceStandIn();
  testing_support::TempDir root, work;
  testing_support::ServiceProcess service({.collector = true, .collector_fault = "refuse"});
  const fs::path clicks = work.path() / "clicks.jsonl";
  // The quit waits for the lock: however slow the holder is to get it, it is held first.
  const fs::path lock_held = work.path() / "lock_held";
  WriteClickScript(clicks, kClicks, lock_held);
  InstallerRun first(root.path(), clicks, service);
  ASSERT_TRUE(first.started());

  std::optional<fs::path> db;
  std::unique_ptr<testing_support::StoreLock> lock;
  {
    const auto give_up = std::chrono::steady_clock::now() + kRunBound;
    // Handed in is not yet stored: on a busy machine the SDK's worker may not have written a
    // row when the hundredth event is logged, and a lock taken then would leave nothing stored.
    auto some_stored = [&db] {
      std::set<std::string> sessions;
      size_t rows = 0;
      return !StoredSeqs(*db, &sessions, &rows).empty();
    };
    while (!(db = StoreFile(root.path())) ||
           HandedIn(testing_support::InstallerLog(root.path())).size() < kEventsBeforeLock || !some_stored()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up)
          << "the run did not hand in " << kEventsBeforeLock << " events and store one";
      ASSERT_FALSE(first.Wait(std::chrono::seconds(0))) << "the run ended before the lock";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  lock = std::make_unique<testing_support::StoreLock>(*db);
  ASSERT_TRUE(lock->HeldWithin(kLockBound)) << "the sqlite3 tool did not take the store's write lock";
  {
    const std::string log = testing_support::InstallerLog(root.path());
    ASSERT_EQ(log.find("message box quit_install_card"), std::string::npos)
        << "the lock was taken only after the quit box: the test holds it too late";
  }
  const size_t handed_at_lock = HandedIn(testing_support::InstallerLog(root.path())).size();
  // The script's quit goes on from here.
  testing_support::WriteFile(lock_held, "held\n");

  // The run's end: within the hang bound of the confirm (a quit that waits for the lock
  // would wait as long as it is held).
  {
    const auto give_up = std::chrono::steady_clock::now() + kRunBound;
    std::optional<std::chrono::steady_clock::time_point> confirmed_seen;
    while (!first.Wait(std::chrono::seconds(0))) {
      const auto now = std::chrono::steady_clock::now();
      if (!confirmed_seen &&
          testing_support::InstallerLog(root.path()).find("message box quit_install_card") != std::string::npos)
        confirmed_seen = now;
      ASSERT_FALSE(confirmed_seen && now - *confirmed_seen > kHeldQuitBound + std::chrono::seconds(10))
          << "the run did not end within " << (kHeldQuitBound + std::chrono::seconds(10)).count()
          << " s of its quit box with the store held";
      ASSERT_LT(now, give_up) << "the run with " << kClicks << " clicks did not end within " << kRunBound.count()
                              << " s";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_TRUE(lock->Release(std::chrono::seconds(30))) << "the sqlite3 tool did not end";

  const std::string log = testing_support::InstallerLog(root.path());
  ASSERT_EQ(log.find("ui script: step"), std::string::npos) << "a script step failed";
  const size_t end = log.rfind(" log end");
  ASSERT_NE(end, std::string::npos) << "no \"log end\"";
  const size_t confirm = log.rfind("message box quit_install_card");
  ASSERT_NE(confirm, std::string::npos) << "no quit box";
  const auto confirmed = testing_support::LogLineTime(log, confirm);
  const auto ended = testing_support::LogLineTime(log, end);
  ASSERT_TRUE(confirmed && ended);
  const std::vector<std::string> handed = HandedIn(log.substr(0, end));
  std::printf("[exit bound] quit with %zu events handed in, the store held from event %zu on: %.2f s from the "
              "confirm to \"log end\" (code %d)\n",
              handed.size(), handed_at_lock, Seconds(*ended - *confirmed), first.code());
  EXPECT_LE(*ended - *confirmed, kHeldQuitBound)
      << Seconds(*ended - *confirmed) << " s from the confirm to \"log end\"";
  EXPECT_EQ(first.code(), 0);
  ASSERT_GE(handed.size(), static_cast<size_t>(kClicks));
  size_t crash_lines = 0;
  for (size_t at = log.find("Crash!!!"); at != std::string::npos; at = log.find("Crash!!!", at + 1)) ++crash_lines;
  EXPECT_EQ(crash_lines, 0u) << "caught store errors left crash lines";

  // What the run could not store, in one line.
  const std::regex lost_re(R"(report: ([0-9]+) event\(s\) neither sent nor stored at exit, lost)");
  size_t lost_lines = 0, lost = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), lost_re), none; it != none; ++it) {
    ++lost_lines;
    lost = std::stoul((*it)[1]);
  }
  EXPECT_EQ(lost_lines, 1u) << "not one line counting what was lost";

  // The store, read by the sqlite3 tool: the run's rows (the root's only run), one for
  // each event it holds.
  std::set<std::string> sessions;
  size_t rows = 0;
  const auto stored = StoredSeqs(*db, &sessions, &rows);
  ASSERT_EQ(sessions.size(), 1u) << "rows of no session or of more than one";
  const std::string session = *sessions.begin();
  EXPECT_EQ(stored.size(), rows) << "an event stored twice";
  for (const auto& [seq, code] : stored) {
    ASSERT_LT(static_cast<size_t>(seq), handed.size()) << "a stored seq the run never handed in";
    EXPECT_EQ(code, handed[static_cast<size_t>(seq)]) << "seq " << seq;
  }
  std::printf("stored %zu, counted lost %zu, of %zu handed in\n", stored.size(), lost, handed.size());
  EXPECT_GT(stored.size(), 0u) << "nothing was stored before the lock";
  EXPECT_EQ(lost, handed.size() - stored.size()) << "the count of events neither sent nor stored";
  EXPECT_EQ(service.CollectorEvents().size(), 0u) << "the refusing collector decoded events";

  // The next run, with the collector accepting again, sends what was stored, each once.
  service.SetCollectorFault("");
  const fs::path idle = work.path() / "idle.jsonl";
  std::ofstream(idle) << R"({"op":"wait","window":"velmoro_install"})" "\n";
  auto first_run_events = [&] {
    std::map<long long, int> by_seq;
    for (const auto& e : service.CollectorEvents())
      if (e["params"]["session_id"] == session) ++by_seq[std::stoll(e["params"]["seq"].get<std::string>())];
    return by_seq;
  };
  InstallerRun later(root.path(), idle, service);
  ASSERT_TRUE(later.started());
  const auto started = std::chrono::steady_clock::now();
  while (first_run_events().size() < stored.size() && std::chrono::steady_clock::now() - started < kLaterRunBound)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  later.Signal(SIGTERM);
  ASSERT_TRUE(later.Wait(std::chrono::seconds(60))) << "the later run did not end after SIGTERM";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto sent = first_run_events();
  std::vector<long long> want, got;
  for (const auto& [seq, code] : stored) want.push_back(seq);
  for (const auto& [seq, times] : sent) {
    got.push_back(seq);
    EXPECT_EQ(times, 1) << "seq " << seq << " sent " << times << " times";
  }
  EXPECT_EQ(got, want) << "the later run did not send exactly what was stored";
}

// The run's store as the installer names it, in a machine root made before the run.
fs::path PlannedStoreFile(const fs::path& root) {
  return testing_support::KnownFolderHost(root, platform::KnownFolder::kRoamingAppData) / "Obrisk" / "Velmoro" / "db" /
         "mc_VLM25K7QX3RPT9WE_0e.db";
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Another process holds the store's file from before the run's first open (the sqlite3
// tool made it and holds its write lock), with the collector refusing: held for the whole
// run, every event handed in is counted in the one line of lost events, exactly (none is
// sent, none stored); let go after the first events, the store opens on a later pass and
// every event ends in it, none lost. Either way the log says once that the store could not
// be opened, and why.
TEST(QuitWithQueuedEvents, AStoreHeldFromBeforeTheRunCountsEveryEventItLoses) {
  const struct {
    const char* name;
    bool release_partway;
  } cases[] = {{"held for the whole run", false}, {"let go after the first events", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::UseServiceStandIn();
    testing_support::TempDir root, work;
    { platform::Machine made(root.path().string()); }
    const fs::path db = PlannedStoreFile(root.path());
    fs::create_directories(db.parent_path());
    testing_support::ServiceProcess service({.collector = true, .collector_fault = "refuse"});
    auto lock = std::make_unique<testing_support::StoreLock>(db);
    ASSERT_TRUE(lock->HeldWithin(kLockBound)) << "the sqlite3 tool did not take the store's write lock";

    const fs::path clicks = work.path() / "clicks.jsonl";
    WriteClickScript(clicks, kClicks);
    InstallerRun first(root.path(), clicks, service);
    ASSERT_TRUE(first.started());
    if (c.release_partway) {
      const auto give_up = std::chrono::steady_clock::now() + kRunBound;
      while (HandedIn(testing_support::InstallerLog(root.path())).size() < kEventsBeforeLock) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the run did not hand in " << kEventsBeforeLock << " events";
        ASSERT_FALSE(first.Wait(std::chrono::seconds(0))) << "the run ended before the lock was let go";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_TRUE(lock->Release(std::chrono::seconds(30))) << "the sqlite3 tool did not end";
    }
    ASSERT_TRUE(first.Wait(kRunBound)) << "the run did not end within " << kRunBound.count() << " s";
    if (!c.release_partway) {
      ASSERT_TRUE(lock->Release(std::chrono::seconds(30))) << "the sqlite3 tool did not end";
    }

    const std::string log = testing_support::InstallerLog(root.path());
    ASSERT_EQ(log.find("ui script: step"), std::string::npos) << "a script step failed";
    const size_t end = log.rfind(" log end");
    ASSERT_NE(end, std::string::npos) << "no \"log end\"";
    EXPECT_EQ(first.code(), 0);
    const std::vector<std::string> handed = HandedIn(log.substr(0, end));
    ASSERT_GE(handed.size(), static_cast<size_t>(kClicks));
    EXPECT_EQ(CountOf(log, "Crash!!!"), 0u) << "caught store errors left crash lines";
    const size_t said = CountOf(log, "report: the event store could not be opened: database is locked");
    EXPECT_EQ(said, 1u) << "the store's failed open not said once with its reason";

    const std::regex lost_re(R"(report: ([0-9]+) event\(s\) neither sent nor stored at exit, lost)");
    size_t lost_lines = 0, lost = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), lost_re), none; it != none; ++it) {
      ++lost_lines;
      lost = std::stoul((*it)[1]);
    }
    std::set<std::string> sessions;
    size_t rows = 0;
    const auto stored = StoredSeqs(db, &sessions, &rows);
    const size_t sent = service.CollectorEvents().size();
    std::string loadavg;
    std::getline(std::ifstream("/proc/loadavg"), loadavg);
    std::printf("[held from the start, %s] handed in %zu, sent %zu, stored %zu, counted lost %zu; load %s\n", c.name,
                handed.size(), sent, stored.size(), lost, loadavg.c_str());
    EXPECT_EQ(sent, 0u) << "the refusing collector decoded events";
    EXPECT_EQ(stored.size(), rows) << "an event stored twice";
    for (const auto& [seq, code] : stored) {
      ASSERT_LT(static_cast<size_t>(seq), handed.size()) << "a stored seq the run never handed in";
      EXPECT_EQ(code, handed[static_cast<size_t>(seq)]) << "seq " << seq;
    }
    if (c.release_partway) {
      EXPECT_EQ(lost_lines, 0u) << "events lost with the store free since early in the run";
      EXPECT_EQ(stored.size(), handed.size()) << "the store opened late did not get every event";
    } else {
      EXPECT_EQ(lost_lines, 1u) << "not one line counting what was lost";
      EXPECT_EQ(stored.size(), 0u);
      EXPECT_EQ(lost, handed.size() - sent) << "the count of events neither sent nor stored";
    }
  }
}

}  // namespace
