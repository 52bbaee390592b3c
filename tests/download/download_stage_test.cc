// The install flow's download stage against the local service stand-in, with the real
// download engine and the real fallback transport over loopback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "ipc/ipc.h"
#include "ipc/ipc_query.h"
#include "ipc/shm_channel.h"
#include "platform/process.h"
#include "config/global_config.h"
#include "platform/text.h"
#include "src/impl/app_status.h"
#include "src/impl/install_stage.h"
#include "src/impl/install_impl.h"
#include "src/impl/tessera_download.h"
#include "src/tool/client_update.h"
#include "tests/engine/engine_fixture.h"
#include "tests/ipc/test_util.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "platform/host_path.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr char kUpdatePath[] = "/v3/zozode_client_update";
// The Windows folder the archives go to inside the isolated machine; Archive maps a name under it
// to its host path.
constexpr wchar_t kDownloadDir[] = L"C:\\Velmoro\\Download";
// The channel the run installs. The OEM cache is keyed by it, and the stop query carries it as
// {"channel_id":77}.
constexpr uint64_t kChannel = 77;

// The engine with its stages open to the tests.
class TestInstall : public Install {
 public:
  using Install::Install;
  using Install::CheckComponentCache;
  using Install::DownloadStage;
  using Install::from_oem_cache_;
  using Install::oem_table_;
  using Install::PrepareComponents;
  using Install::SpeedBasedRetryStrategy;
  using Install::tessera_;
  // Sets the phase directly, so a test can call PrepareComponents or CheckComponentCache as if
  // from the download or install start without running the stages before it.
  void SetPhase(InstallState s) { state_ = s; }
  // The flow's tests stop at the install stage's door.
  int InstallStage() override {
    // Counts the calls and reports success, so a run that reaches the install stage still ends
    // complete without unpacking anything.
    ++install_stage_runs;
    return 0;
  }
  int install_stage_runs = 0;
};

// md5sum's digest of a file, upper-case: independent of the code under test.
std::string Md5Sum(const fs::path& file) {
  // Runs md5sum in a shell and keeps the first 32 characters of its output, the hex digest before
  // the file name. The digest is upper-cased because the engine's log lines and error messages are
  // compared with it in that form. If popen fails, n is 0 and the result is empty.
  std::string cmd = "md5sum '" + file.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[33] = {};
  const size_t n = p ? fread(buf, 1, 32, p) : 0;
  if (p) pclose(p);
  std::string hex(buf, n);
  std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
  return hex;
}

// Returns every line of text that contains needle, without its newline and in order; a last line
// with no newline is included. For "a x\nb\nc x" and "x" it returns {"a x", "c x"}.
std::vector<std::string> Lines(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(needle) != std::string::npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// Describes one published component, with type defaulting to 1. An empty md5 makes Publish write
// seeded bytes to the served file and publish their real digest. A given md5 is published as is
// and no file is written, so a file from an earlier Publish stays served.
struct Part {
  Part(std::string n, size_t s, int t = 1, std::string m = {}, std::string u = {})
      : name(std::move(n)), size(s), type(t), md5(std::move(m)), url(std::move(u)) {}
  std::string name;
  size_t size;
  int type;
  std::string md5;  // empty: the file's real digest
  std::string url;  // empty: the file under /files/
};

class DownloadStageTest : public ipc_test::IsolatedTest {
 protected:
  void SetUp() override {
    ipc_test::IsolatedTest::SetUp();
    machine_ = std::make_unique<testing_support::IsolatedMachine>();
    ProductPaths::GetInstance().Init(L"Velmoro");
    // The service process doesn't exist yet here, so a child forked by BeforeThreads learns the
    // service's URL only later (see SecondInstallerTest::Go).
    BeforeThreads();
    service_ = std::make_unique<testing_support::ServiceProcess>(testing_support::ServiceOptions{.files = files_.path()});
    ::setenv("VELMORO_UPDATE_HOST", service_->BaseUrl().c_str(), 1);
    ::setenv("VELMORO_UPDATE_TEST_HOST", "http://127.0.0.1:1", 1);
    log_dir_.emplace();
    // A new logger, as in a process of its own: only a logger's first open takes effect.
    Logger::ResetForTesting();
    // Appends to download.log in the machine folder; CloseLog reads that file back.
    Logger::GetInstance().OpenIn(log_dir_->windows(), "download", std::ios::app);
    Configure();
  }
  // The run's configuration: a download-only run of the channel, not elevated.
  void Configure() {
    // Tests that need an elevated run set the override themselves after this.
    platform::SetElevatedOverride(false);
    auto* g = GlobalConfig::GetInstance();
    // Action 1 is the download-only run: EachInstallActionRunsItsStages shows it downloads and
    // never reaches the install stage.
    g->install_action = 1;
    g->sdk_product = "";
    g->component_dir = kDownloadDir;
    g->full_install = false;
    g->engine_type = 1;
    // Client type -1 adds no type to the filter, so engine type 1 keeps types 1, 2 and 3 (see
    // FilterComponentsTest).
    g->install_config.client_type = -1;
    g->install_config.channel_id = kChannel;
    g->install_config.app_id = "com.example.app";
    g->rid = "rid-1";
    g->show_install_tips = false;
    // Error fields are cleared because tests read them after a run; a forked second installer also
    // calls this in its own process.
    g->error_code = g->detail_code_0 = g->detail_code_1 = g->detail_code_2 = g->detail_code_3 = 0;
    g->error_message.clear();
    g->error_message_1.clear();
    g->current_component.clear();
    doubles_.clock.reset();
    // The doubles' clock and the download watchdog are reset, so a setting from an earlier test's
    // SetDownloadWatchdogForTesting doesn't carry over.
    ResetDownloadWatchdogForTesting();
  }
  void TearDown() override {
    // The engine goes first, before the service and the machine it ran against. The overrides and
    // variables set in SetUp are undone after it.
    engine_.reset();
    platform::SetElevatedOverride(std::nullopt);
    ::unsetenv("VELMORO_UPDATE_HOST");
    ::unsetenv("VELMORO_UPDATE_TEST_HOST");
    service_.reset();
    machine_.reset();
    ipc_test::IsolatedTest::TearDown();
  }

  // Runs while this process has only its main thread (a forked child may start threads).
  virtual void BeforeThreads() {}

  // Uses the doubles' services, but with the system clock for file times.
  EngineServices Services() {
    EngineServices s = doubles_.Services();
    s.now = SystemFileTime;
    return s;
  }
  // Builds the engine on first use. Its pause hook records each pause's length instead of waiting
  // and passes on_sleep the 1-based count of pauses so far, so a test can act at, say, the
  // fifteenth pause. Nothing guards the creation, so a test that calls this from another thread
  // creates the engine first.
  TestInstall& Engine() {
    if (!engine_) {
      engine_ = std::make_unique<TestInstall>(sink_, Services());
      engine_->SetSleepForTesting([this](int ms) {
        sleeps_.push_back(ms);
        if (on_sleep) on_sleep(static_cast<int>(sleeps_.size()));
      });
    }
    return *engine_;
  }

  // Writes the served file of each part (seeded random bytes) and answers the update
  // request with the list.
  json Publish(const std::vector<Part>& parts) {
    // The file's bytes come from a generator seeded with size plus name length ("main" of 1000
    // bytes seeds 1004), so publishing the same part again writes the same bytes. Each entry's URL
    // defaults to the file under /files/ and its digest to md5sum's.
    json components = json::array();
    for (const auto& p : parts) {
      const fs::path file = files_.path() / (p.name + ".7z");
      if (p.md5.empty()) {
        std::mt19937 rng(static_cast<unsigned>(p.size) + static_cast<unsigned>(p.name.size()));
        std::string bytes(p.size, '\0');
        for (auto& b : bytes) b = static_cast<char>(rng());
        std::ofstream(file, std::ios::binary) << bytes;
      }
      components.push_back({{"size", p.size},
                            {"type", p.type},
                            {"name", p.name},
                            {"url", p.url.empty() ? service_->BaseUrl() + "/files/" + p.name + ".7z" : p.url},
                            {"md5", p.md5.empty() ? Md5Sum(file) : p.md5},
                            {"version", "1.0"}});
    }
    json answer = {{"code", 0}, {"data", {{"version", "5.2.0.1"}, {"components", components}}}};
    service_->SetRoute(kUpdatePath, 200, answer.dump());
    return answer["data"];
  }

  // Maps the Windows archive path to where the isolated machine keeps it on the host, for reading
  // and planting archives.
  fs::path Archive(const std::string& name) {
    return platform::ToHostPath(machine_->machine(), std::wstring(kDownloadDir) + L"\\" + platform::Utf8ToWide(name) +
                                          L".7z");
  }
  fs::path Served(const std::string& name) { return files_.path() / (name + ".7z"); }
  // Counts requests whose paths start with /files/, which are the served files; the update request
  // isn't counted.
  size_t FileRequests() {
    size_t n = 0;
    for (const auto& r : service_->Requests())
      if (r["path"].get<std::string>().rfind("/files/", 0) == 0) ++n;
    return n;
  }
  std::string CloseLog() {
    // Closing first flushes the logger, so the read sees every line written so far.
    Logger::GetInstance().Close();
    return testing_support::ReadFile(log_dir_->path() / "download.log");
  }
  static GlobalConfig& G() { return *GlobalConfig::GetInstance(); }
  // Runs the engine on a thread of its own for at most `bound`; a run still going then is
  // stopped, and the failure says what did not come.
  testing::AssertionResult RunsWithin(std::chrono::seconds bound, const std::string& what, int* code) {
    // Runs the engine asynchronously and waits at most bound. A run still going is stopped and
    // then waited for, so it never outlives the test, and its code is still returned through code.
    TestInstall& engine = Engine();
    auto run = std::async(std::launch::async, [&engine] { return engine.Run(); });
    if (run.wait_for(bound) == std::future_status::ready) {
      *code = run.get();
      return testing::AssertionSuccess();
    }
    engine.Stop();
    *code = run.get();
    return testing::AssertionFailure() << "the run did not end within " << bound.count() << " s: " << what;
  }

  std::unique_ptr<testing_support::IsolatedMachine> machine_;
  testing_support::TempDir files_;
  std::optional<testing_support::MachineFolder> log_dir_;
  std::unique_ptr<testing_support::ServiceProcess> service_;
  engine_test::Doubles doubles_;
  // Records the progress the engine sends to the front end.
  std::shared_ptr<engine_test::RecordingSink> sink_ = std::make_shared<engine_test::RecordingSink>();
  std::unique_ptr<TestInstall> engine_;
  std::vector<int> sleeps_;
  // Called from the pause hook with the pause count; when null, nothing happens.
  std::function<void(int)> on_sleep;
};

// Action 0 downloads and installs, 1 only downloads, 2 only installs and 7 does neither; each ends
// complete with code 0. Only the runs that download send app statuses, from INIT to complete.
TEST_F(DownloadStageTest, EachInstallActionRunsItsStages) {
  struct Case {
    int action;
    bool downloads;
    int install_stage_runs;
    std::vector<std::string> statuses;  // first and last
  };
  const Case cases[] = {
      {0, true, 1, {"INIT", "complete"}},
      {1, true, 0, {"INIT", "complete"}},
      {2, false, 1, {}},
      {7, false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // Each case gets a fresh engine, a fresh status recorder and an empty download folder, so an
    // archive left by an earlier case isn't taken as already downloaded.
    engine_.reset();
    doubles_.app_status = std::make_shared<engine_test::RecordingAppStatus>();
    fs::remove_all(Archive("main").parent_path());
    Publish({{"main", 1000}});
    G().install_action = c.action;
    EXPECT_EQ(Engine().Run(), 0);
    EXPECT_EQ(Engine().state(), InstallState::kComplete);
    EXPECT_EQ(Engine().install_stage_runs, c.install_stage_runs);
    EXPECT_EQ(fs::exists(Archive("main")), c.downloads);
    const auto names = doubles_.app_status->names();
    if (c.statuses.empty()) {
      EXPECT_TRUE(names.empty());
    } else {
      ASSERT_FALSE(names.empty());
      EXPECT_EQ(names.front(), c.statuses.front());
      EXPECT_EQ(names.back(), c.statuses.back());
    }
  }
}

TEST_F(DownloadStageTest, SlicesFollowTheProcessorCount) {
  Publish({{"main", 1000}});
  ASSERT_EQ(Engine().Run(), 0);
  ASSERT_TRUE(Engine().tessera_);
  const unsigned n = std::thread::hardware_concurrency();
  // The engine uses one slice per hardware thread, but 1 when the count is unknown (0) or above
  // 100: 8 threads give 8, and 128 give 1.
  EXPECT_EQ(Engine().tessera_->thread_num(), n < 1 ? 1 : n > 100 ? 1 : static_cast<int32_t>(n));
}

// The kept types depend on both settings: engine type 0 keeps 1, engine type 1 keeps 1 to 3, and
// engine type 2 keeps 1 and 4. Client type 4 also keeps 4, and -1 adds nothing. Engine type 3 with
// client type 0 keeps only 1. Types 0, 5, 6 and 9 are dropped in every case here, and kept entries
// stay in their order.
TEST(FilterComponentsTest, KeepsTypesByEngineAndClientType) {
  struct Case {
    int32_t engine_type, client_type;
    std::vector<int> kept;
  };
  const Case cases[] = {
      {0, -1, {1}},       {1, -1, {1, 2, 3}}, {2, -1, {1, 4}},
      {0, 4, {1, 4}},     {1, 4, {1, 2, 3, 4}}, {2, 4, {1, 4}},
      {3, 0, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.engine_type) + "/" + std::to_string(c.client_type));
    std::vector<data::Component> list;
    for (int t : {0, 1, 2, 3, 4, 5, 6, 9}) list.push_back({1, static_cast<ComponentType>(t), "n" + std::to_string(t), "", "", ""});
    FilterComponents(list, c.engine_type, c.client_type);
    std::vector<int> kept;
    for (const auto& comp : list) {
      kept.push_back(comp.type);
      EXPECT_EQ(comp.name, "n" + std::to_string(comp.type));  // order and entries kept
    }
    EXPECT_EQ(kept, c.kept);
  }
}

// A full install keeps every published component in order, unknown types included. Otherwise,
// engine type 2 and client type -1 keep types 1 and 4, here b and e. Either way, the list's
// version becomes the main version.
TEST_F(DownloadStageTest, FullInstallKeepsEveryTypeAndSumsTheSizes) {
  for (bool full : {false, true}) {
    SCOPED_TRACE(full);
    engine_.reset();
    G().full_install = full;
    G().engine_type = 2;
    // Types 7 and -3 are ones this build does not know.
    Publish({{"a", 10, 0}, {"b", 20, 1}, {"c", 30, 5}, {"d", 40, 6}, {"e", 50, 4}, {"f", 60, 7}, {"g", 70, -3}});
    // Calls PrepareComponents as if from the download stage's start, without running the flow.
    Engine().SetPhase(InstallState::kDownloadStart);
    ASSERT_TRUE(Engine().PrepareComponents());
    std::vector<std::string> names;
    for (const auto& comp : Engine().components()) names.push_back(comp.name);
    const std::vector<std::string> expected =
        full ? std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"} : std::vector<std::string>{"b", "e"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(G().install_config.velmoro_main_version, "5.2.0.1");
  }
}

// Both archives are planted with their served bytes, so each digest matches and nothing is
// fetched. The run logs one "already download md5" line per archive, with the upper-case digest.
TEST_F(DownloadStageTest, ArchivesAllPresentWithGoodDigestsAreNotDownloaded) {
  Publish({{"main", 5000}, {"engine", 7000, 2}});
  for (const char* n : {"main", "engine"}) {
    fs::create_directories(Archive(n).parent_path());
    fs::copy_file(Served(n), Archive(n));
  }
  EXPECT_EQ(Engine().Run(), 0);
  EXPECT_EQ(FileRequests(), 0u);
  const std::string log = CloseLog();
  EXPECT_EQ(Lines(log, "already download md5").size(), 2u);
  EXPECT_EQ(Lines(log, "main.7z already download md5 " + Md5Sum(Served("main"))).size(), 1u) << log;
}

// One extra byte makes b's digest wrong. The cache check reports false, deletes only b and still
// checks a and c. The run then fetches only b, so a and c are checked twice, once by the cache
// check and once by the run.
TEST_F(DownloadStageTest, OneWrongArchiveIsDeletedAloneAndEveryArchiveIsChecked) {
  Publish({{"a", 3000}, {"b", 4000}, {"c", 5000}});
  for (const char* n : {"a", "b", "c"}) {
    fs::create_directories(Archive(n).parent_path());
    fs::copy_file(Served(n), Archive(n));
  }
  std::ofstream(Archive("b"), std::ios::binary | std::ios::app) << "x";
  Engine().SetPhase(InstallState::kDownloadStart);
  ASSERT_TRUE(Engine().PrepareComponents());
  EXPECT_FALSE(Engine().CheckComponentCache());
  EXPECT_TRUE(fs::exists(Archive("a")));
  EXPECT_FALSE(fs::exists(Archive("b")));
  EXPECT_TRUE(fs::exists(Archive("c")));
  // The run then fetches the deleted one only.
  EXPECT_EQ(Engine().Run(), 0);
  const auto requests = service_->Requests();
  for (const auto& r : requests) {
    const auto path = r["path"].get<std::string>();
    if (path.rfind("/files/", 0) == 0) {
      EXPECT_EQ(path, "/files/b.7z");
    }
  }
  EXPECT_GT(FileRequests(), 0u);
  EXPECT_EQ(Md5Sum(Archive("b")), Md5Sum(Served("b")));
  const std::string log = CloseLog();
  EXPECT_EQ(Lines(log, "a.7z already download md5").size(), 2u);  // the cache check, then the run's
  EXPECT_EQ(Lines(log, "c.7z already download md5").size(), 2u);
}

// Receives the app statuses on the SDK client's Global channel in another process until
// "complete" or "error" arrives; returns their records in arrival order.
class StatusReceiver {
 public:
  // Forks a child that connects to the client channel, signals ready, and writes each packet as a
  // line of a file, without a trailing NUL. The child returns 0 at a complete or error status, 2
  // if it can't connect, and 3 after 30 empty receives of up to 2000 ms each. The parent waits for
  // the signal, so the engine starts only once the child listens.
  StatusReceiver() {
    pid_ = ipc_test::Fork([this] {
      ipc::shm::channel_info channel(ipc::GetClientName(ipc::kVizaraVev), true);
      if (!channel.connect(true)) return 2;
      ready_.Notify();
      std::ofstream out(out_.path() / "packets", std::ios::binary);
      for (int idle = 0; idle < 30;) {
        auto received = channel.recv(2000);
        if (received.size() == 0) {
          ++idle;
          continue;
        }
        std::string text(static_cast<const char*>(received.data()), received.size());
        if (!text.empty() && text.back() == '\0') text.pop_back();
        out << text << '\n';
        out.flush();
        if (text.find("\"status\":\"complete\"") != std::string::npos ||
            text.find("\"status\":\"error\"") != std::string::npos)
          return 0;
      }
      return 3;
    });
    EXPECT_EQ(ready_.Wait(), '1');
  }
  // Waits up to 60 s for the child to exit with 0, then parses each line and keeps its "data"
  // object.
  std::vector<json> Join() {
    EXPECT_EQ(ipc_test::JoinWithin(pid_, 60000), 0);
    std::vector<json> out;
    std::ifstream in(out_.path() / "packets");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line)["data"]);
    return out;
  }

 private:
  testing_support::TempDir out_;
  ipc_test::Signal ready_;
  pid_t pid_ = 0;
};

// Runs with the engine's default services, except that nothing counts as installed or reinstalled,
// and each archive must match its served file. The statuses are INIT, then active samples whose
// percent is a fraction from 0 to 1 and never falls, then a last active at "100.000000" with both
// lengths 1,100,000 (600,000 + 300,000 + 200,000), then complete. Only download start and complete
// are reported as installer events.
TEST_F(DownloadStageTest, AFullStageLandsIdenticalArchivesWithRisingProgressAndOrderedEvents) {
  Publish({{"main", 600'000}, {"engine", 300'000, 2}, {"image", 200'000, 3}});
  // Slow enough for several progress samples.
  for (const char* n : {"main", "engine", "image"}) service_->SetFault(std::string("/files/") + n + ".7z", "slow:400000");
  engine_ = std::make_unique<TestInstall>(sink_, [] {
    EngineServices s = EngineServices::Default();
    s.is_installed = [] { return false; };
    s.is_reinstall = [] { return false; };
    return s;
  }());
  engine_->SetSleepForTesting([this](int ms) { sleeps_.push_back(ms); });
  // Only reports made after this mark are read, which are the ones this run makes.
  const size_t mark = engine_test::ReportMark();
  // The receiver starts before Run, so the INIT status isn't sent before anyone listens.
  StatusReceiver receiver;
  ASSERT_EQ(Engine().Run(), 0);
  const auto statuses = receiver.Join();
  for (const char* n : {"main", "engine", "image"}) EXPECT_EQ(Md5Sum(Archive(n)), Md5Sum(Served(n))) << n;

  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses.front()["status"], "INIT");
  EXPECT_EQ(statuses.back()["status"], "complete");
  const json& last_active = statuses[statuses.size() - 2];
  EXPECT_EQ(last_active["status"], "active");
  EXPECT_EQ(last_active["percent"], "100.000000");
  EXPECT_EQ(last_active["totalLength"], "1100000");
  EXPECT_EQ(last_active["completedLength"], "1100000");
  double previous = 0;
  size_t actives = 0;
  // Skips the first status and the last two, which are checked above.
  for (size_t i = 1; i + 2 < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i]["status"], "active") << i;
    const double fraction = std::stod(statuses[i]["percent"].get<std::string>());
    EXPECT_GE(fraction, previous) << i;
    EXPECT_LE(fraction, 1.0);
    previous = fraction;
    ++actives;
  }
  EXPECT_GT(actives, 0u);
  std::vector<std::string> events;
  for (const auto& r : engine_test::ReportsSince(mark))
    if (r.first.rfind("installer_", 0) == 0) events.push_back(r.first);
  EXPECT_EQ(events, (std::vector<std::string>{"installer_download_start", "installer_download_complete"}));
  // The front-end saw the start, rising download progress and the end.
  const auto received = sink_->received();
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received.front().state, InstallState::kStarted);
  EXPECT_EQ(received.back().state, InstallState::kComplete);
  double shown = 0;
  // The front end's download percents never fall either.
  for (const auto& p : received) {
    if (p.state != InstallState::kDownloading) continue;
    EXPECT_GE(*p.percent, shown);
    shown = *p.percent;
  }
}

TEST_F(DownloadStageTest, AnArchiveAlreadyOnDiskCountsInTheOverallProgress) {
  // main is two thirds of the bytes and already there: every sample of the engine's
  // download shows at least those two thirds, and the run ends at the whole.
  Publish({{"main", 600'000}, {"engine", 300'000, 2}});
  fs::create_directories(Archive("main").parent_path());
  fs::copy_file(Served("main"), Archive("main"));
  service_->SetFault("/files/engine.7z", "slow:100000");
  EXPECT_EQ(Engine().Run(), 0);
  EXPECT_EQ(Md5Sum(Archive("engine")), Md5Sum(Served("engine")));
  // Every file request was for engine.7z, so main was not fetched again.
  EXPECT_EQ(FileRequests(), service_->RequestsTo("/files/engine.7z").size());

  // This is main's share of the bytes: 600,000 / 900,000 ≈ 0.6667. App statuses carry a fraction,
  // so their samples are compared with it directly. The front end's percents run from 0 to 100, so
  // they are compared with 66.67.
  const double present = 600'000.0 / 900'000.0;
  std::vector<float> shown;
  for (const auto& s : doubles_.app_status->sent()) {
    if (s.status == "active") shown.push_back(s.percent);
  }
  ASSERT_GE(shown.size(), 2u) << "no progress sample came during the engine's download";
  EXPECT_EQ(shown.back(), 100.0f);  // the closing status carries the whole as a percent
  shown.pop_back();
  float previous = 0;
  for (size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(shown[i], present - 1e-6);
    EXPECT_LE(shown[i], 1.0f);
    EXPECT_GE(shown[i], previous);
    previous = shown[i];
  }
  size_t samples = 0;
  for (const auto& p : sink_->received()) {
    if (p.state != InstallState::kDownloading || !p.percent) continue;
    ++samples;
    EXPECT_GE(*p.percent, present * 100.0 - 1e-6);
    EXPECT_LE(*p.percent, 100.0);
  }
  EXPECT_GT(samples, 0u);
}

// Every attempt gets a 404. After the fifteenth failed attempt and its pause, the fallback
// transport takes over. If the fault is cleared at that pause, only the fallback sees the good
// file, and the run succeeds with no error codes. Otherwise, the run fails with
// kComponentDownloadFailed, detail_code_2 holds the HTTP status, current_component holds the
// component's name, no archive is left and the state is the error state.
TEST_F(DownloadStageTest, EveryAttemptFailsThenTheFallbackDecides) {
  struct Case {
    const char* what;
    bool fallback_succeeds;
  };
  for (const Case c : {Case{"fallback succeeds", true}, Case{"fallback fails", false}}) {
    SCOPED_TRACE(c.what);
    engine_.reset();
    sleeps_.clear();
    fs::remove_all(Archive("main").parent_path());
    // Error codes are cleared per case because the failing case sets them and the next case checks
    // them.
    G().error_code = G().detail_code_0 = G().detail_code_1 = G().detail_code_2 = 0;
    Publish({{"main", 4000}});
    service_->SetFault("/files/main.7z", "status:404");
    // The fifteenth pause is the last one before the fallback.
    on_sleep = [&](int n) {
      if (n == 15 && c.fallback_succeeds) service_->SetFault("/files/main.7z", "");
    };
    const int code = Engine().Run();
    // Exactly fifteen pauses of 2000 ms happen, matching the logged 15 attempts; pauses of other
    // lengths are not counted.
    EXPECT_EQ(std::count(sleeps_.begin(), sleeps_.end(), 2000), 15);
    if (c.fallback_succeeds) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(G().error_code, 0);
      EXPECT_EQ(G().detail_code_0, 0);
      EXPECT_EQ(Md5Sum(Archive("main")), Md5Sum(Served("main")));
    } else {
      EXPECT_EQ(code, kComponentDownloadFailed);
      EXPECT_NE(G().detail_code_0, 0);
      EXPECT_NE(G().detail_code_0, 12);
      EXPECT_EQ(G().detail_code_1, 0);
      EXPECT_EQ(G().detail_code_2, 404);
      EXPECT_EQ(G().current_component, "main");
      EXPECT_FALSE(fs::exists(Archive("main")));
      EXPECT_EQ(Engine().state(), InstallState::kError);
    }
    on_sleep = nullptr;
  }
  const std::string log = CloseLog();
  // Each case logs fifteen attempts and one curl error. The winhttp error is logged only in the
  // case where the fallback fails.
  EXPECT_EQ(Lines(log, "download 15 times, result ").size(), 2u);
  EXPECT_EQ(Lines(log, "curl download error, code: ").size(), 2u);
  EXPECT_EQ(Lines(log, "winhttp download error, httpcode 404, errorcode 0").size(), 1u) << log;
}

// Thirteen attempts fail with a 404. At the fourteenth pause, the file starts to stall and the
// watchdog is tuned so the stalled last attempt is restarted. That restart ends the attempt with
// result 12, as the log shows. The fallback then gets the good file, because the fifteenth pause
// cleared the fault.
TEST_F(DownloadStageTest, AWatchdogRestartThatEndsTheLastAttemptIsAFailureWithTheFallback) {
  Publish({{"main", 4000}});
  service_->SetFault("/files/main.7z", "status:404");
  on_sleep = [&](int n) {
    if (n == 14) {
      // The last attempt stalls, and the watchdog is one sample away from its restart.
      service_->SetFault("/files/main.7z", "stall");
      SetDownloadWatchdogForTesting(30, 3);
    }
    if (n == 15) service_->SetFault("/files/main.7z", "");
  };
  // The run takes a few seconds.
  int code = -1;
  // Bounded, so a watchdog that never fires fails the test instead of hanging it.
  ASSERT_TRUE(RunsWithin(std::chrono::seconds(30),
                         "the watchdog's restart of the stalled last attempt, then the fallback's download", &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(G().error_code, 0);
  EXPECT_EQ(Md5Sum(Archive("main")), Md5Sum(Served("main")));
  const std::string log = CloseLog();
  EXPECT_EQ(Lines(log, "restart tessera").size(), 1u);
  EXPECT_EQ(Lines(log, "download 15 times, result 12").size(), 1u);
  EXPECT_EQ(Lines(log, "curl download error, code: 12").size(), 1u);
}

// At the last pause, the file becomes slow, and a thread stops the run as soon as the fallback's
// request is being answered (a request with no "done" yet). The run ends cancelled, no archive is
// left and no winhttp error is logged for the stopped transfer.
TEST_F(DownloadStageTest, AStopDuringTheFallbackEndsItAsCancelled) {
  Publish({{"main", 400'000}});
  service_->SetFault("/files/main.7z", "status:404");
  std::thread stopper;
  on_sleep = [&](int n) {
    if (n != 15) return;
    service_->SetFault("/files/main.7z", "slow:2000");
    // The thread is started from the pause hook on the run's thread and joined after Run returns.
    stopper = std::thread([&] {
      // The fallback's request is being answered.
      auto answering = [&] {
        for (const auto& r : service_->RequestsTo("/files/main.7z"))
          if (r["done"].is_null()) return true;
        return false;
      };
      while (!answering()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Engine().Stop();
    });
  };
  EXPECT_EQ(Engine().Run(), kInstallCancelled);
  stopper.join();
  EXPECT_FALSE(fs::exists(Archive("main")));
  EXPECT_EQ(Lines(CloseLog(), "winhttp download error").size(), 0u);
}

// While the length is unknown, each active sample's fraction stays within 0 to 1 and its completed
// length within the file's 300,000 bytes. The closing 100-percent status is skipped.
TEST_F(DownloadStageTest, ATransferOfUnknownSizeShowsNoProgressBeyondItsBounds) {
  Publish({{"main", 300'000}});
  // The first attempt's answers carry no length; the second gets the plain file.
  service_->SetFault("/files/main.7z", "nolength,slow:100000");
  on_sleep = [&](int n) {
    if (n == 1) service_->SetFault("/files/main.7z", "");
  };
  EXPECT_EQ(Engine().Run(), 0);
  size_t actives = 0;
  for (const auto& s : doubles_.app_status->sent()) {
    if (s.status != "active" || s.percent == 100.0f) continue;
    ++actives;
    EXPECT_GE(s.percent, 0.0f);
    EXPECT_LE(s.percent, 1.0f);
    EXPECT_LE(std::stoull(s.completed_length), 300'000u);
  }
  EXPECT_GT(actives, 0u);
}

// A stalled transfer: the watchdog's allowance moves the percent on, but the bytes reported
// done are never more than the stand-in sent.
TEST_F(DownloadStageTest, AStalledTransferReportsOnlyTheBytesReceived) {
  constexpr uint64_t kSize = 2'000'000;
  Publish({{"main", kSize}});
  service_->SetFault("/files/main.7z", "stall:1000");
  TestInstall& engine = Engine();
  // Runs on another thread, so the test can watch the service and tune the watchdog while the
  // transfer stalls.
  auto run = std::async(std::launch::async, [&engine] { return engine.Run(); });
  auto gets = [&] {
    uint64_t n = 0;
    for (const auto& r : service_->RequestsTo("/files/main.7z")) n += r["method"] == "GET" ? 1 : 0;
    return n;
  };
  // Once the first answers stalled, the watchdog is one zero sample short of an allowance.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  // Waits for the first GET, within the 40 s deadline both loops share.
  while (gets() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  SetDownloadWatchdogForTesting(24, 0);
  auto crept = [&] {
    for (const auto& s : doubles_.app_status->sent())
      if (s.status == "active" && s.percent >= 0.01f) return true;
    return false;
  };
  while (!crept() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Stops the run whether or not the allowance showed, so the run never outlives the test; the
  // assertion comes after.
  engine.Stop();
  EXPECT_EQ(run.get(), kInstallCancelled);
  ASSERT_TRUE(crept()) << "no allowance shown within 40 s";
  // The test counts at most 1000 bytes per GET under this fault. With 2,000,000 bytes in all, that
  // must stay under 20,000, so a fraction of 0.01 can only come from the watchdog's allowance,
  // never from data.
  const uint64_t sent_at_most = 1000 * gets();
  ASSERT_LT(sent_at_most, kSize / 100);
  for (const auto& s : doubles_.app_status->sent()) {
    if (s.status != "active") continue;
    EXPECT_LE(std::stoull(s.completed_length), sent_at_most) << "percent " << s.percent;
    // The total stays the published size throughout.
    EXPECT_EQ(s.total_length, std::to_string(kSize));
  }
}

// The first Publish writes the served file. The second republishes the name with a wrong digest
// and, because a digest is given, leaves that file as it is. The run downloads the file and fails
// with kMd5Mismatch and detail_code_0 1. It records the URL and the local digest in the two
// messages and keeps the archive.
TEST_F(DownloadStageTest, ADigestMismatchIsCode7AndKeepsTheFile) {
  Publish({{"main", 4000}});
  Publish({{"main", 4000, 1, "0123456789abcdef0123456789abcdef"}});
  EXPECT_EQ(Engine().Run(), kMd5Mismatch);
  EXPECT_EQ(G().detail_code_0, 1);
  EXPECT_EQ(G().error_message, service_->BaseUrl() + "/files/main.7z");
  EXPECT_EQ(G().error_message_1, Md5Sum(Served("main")));
  EXPECT_TRUE(fs::exists(Archive("main")));
  const std::string log = CloseLog();
  EXPECT_EQ(Lines(log, "compare md5 fail, local md5 " + Md5Sum(Served("main")) +
                           ", expect md5 0123456789abcdef0123456789abcdef")
                .size(),
            1u);
}

// Stopping at the first pause makes the run end cancelled after one attempt, with one 2000 ms
// pause, no second attempt and no fallback.
TEST_F(DownloadStageTest, AStopDuringThePauseBetweenAttemptsEndsTheRunAsCancelled) {
  Publish({{"main", 4000}});
  service_->SetFault("/files/main.7z", "status:404");
  on_sleep = [&](int) { Engine().Stop(); };
  EXPECT_EQ(Engine().Run(), kInstallCancelled);
  EXPECT_EQ(Engine().state(), InstallState::kCancelled);
  EXPECT_EQ(sleeps_, std::vector<int>{2000});
  const std::string log = CloseLog();
  EXPECT_EQ(Lines(log, "download 1 times, result ").size(), 1u);
  EXPECT_EQ(Lines(log, "download 2 times").size(), 0u);
  EXPECT_EQ(Lines(log, "curl download error").size(), 0u);  // no fallback after a stop
}

TEST_F(DownloadStageTest, AStopWhileAttemptsFailEndsTheRunAsCancelled) {
  Publish({{"main", 4000}});
  service_->SetFault("/files/main.7z", "status:404");
  // Built without the pause hook, so the pauses between attempts really wait.
  engine_ = std::make_unique<TestInstall>(sink_, Services());  // real waits
  // Waits for two answered requests to the file and then stops, so the stop lands while the first
  // attempt ends or its pause runs; no second attempt may start.
  std::thread stopper([&] {
    // The first attempt's requests are answered: the run is ending that attempt or pausing.
    auto answered = [&] {
      size_t n = 0;
      for (const auto& r : service_->RequestsTo("/files/main.7z")) n += r["done"].is_null() ? 0 : 1;
      return n;
    };
    while (answered() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Engine().Stop();
  });
  EXPECT_EQ(Engine().Run(), kInstallCancelled);
  stopper.join();
  EXPECT_EQ(Lines(CloseLog(), "download 2 times").size(), 0u);
}

// The first active status starts a thread that pauses, waits up to 10 s for the paused status,
// waits 1.6 s more and resumes. Samples keep coming while paused, yet exactly one paused status is
// sent, and the archive still ends identical to the served file.
TEST_F(DownloadStageTest, PauseThenResumeCompletesWithOnePausedStatus) {
  Publish({{"main", 1'000'000}});
  service_->SetFault("/files/main.7z", "slow:250000");
  std::thread controller;
  std::atomic<bool> paused_seen{false};
  std::atomic<int> actives{0};
  doubles_.app_status->on_status = [&](const std::string& s) {
    // Only the first active status starts the controller.
    if (s == "active" && ++actives == 1) {
      controller = std::thread([&] {
        Engine().Pause();
        for (int i = 0; i < 1000 && !paused_seen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Several progress samples pass while paused.
        std::this_thread::sleep_for(std::chrono::milliseconds(1600));
        Engine().Resume();
      });
    }
    if (s == "paused") paused_seen = true;
  };
  EXPECT_EQ(Engine().Run(), 0);
  // The controller is assigned from the status callback, so it doesn't exist if no active status
  // came.
  if (controller.joinable()) controller.join();
  const auto names = doubles_.app_status->names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "paused"), 1);
  EXPECT_EQ(Md5Sum(Archive("main")), Md5Sum(Served("main")));
}

// Every such name is refused with kClientUpdateUnusable before any file request, and the download
// folder is never created.
TEST_F(DownloadStageTest, AHostileComponentNameFailsAndTouchesNoFile) {
  // Names that leave the folder, and names Windows does not create as given.
  for (const char* name : {"..\\x", "a/b", "", "..", "c:x", "CON", "trail.", "a*b", "COM\u00B9", "CONIN$", "lpt0",
                           "nul.tar"}) {
    SCOPED_TRACE(name);
    engine_.reset();
    G().error_code = 0;
    // Giving a digest keeps Publish from writing a host file named after the hostile name, and the
    // URL points at x.7z instead.
    Publish({{name, 100, 1, "0123456789abcdef0123456789abcdef", service_->BaseUrl() + "/files/x.7z"}});
    EXPECT_EQ(Engine().Run(), kClientUpdateUnusable);
    EXPECT_EQ(FileRequests(), 0u);
    EXPECT_FALSE(fs::exists(Archive("x").parent_path()));
  }
}

// `count` copies of `unit`.
std::string Repeated(const std::string& unit, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// Every byte outside the unreserved ASCII ones as %XX.
std::string PercentEncoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    // Besides the unreserved characters, '/' and ':' also pass unchanged.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':') {
      out.push_back(static_cast<char>(c));
    } else {
      // Each other byte becomes % and two upper-case hex digits, high nibble first: 0xE6 gives
      // %E6.
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// A name is refused before any download when one of the files the download makes beside
// the archive (the engine's temporary file, its index and the index's replacement) would
// pass the 255-character file-name limit, or the host's limit of 255 bytes of UTF-8; the
// longest of them is the name and 17 more bytes.
TEST_F(DownloadStageTest, AComponentNameTooLongForItsDownloadFilesIsRefusedFirst) {
  const std::string kCjk = "\xE6\xBC\xA2";         // one UTF-16 unit, three bytes
  const std::string kEmoji = "\xF0\x9F\x8E\xAE";  // two UTF-16 units, four bytes
  struct Case {
    std::string what;
    std::string name;
    int code;
  };
  // With the 17 extra bytes, a 238-byte ASCII name makes its longest file 255 bytes and a 239-byte
  // name makes it 256, so 238 is the last length accepted. Likewise, 235 ASCII bytes plus one
  // three-byte CJK character make 238 and pass, while 236 plus one make 239 and are refused.
  const Case cases[] = {
      {"238 ASCII", std::string(238, 'n'), 0},
      {"239 ASCII", std::string(239, 'n'), kClientUpdateUnusable},
      {"252 ASCII", std::string(252, 'n'), kClientUpdateUnusable},
      {"253 ASCII", std::string(253, 'n'), kClientUpdateUnusable},
      {"254 ASCII", std::string(254, 'n'), kClientUpdateUnusable},
      {"255 ASCII", std::string(255, 'n'), kClientUpdateUnusable},
      // 237 bytes, its index's replacement 254.
      {"79 CJK", Repeated(kCjk, 79), 0},
      // 240 bytes: the index's replacement would be 257.
      {"80 CJK", Repeated(kCjk, 80), kClientUpdateUnusable},
      // 255 bytes: the name fits the host, its archive does not.
      {"85 CJK", Repeated(kCjk, 85), kClientUpdateUnusable},
      {"86 CJK", Repeated(kCjk, 86), kClientUpdateUnusable},
      {"90 CJK", Repeated(kCjk, 90), kClientUpdateUnusable},
      {"100 CJK", Repeated(kCjk, 100), kClientUpdateUnusable},
      // 236 bytes in 118 UTF-16 units; then 240 bytes.
      {"59 emoji", Repeated(kEmoji, 59), 0},
      {"60 emoji", Repeated(kEmoji, 60), kClientUpdateUnusable},
      {"ASCII and CJK, 238 bytes", std::string(235, 'n') + kCjk, 0},
      {"ASCII and CJK, 239 bytes", std::string(236, 'n') + kCjk, kClientUpdateUnusable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    engine_.reset();
    G().error_code = 0;
    const std::string& name = c.name;
    // A name that should pass is published with its real file, fetched through a percent-encoded
    // URL so its UTF-8 bytes reach the service. A name that should fail gets a fixed URL and
    // digest, so no host file with that name is written.
    if (c.code == 0) {
      Publish({{name, 1000, 1, "", service_->BaseUrl() + "/files/" + PercentEncoded(name + ".7z")}});
    } else {
      Publish({{name, 100, 1, "0123456789abcdef0123456789abcdef", service_->BaseUrl() + "/files/x.7z"}});
    }
    const size_t before = FileRequests();
    EXPECT_EQ(Engine().Run(), c.code);
    if (c.code == 0) {
      EXPECT_EQ(Md5Sum(Archive(name)), Md5Sum(Served(name)));
    } else {
      // No new file request is made, and the refused name is recorded as the current component.
      EXPECT_EQ(FileRequests(), before);
      EXPECT_EQ(G().current_component, name);
    }
  }
}

// A download folder on Z: (the host's own files): an archive with a wrong digest there
// is not deleted, nothing is fetched or written there, and the run fails.
TEST_F(DownloadStageTest, ADownloadFolderOnZIsNeverWritten) {
  // Z: followed by the host path, with backslashes, is the Windows form of the host folder. The
  // run fails with kComponentDownloadFailed and detail_code_0 5 without any request. The planted
  // file keeps its content and stays the folder's only entry.
  Publish({{"main", 5000}});
  const fs::path host = files_.path() / "host_folder";
  fs::create_directories(host);
  std::ofstream(host / "main.7z") << "not the archive";
  std::wstring z = L"Z:" + platform::Utf8ToWide(host.string());
  std::replace(z.begin(), z.end(), L'/', L'\\');
  G().component_dir = z;
  EXPECT_EQ(Engine().Run(), kComponentDownloadFailed);
  EXPECT_EQ(G().detail_code_0, 5);
  EXPECT_EQ(FileRequests(), 0u);
  EXPECT_EQ(testing_support::ReadFile(host / "main.7z"), "not the archive");
  EXPECT_EQ(std::distance(fs::directory_iterator(host), fs::directory_iterator()), 1);
}

// A stop before Run makes the run end cancelled with no file request, and the InstallPath value
// written beforehand reads as empty afterwards.
TEST_F(DownloadStageTest, ARunStoppedBeforeItStartsIsCancelledAndRollsItsKeysBack) {
  Publish({{"main", 1000}});
  WriteRegistryString(Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Velmoro", L"InstallPath", L"C:\\x");
  Engine().Stop();
  EXPECT_EQ(Engine().Run(), kInstallCancelled);
  EXPECT_EQ(Engine().state(), InstallState::kCancelled);
  EXPECT_EQ(FileRequests(), 0u);
  EXPECT_EQ(ReadRegistryString(Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Velmoro", L"InstallPath", L""), L"");
}

// A second installer of the channel on the same machine, in a process of its own as two
// users' installers are (the configuration is process-wide): forked before any thread
// starts, it runs once the test says go.
class SecondInstallerTest : public DownloadStageTest {
 protected:
  // The child waits up to 120 s for go, and any signal but '1' ends it with 100. It reads the
  // service's URL from a file because the service starts after this fork. It configures itself as
  // the parent does, its pauses return at once, and its exit code is its Run's result.
  void BeforeThreads() override {
    second_ = ipc_test::Fork([this] {
      if (go_.Wait(120000) != '1') return 100;
      ::setenv("VELMORO_UPDATE_HOST", testing_support::ReadFile(url_.path() / "url").c_str(), 1);
      ::setenv("VELMORO_UPDATE_TEST_HOST", "http://127.0.0.1:1", 1);
      Configure();
      TestInstall second(sink_, Services());
      second.SetSleepForTesting([](int) {});
      return second.Run();
    });
  }
  void TearDown() override {
    // A child never joined is told '0', so it ends without running, and it is waited for before
    // the service goes.
    if (second_ > 0 && !joined_) {
      go_.Notify('0');
      ipc_test::JoinWithin(second_, 60000);
    }
    DownloadStageTest::TearDown();
  }
  // Lets the second installer run; its exit code, once it ended.
  void Go() {
    // The URL is written before the signal, so the child finds it complete.
    testing_support::WriteFile(url_.path() / "url", service_->BaseUrl());
    go_.Notify('1');
  }
  int JoinSecond() {
    joined_ = true;
    return ipc_test::JoinWithin(second_, 120000);
  }

  testing_support::TempDir url_;
  ipc_test::Signal go_;
  pid_t second_ = -1;
  bool joined_ = false;
};

// Both installers succeed, but the file is fetched by a single GET, and the archive matches the
// served file.
TEST_F(SecondInstallerTest, TwoInstallersFetchOneArchiveOnce) {
  Publish({{"main", 400'000}});
  service_->SetFault("/files/main.7z", "slow:200000");
  Go();
  EXPECT_EQ(Engine().Run(), 0);
  EXPECT_EQ(JoinSecond(), 0);
  size_t gets = 0;
  for (const auto& r : service_->RequestsTo("/files/main.7z")) gets += r["method"] == "GET" ? 1 : 0;
  EXPECT_EQ(gets, 1u);
  EXPECT_EQ(Md5Sum(Archive("main")), Md5Sum(Served("main")));
}

// --- the OEM cache ---

TEST_F(DownloadStageTest, AnSdkDownloadOnlyRunCachesTheListForTheInstallStage) {
  // A download-only run of an SDK product stores the list in oem_table_ under the channel. A later
  // install-only run takes the list from there without a new update request.
  G().sdk_product = "sdkA";
  const json published = Publish({{"main", 2000}, {"engine", 3000, 2}});
  ASSERT_EQ(Engine().Run(), 0);
  auto cached = Engine().oem_table_.GetClientUpdateInfo(kChannel);
  ASSERT_TRUE(cached);
  ASSERT_EQ(cached->components.size(), 2u);
  EXPECT_EQ(cached->components[1].md5, published["components"][1]["md5"]);

  // A later install-only run of the channel takes it without asking the service.
  engine_.reset();
  const size_t asked = service_->RequestsTo(kUpdatePath).size();
  Engine().SetPhase(InstallState::kInstallStart);
  ASSERT_TRUE(Engine().PrepareComponents());
  EXPECT_TRUE(Engine().from_oem_cache_);
  EXPECT_EQ(Engine().components().size(), 2u);
  EXPECT_EQ(service_->RequestsTo(kUpdatePath).size(), asked);
}

// In a download run, a cached list is used only when the service's list matches it. A changed
// digest makes the service's list win and be cached. An unreachable service fails the run with
// kClientUpdateRequestFailed, fetches nothing and keeps the cached list. The install phase takes
// the cached list as it is in every case, changed digest included.
TEST_F(DownloadStageTest, AnElevatedRunTakesACachedListOnlyWhenTheServiceConfirmsIt) {
  struct Case {
    const char* what;
    bool change_md5;
    bool service_down;
    int code;
    bool cache_used;
  };
  const Case cases[] = {
      {"confirmed", false, false, 0, true},
      // A newer version was published: the service's list replaces the stale one.
      {"one digest changed", true, false, 0, false},
      {"service down", false, true, kClientUpdateRequestFailed, false},
  };
  platform::SetElevatedOverride(true);
  G().sdk_product = "sdkA";
  for (const auto& c : cases) {
    for (InstallState phase : {InstallState::kDownloadStart, InstallState::kInstallStart}) {
      SCOPED_TRACE(std::string(c.what) + (phase == InstallState::kInstallStart ? " install stage" : " download"));
      engine_.reset();
      fs::remove_all(Archive("main").parent_path());
      G().error_code = 0;
      ::setenv("VELMORO_UPDATE_HOST", service_->BaseUrl().c_str(), 1);
      const json published = Publish({{"main", 2000}, {"engine", 3000, 2}});
      auto info = published.get<data::ClientUpdateInfo>();
      // Makes the cached list differ from the published one in one digest.
      if (c.change_md5) info.components[1].md5 = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
      Engine().oem_table_.SetClientUpdateInfo(kChannel, info);
      // The loopback port-1 address that SetUp gives VELMORO_UPDATE_TEST_HOST serves here as an
      // unreachable service.
      if (c.service_down) ::setenv("VELMORO_UPDATE_HOST", "http://127.0.0.1:1", 1);
      const size_t files_before = FileRequests();
      if (phase == InstallState::kDownloadStart) {
        EXPECT_EQ(Engine().Run(), c.code);
      } else {
        // The install stage takes the cached list as it is, without asking: its archives
        // are checked against it before they are unpacked.
        const size_t asked = service_->RequestsTo(kUpdatePath).size();
        Engine().SetPhase(phase);
        EXPECT_TRUE(Engine().PrepareComponents());
        EXPECT_EQ(G().error_code, 0);
        EXPECT_TRUE(Engine().from_oem_cache_);
        EXPECT_EQ(service_->RequestsTo(kUpdatePath).size(), asked);
        ASSERT_EQ(Engine().components().size(), 2u);
        EXPECT_EQ(Engine().components()[1].md5, info.components[1].md5);
        continue;
      }
      const auto row = Engine().oem_table_.GetClientUpdateInfo(kChannel);
      if (c.service_down) {
        // Only an unreachable service keeps the cached list for a later run.
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->components[1].md5, info.components[1].md5);
      } else if (c.change_md5) {
        // The download stage keeps the list it used: the service's.
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->components[1].md5, published["components"][1]["md5"].get<std::string>());
      }
      if (c.code != 0) {
        EXPECT_TRUE(Engine().components().empty());
        EXPECT_EQ(FileRequests(), files_before);
        EXPECT_FALSE(fs::exists(Archive("main")));
      }
    }
  }
}

// An unelevated run takes the cached list without asking, so the failing update route is never
// requested, and it downloads from the cached URLs.
TEST_F(DownloadStageTest, AnUnelevatedRunUsesTheCacheWithoutAsking) {
  G().sdk_product = "sdkA";
  const json published = Publish({{"main", 2000}});
  Engine().oem_table_.SetClientUpdateInfo(kChannel, published.get<data::ClientUpdateInfo>());
  service_->SetRoute(kUpdatePath, 500, "down");
  EXPECT_EQ(Engine().Run(), 0);
  EXPECT_TRUE(service_->RequestsTo(kUpdatePath).empty());
  EXPECT_EQ(Md5Sum(Archive("main")), Md5Sum(Served("main")));
}

// The cached URL names a file that is not served, so the download fails and the channel's cached
// entry is removed.
TEST_F(DownloadStageTest, ACachedListWhoseDownloadFailsIsDropped) {
  G().sdk_product = "sdkA";
  const json published = Publish({{"main", 2000}});
  auto info = published.get<data::ClientUpdateInfo>();
  info.components[0].url = service_->BaseUrl() + "/files/gone.7z";
  Engine().oem_table_.SetClientUpdateInfo(kChannel, info);
  EXPECT_EQ(Engine().Run(), kComponentDownloadFailed);
  EXPECT_FALSE(Engine().oem_table_.GetClientUpdateInfo(kChannel));
}

TEST_F(DownloadStageTest, AStoppedDownloadOnlyRunLeavesTheCachedListForTheInstallOnlyRun) {
  G().sdk_product = "sdkA";
  Publish({{"main", 400'000}, {"engine", 3000, 2}});
  service_->SetFault("/files/main.7z", "slow:20000");
  // Stops the run once its own request for the archive is being answered; a request that
  // never comes is reported instead of waited for.
  std::string missing;
  // Takes the count of earlier requests so that only this run's request counts. After 30 s it
  // stops the run even if no request came, recording why, so Run never waits forever.
  auto stop_during_download = [&](size_t earlier_requests) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto answering = [&] {
      const auto requests = service_->RequestsTo("/files/main.7z");
      for (size_t i = earlier_requests; i < requests.size(); ++i)
        if (requests[i]["done"].is_null()) return true;
      return false;
    };
    while (!answering()) {
      if (std::chrono::steady_clock::now() > deadline) {
        missing = "the run's request for main.7z was never being answered";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Engine().Stop();
  };
  // The first run fetches the list and caches it; the second takes it from the cache.
  for (const bool from_cache : {false, true}) {
    SCOPED_TRACE(from_cache ? "list from the cache" : "list from the service");
    engine_.reset();
    G().error_code = 0;
    const size_t asked = service_->RequestsTo(kUpdatePath).size();
    // Creates the engine here, before the stopper thread calls Engine(), since Engine() creates it
    // unguarded.
    Engine();
    std::thread stopper(stop_during_download, service_->RequestsTo("/files/main.7z").size());
    EXPECT_EQ(Engine().Run(), kInstallCancelled);
    stopper.join();
    ASSERT_EQ(missing, "");
    // The first run asks for the list once; the second takes it from the cache and asks nothing.
    EXPECT_EQ(service_->RequestsTo(kUpdatePath).size(), asked + (from_cache ? 0 : 1));
    const auto cached = Engine().oem_table_.GetClientUpdateInfo(kChannel);
    ASSERT_TRUE(cached) << "a stop dropped the cached component list";
    EXPECT_EQ(cached->components.size(), 2u);
  }

  // The install-only run of the channel takes the list without asking the service.
  engine_.reset();
  const size_t asked = service_->RequestsTo(kUpdatePath).size();
  Engine().SetPhase(InstallState::kInstallStart);
  ASSERT_TRUE(Engine().PrepareComponents());
  EXPECT_TRUE(Engine().from_oem_cache_);
  EXPECT_EQ(Engine().components().size(), 2u);
  EXPECT_EQ(service_->RequestsTo(kUpdatePath).size(), asked);
}

// A download-only installer of the channel, in a process of its own, answering the stop
// query; it writes what it was asked.
class StopQueryTest : public DownloadStageTest {
 protected:
  // The query goes to the Global namespace, where only an elevated installer listens.
  void BeforeThreads() override {
    // Set in the parent before the fork, so the child inherits it and listens in the Global
    // namespace.
    platform::SetElevatedOverride(true);
    // The child registers a stop-download handler that appends the request data to a file as a
    // line and answers stopped. It then starts IPC as the download-only installer, signals ready
    // and keeps serving until finish or 120 s.
    responder_ = ipc_test::Fork([this] {
      auto& q = *ipc::GetIpcContext().query_responser;
      q.Register({ipc::kQueryStopDownload, [this](const json& data) {
                    std::ofstream(asked_.path() / "asked", std::ios::app) << data.dump() << '\n';
                    return json{{"stopped", true}};
                  }});
      ipc::Init(ipc::kInstallerDownloader);
      ready_.Notify();
      finish_.Wait(120000);
      ipc::Uninit();
      return 0;
    });
    ASSERT_EQ(ready_.Wait(), '1');
  }
  void TearDown() override {
    // Lets the responder end and checks it exits with 0.
    finish_.Notify();
    EXPECT_EQ(ipc_test::Join(responder_), 0);
    DownloadStageTest::TearDown();
  }
  // What the responder was asked since the last call.
  std::string Asked() {
    const fs::path file = asked_.path() / "asked";
    std::string text = testing_support::ReadFile(file);
    // Removing the file after reading means each call shows only the queries made since the last
    // one.
    fs::remove(file);
    return text;
  }
  testing_support::TempDir asked_;
  ipc_test::Signal ready_, finish_;
  pid_t responder_ = 0;
};

// Only a full run (action 0) of an SDK product sends the query, carrying its channel; a
// download-only run and a run without an SDK product send nothing.
TEST_F(StopQueryTest, AFullSdkRunAsksTheDownloadOnlyInstallerOfItsChannel) {
  struct Case {
    int action;
    const char* sdk;
    std::string asked;
  };
  const Case cases[] = {
      {0, "sdkA", "{\"channel_id\":77}\n"},
      {1, "sdkA", ""},
      {0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.action) + c.sdk);
    engine_.reset();
    G().install_action = c.action;
    G().sdk_product = c.sdk;
    Publish({{"main", 1000}});
    EXPECT_EQ(Engine().Run(), 0);
    EXPECT_EQ(Asked(), c.asked);
  }
}

// --- the stall watchdog, fed samples directly ---

TEST_F(DownloadStageTest, WatchdogTable) {
  struct Case {
    const char* what;
    std::vector<int64_t> samples;
    bool user_paused;
    double base;
    std::vector<std::string> calls;
    int restarts;  // samples answered with true
    std::vector<int> sleeps;
  };
  auto zeros = [](int n) { return std::vector<int64_t>(n, 0); };
  auto cat = [](std::vector<int64_t> a, const std::vector<int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Feeds speed samples straight to the watchdog. Thirty zero samples raise the base to 6, and the
  // thirty-first pauses the download, waits 1000 ms and resumes it. The first three such stalls
  // are met with pause and resume; the fourth stops the download, the one sample answered true.
  // Nothing happens while the user has paused.
  const Case cases[] = {
      {"one zero sample counts nothing (previous was 0 at start too)", zeros(1), false, 0, {}, 0, {}},
      {"five zero ticks raise the base by one", zeros(5), false, 1, {}, 0, {}},
      {"thirty ticks: six points, no action yet", zeros(30), false, 6, {}, 0, {}},
      {"the 31st tick pauses and resumes", zeros(31), false, 6, {"pause", "resume"}, 0, {1000}},
      {"data resets the count", cat(cat(zeros(29), {500, 0}), zeros(29)), false, 10, {}, 0, {}},
      {"the fourth stall restarts",
       zeros(31 * 4),
       false,
       24,
       {"pause", "resume", "pause", "resume", "pause", "resume", "stop"},
       1,
       {1000, 1000, 1000}},
      {"after a restart the resume count starts again", zeros(31 * 5), false, 30,
       {"pause", "resume", "pause", "resume", "pause", "resume", "stop", "pause", "resume"}, 1,
       {1000, 1000, 1000, 1000}},
      {"nothing while the user paused", zeros(100), true, 0, {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    engine_.reset();
    sleeps_.clear();
    // Each case starts from a reset watchdog as well as a new engine.
    ResetDownloadWatchdogForTesting();
    auto download = std::make_shared<engine_test::FakeDownload>();
    download->state = DownloadControl::kDownloading;
    Engine().SetDownloader(download);
    // Records the user's pause, then clears the fake's call list so only the watchdog's calls are
    // compared.
    if (c.user_paused) {
      Engine().Pause();
      download->state = DownloadControl::kPaused;
      download->calls.clear();
    }
    // The strategy accumulates the base through this reference across all samples.
    std::atomic<double> base{0.0};
    int restarts = 0;
    for (int64_t s : c.samples) restarts += Engine().SpeedBasedRetryStrategy(s, base) ? 1 : 0;
    EXPECT_DOUBLE_EQ(base.load(), c.base);
    EXPECT_EQ(download->calls, c.calls);
    EXPECT_EQ(restarts, c.restarts);
    EXPECT_EQ(sleeps_, c.sleeps);
  }
}

// The user pauses while the watchdog waits out its own pause. The watchdog then doesn't resume, so
// only its "pause" call is recorded.
TEST_F(DownloadStageTest, TheWatchdogLeavesAPauseTheUserAskedForDuringItsOwn) {
  auto download = std::make_shared<engine_test::FakeDownload>();
  download->state = DownloadControl::kDownloading;
  Engine().SetDownloader(download);
  on_sleep = [&](int) {  // the user pauses while the watchdog waits
    download->state = DownloadControl::kPaused;
    Engine().Pause();
  };
  std::atomic<double> base{0.0};
  for (int i = 0; i < 31; ++i) Engine().SpeedBasedRetryStrategy(0, base);
  EXPECT_EQ(download->calls, std::vector<std::string>{"pause"});
}

// --- files that must land ---

TEST_F(DownloadStageTest, WaitForFileLandedTable) {
  struct Case {
    const char* what;
    int appears_after;  // sleeps before the file appears; -1 never
    bool landed;
    size_t sleeps;
  };
  // The function checks every listed file and sleeps 1000 ms between checks, at most five times,
  // so a file appearing at the fifth sleep is still caught by the check after it. On failure, it
  // sets kFileNotLanded, with the missing file's name, not its path, as the message.
  const Case cases[] = {
      {"already there", 0, true, 0},
      {"after two waits", 2, true, 2},
      {"after the fifth wait (last check)", 5, true, 5},
      {"never", -1, false, 5},
  };
  const std::wstring other = std::wstring(kDownloadDir) + L"\\present.bin";
  const std::wstring path = std::wstring(kDownloadDir) + L"\\late.bin";
  fs::create_directories(Archive("x").parent_path());
  // This file is present in every case, so the result turns on late.bin alone.
  std::ofstream(platform::ToHostPath(machine_->machine(), other)) << "p";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(platform::ToHostPath(machine_->machine(), path));
    G().error_code = 0;
    G().error_message.clear();
    int slept = 0;
    auto make = [&] { std::ofstream(platform::ToHostPath(machine_->machine(), path)) << "x"; };
    // With appears_after 0 the file exists before the call; otherwise the sleep hook makes it at
    // that sleep.
    if (c.appears_after == 0) make();
    const bool landed = WaitForFileLanded({other, path}, [&](int ms) {
      EXPECT_EQ(ms, 1000);
      if (++slept == c.appears_after) make();
    });
    EXPECT_EQ(landed, c.landed);
    EXPECT_EQ(static_cast<size_t>(slept), c.sleeps);
    EXPECT_EQ(G().error_code, c.landed ? 0 : kFileNotLanded);
    EXPECT_EQ(G().error_message, c.landed ? "" : "late.bin");
  }
  // Only the failing case logs the missing file's full Windows path.
  EXPECT_EQ(Lines(CloseLog(), "file not found, C:\\Velmoro\\Download\\late.bin").size(), 1u);
}

}  // namespace
