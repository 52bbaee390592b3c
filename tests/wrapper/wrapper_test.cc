// The front-end interface, the install controller and the silent front-end, in-process
// with the real messaging layer: packets and queries come from forked peer processes,
// the engine is a real InstallImpl with a scripted run, links land at their Windows paths
// and store launches are read back from the store stand-in's recorded argv.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "common/logger.h"
#include "common/process_util.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "ipc/ipc.h"
#include "ipc/ipc_query.h"
#include "platform/process.h"
#include "report/report.h"
#include "config/global_config.h"
#include "config/install_error.h"
#include "src/impl/shortcuts.h"
#include "config/install_state.h"
#include "src/tool/store_launch.h"
#include "src/wrapper/install_wrapper.h"
#include "platform/child_process.h"
#include "platform/named_objects.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/temp_dir.h"
#include "platform/host_path.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ReadFile;

// The exit's wait in the tests of a hung run: it always runs out, however short.
constexpr std::chrono::milliseconds kHungRunWait{400};

// How the scripted run ends.
enum class Script { kCompletes, kFailsWith5, kCancelsOnStop, kHangs };

// The real engine base with a run that follows a script. A hanging run ignores Stop until
// the test releases it, then writes error fields as a late engine would.
class ScriptedEngine : public InstallImpl {
 public:
  ScriptedEngine(std::weak_ptr<IInstallNotify> notify, Script script)
      : InstallImpl(std::move(notify)), script_(script) {}

  int Run() override {
    runs++;
    DeliverState(InstallState::kStarted);
    DeliverState(InstallState::kDownloading);
    switch (script_) {
      case Script::kCompletes:
        WaitFor([this] { return go_; });
        SetFinalState(InstallState::kComplete);
        DeliverState(InstallState::kComplete);
        break;
      case Script::kFailsWith5:
        WaitFor([this] { return go_; });
        SetErrorCode(kUnzipFailed);
        BadExit("scripted failure");
        break;
      case Script::kCancelsOnStop:
        WaitFor([this] { return stopped_; });
        SetErrorCode(kInstallCancelled);
        BadExit("scripted cancel");
        break;
      case Script::kHangs:
        WaitFor([this] { return go_; });
        SetErrorCode(kComponentDownloadFailed);
        BadExit("late failure");
        break;
    }
    ended_.set_value();
    return GetErrorCode();
  }
  void Stop() override {
    stops++;
    // A slow stop: an answer that did not wait for it would come before the final state.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  void Pause() override { pauses++; }
  void Resume() override { resumes++; }

  void Go() {
    std::lock_guard lock(mu_);
    go_ = true;
    cv_.notify_all();
  }
  // Outlives the engine: a detached run destroys it as soon as Run returns.
  std::shared_future<void> ended() { return ended_future_; }

  std::atomic<int> runs{0}, stops{0}, pauses{0}, resumes{0};

 private:
  template <typename P>
  void WaitFor(P done) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, done);
  }
  Script script_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool go_ = false, stopped_ = false;
  std::promise<void> ended_;
  std::shared_future<void> ended_future_ = ended_.get_future().share();
};

// A front-end that records what reaches it and keeps the controller's command handling.
class RecordingFront : public InstallWrapper {
 public:
  void OnProgress(const InstallProgress& p) override {
    std::lock_guard lock(mu);
    states.push_back(p.state);
  }
  void OnAppEvent(const InstallerAppInstallState& e) override {
    std::lock_guard lock(mu);
    events.push_back(e);
    cv.notify_all();
  }
  void OnUserInstallCtrl(const InstallCtrl& c) override {
    {
      std::lock_guard lock(mu);
      ctrls.push_back(c);
      cv.notify_all();
    }
    InstallWrapper::OnUserInstallCtrl(c);
  }
  void Exec() override {}
  bool Start() { return StartInstallThread(); }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<InstallState> states;
  std::vector<InstallerAppInstallState> events;
  std::vector<InstallCtrl> ctrls;
};

// A silent front-end whose install thread can be started by the test.
class TestSilent : public InstallSilent {
 public:
  bool Start() { return StartInstallThread(); }
};

bool Elevated() { return platform::IsElevated(); }

// Runs the peer program (the store or an SDK client) and returns its exit code.
int Peer(std::vector<std::string> args) {
  args.insert(args.begin(), WRAPPER_IPC_PEER);
  uint32_t error = 0;
  auto child = platform::ChildProcess::StartHost(args, platform::StartOptions{}, &error);
  if (!child) return -1;
  if (child->Wait(60000) != platform::ProcessWait::kExited) {
    child->Kill();
    child->Wait(platform::kWaitInfinite);
    return -2;
  }
  return static_cast<int>(child->exit_code().value_or(255));
}

// Sends packets from a peer process.
void SendFromPeer(int32_t msg_id, const json& data, int count = 0) {
  std::vector<std::string> args{"send", std::to_string(msg_id), data.dump()};
  if (count) args.push_back(std::to_string(count));
  ASSERT_EQ(Peer(args), 0);
}

// Query 50001 from a peer: 0 answered null, 1 answered otherwise, else the status + 10.
int QueryFromPeer(const json& data, uint64_t timeout_ms) {
  return Peer({"query", data.dump(), std::to_string(timeout_ms)});
}

// Each test is a machine of its own; the peers find the installer's objects by the machine
// root, as the product's processes do.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELMORO_MACHINE_ROOT", root_.path().c_str(), 1);
    platform::kobj::SetNamespaceTagForTesting("");
  }
  void TearDown() override { platform::kobj::RemoveNamespaceForTesting(); }
  testing_support::TempDir root_;
};

class WrapperTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    machine_ = std::make_unique<testing_support::IsolatedMachine>();
    ProductPaths::GetInstance().Init(L"Velmoro");
    auto* g = GlobalConfig::GetInstance();
    g->install_config = InstallConfig();
    g->install_config.channel_id = 2042;
    g->install_config.app_id = "com.obrisk.game";
    g->sdk_product = "partner";
    g->install_action = 0;
    g->desktop_link_changed = false;
    g->error_code = 0;
    InstallWrapper::ResetExitOnceForTesting();
    // Long enough for a loaded machine: a run that stops ends well within it. The tests of
    // a hung run, which only ever waits it out, shorten it.
    InstallWrapper::SetExitWaitForTesting(std::chrono::seconds(60));
    velmoro_report::Reporter::GetInstance().ResetForTesting();
    velmoro_report::Reporter::GetInstance().RecordForTesting(true);
    log_dir_.emplace();
    // A new logger and new messaging, as in a process of its own: only the first open and
    // the first Init of a process take effect, and this test's machine has objects of its own.
    Logger::ResetForTesting();
    Logger::GetInstance().OpenIn(log_dir_->windows(), "wrapper", std::ios::app);
    ipc::ResetForTesting();
    // Every test of this binary receives as the download-only installer: queries 50001
    // go to that type, and the install action alone decides whether a responder exists.
    ipc::Init(ipc::kInstallerDownloader);
  }
  void TearDown() override {
    Logger::GetInstance().Close();
    InstallWrapper::SetExitWaitForTesting(std::chrono::seconds(3));
    ipc::ResetForTesting();  // this test's receiver ends while its machine is still current
    machine_.reset();
    MachineTest::TearDown();
  }
  // Closes the log: read once, at the end of a test.
  std::string Log() {
    Logger::GetInstance().Close();
    return ReadFile(log_dir_->path() / "wrapper.log");
  }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  std::vector<std::string> Events(const std::string& name) {
    std::vector<std::string> out;
    for (auto& [event, params] : velmoro_report::Reporter::GetInstance().Sent()) {
      if (event == name) out.push_back(params.count("state") ? params.at("state") : params.count("error_code") ? params.at("error_code") : "");
    }
    return out;
  }
  template <typename T>
  std::shared_ptr<T> Front(Script script) {
    auto front = MakeFrontEnd<T>();
    auto engine = std::make_unique<ScriptedEngine>(front, script);
    engine_ = engine.get();
    front->SetEngine(std::move(engine));
    return front;
  }
  template <typename P>
  static bool WaitUntil(std::mutex& mu, std::condition_variable& cv, P done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), done);
  }

  std::unique_ptr<testing_support::IsolatedMachine> machine_;
  // On the first machine of the test, which may make others after it.
  std::optional<testing_support::MachineFolder> log_dir_;
  ScriptedEngine* engine_ = nullptr;
};

// ---- payloads ----

TEST_F(WrapperTest, InstallCtrlPayloads) {
  struct Case {
    const char* data;
    bool accepted;
    int32_t code;
    std::optional<std::string> app_id, source;
  } cases[] = {
      {R"({"code":1})", true, 1, std::nullopt, std::nullopt},
      {R"({"code":2,"app_id":"a","source":"s","other":[1]})", true, 2, "a", "s"},
      {R"({"code":7})", true, 7, std::nullopt, std::nullopt},
      {R"({"code":"1"})", false, 0, std::nullopt, std::nullopt},
      {R"({"code":1.5})", false, 0, std::nullopt, std::nullopt},
      {R"({"code":4294967297})", false, 0, std::nullopt, std::nullopt},
      {R"({"code":1,"app_id":5})", false, 0, std::nullopt, std::nullopt},
      {R"({})", false, 0, std::nullopt, std::nullopt},
      {R"([1])", false, 0, std::nullopt, std::nullopt},
      {R"("code")", false, 0, std::nullopt, std::nullopt},
      {R"(null)", false, 0, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const json data = json::parse(c.data);
    if (!c.accepted) {
      EXPECT_THROW(ReadInstallCtrl(data), json::exception);
      continue;
    }
    const InstallCtrl ctrl = ReadInstallCtrl(data);
    EXPECT_EQ(ctrl.code, c.code);
    EXPECT_EQ(ctrl.app_id, c.app_id);
    EXPECT_EQ(ctrl.source, c.source);
  }
}

TEST_F(WrapperTest, AppEventPayloads) {
  const std::string full =
      R"("app_id":"p","state":"app_downloading","progress":"0.5","completed_size":"1","total_size":"2",)"
      R"("download_speed":"3","is_installing_engine":false)";
  struct Case {
    std::string data;
    bool accepted;
    int32_t app_type;
    std::string engine_name;
  } cases[] = {
      {"{" + full + "}", true, 0, ""},
      {"{" + full + R"(,"app_type":3,"engine_name":"box"})", true, 3, "box"},
      {R"({"app_id":"p","state":"s","progress":0.5,"completed_size":"1","total_size":"2","download_speed":"3","is_installing_engine":false})",
       false, 0, ""},
      {"{" + full + R"(,"app_type":"3"})", false, 0, ""},
      {"{" + full + R"(,"engine_name":1})", false, 0, ""},
      {R"({"app_id":"p","state":"s","progress":"1","completed_size":"1","total_size":"2","download_speed":"3","is_installing_engine":"no"})",
       false, 0, ""},
      {R"({"app_id":"p"})", false, 0, ""},
      {"[]", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const json data = json::parse(c.data);
    if (!c.accepted) {
      EXPECT_THROW(ReadInstallerAppInstallState(data), json::exception);
      continue;
    }
    const InstallerAppInstallState s = ReadInstallerAppInstallState(data);
    EXPECT_EQ(s.app_id, "p");
    EXPECT_EQ(s.state, "app_downloading");
    EXPECT_EQ(s.progress, "0.5");
    EXPECT_EQ(s.completed_size, "1");
    EXPECT_EQ(s.total_size, "2");
    EXPECT_EQ(s.download_speed, "3");
    EXPECT_FALSE(s.is_installing_engine);
    EXPECT_EQ(s.app_type, c.app_type);
    EXPECT_EQ(s.engine_name, c.engine_name);
  }
}

TEST_F(WrapperTest, PayloadsOverRealIpcReachTheFrontEndOrAreLoggedAndDropped) {
  auto front = Front<RecordingFront>(Script::kCompletes);
  // Rejected first: the handlers of one id run in arrival order, so once the accepted
  // packet has arrived the rejected ones have been handled.
  SendFromPeer(ipc::kMsgInstallCtrl, json::parse(R"({"code":"1"})"));
  SendFromPeer(ipc::kMsgInstallCtrl, json::parse("[2]"));
  SendFromPeer(ipc::kMsgInstallCtrl, json::object());
  SendFromPeer(ipc::kMsgInstallCtrl, json::parse(R"({"code":7})"));
  SendFromPeer(ipc::kMsgAppEvent, json::parse(R"({"app_id":"p","state":"s","progress":1})"));
  SendFromPeer(ipc::kMsgAppEvent,
               json::parse(R"({"app_id":"p","state":"app_install_complete","progress":"1","completed_size":"",)"
                           R"("total_size":"","download_speed":"","is_installing_engine":true})"));
  ASSERT_TRUE(WaitUntil(front->mu, front->cv, [&] { return front->ctrls.size() == 1 && front->events.size() == 1; }));
  EXPECT_EQ(front->ctrls[0].code, 7);
  EXPECT_EQ(front->events[0].state, "app_install_complete");
  EXPECT_TRUE(front->events[0].is_installing_engine);
  EXPECT_EQ(front->events[0].app_type, 0);
  EXPECT_EQ(front->events[0].engine_name, "");
  const std::string log = Log();
  EXPECT_EQ(Count(log, "Json parse error, please check InstallCtrl, "), 3u) << log;
  EXPECT_EQ(Count(log, "Json parse error, please check InstallerAppInstallState, "), 1u) << log;
  // Code 7 (for another app here) changes nothing.
  EXPECT_EQ(engine_->stops + engine_->pauses + engine_->resumes, 0);
}

TEST_F(WrapperTest, AppEventsKeepTheirOrderAndAGoneFrontEndIsNotCalled) {
  auto front = Front<RecordingFront>(Script::kCompletes);
  SendFromPeer(ipc::kMsgAppEvent,
               json{{"app_id", "p"}, {"state", ""}, {"progress", "0"}, {"completed_size", ""}, {"total_size", ""},
                    {"download_speed", ""}, {"is_installing_engine", false}},
               40);
  ASSERT_TRUE(WaitUntil(front->mu, front->cv, [&] { return front->events.size() == 40; }));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(front->events[i].state, std::to_string(i));

  // Once the front-end is destroyed its ids are free again, and a packet reaches nobody.
  std::weak_ptr<RecordingFront> weak = front;
  front.reset();
  // The handler that recorded the last event may still hold its reference for a moment.
  for (int i = 0; i < 2000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(weak.expired());
  auto& handlers = *ipc::GetIpcContext().msg_handler;
  EXPECT_TRUE(handlers.Register({ipc::kMsgAppEvent, [](ipc::PacketPtr) { return true; }}));
  EXPECT_TRUE(handlers.Unregister(ipc::kMsgAppEvent));
  EXPECT_FALSE(handlers.Unregister(ipc::kMsgAppEvent));
}

// The command handler lets go of the test's reference: the handler's own lock is then the
// last one, and the destructor unregisters from the handler's thread, which must not wait
// for itself.
// The packet that reaches the handler went through another process, an order the race
// detector cannot see: the set-up is published under this lock.
std::mutex g_handoff;
struct Dying : RecordingFront {
  std::shared_ptr<Dying>* owner = nullptr;
  std::promise<void>* destroyed = nullptr;
  void OnUserInstallCtrl(const InstallCtrl&) override {
    std::shared_ptr<Dying>* last;
    {
      std::lock_guard lock(g_handoff);
      last = owner;
    }
    last->reset();
  }
  ~Dying() override { destroyed->set_value(); }
};

TEST_F(WrapperTest, TheLastReferenceMayDropInsideAHandler) {
  std::promise<void> destroyed;
  auto front = MakeFrontEnd<Dying>();
  std::weak_ptr<Dying> weak;
  {
    std::lock_guard lock(g_handoff);
    front->owner = &front;
    front->destroyed = &destroyed;
    weak = front;
  }
  SendFromPeer(ipc::kMsgInstallCtrl, json{{"code", 1}});
  ASSERT_EQ(destroyed.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The base part unregisters after the derived destructor ran: its ids are free soon.
  auto& handlers = *ipc::GetIpcContext().msg_handler;
  bool registered = false;
  for (int i = 0; i < 1000 && !registered; ++i) {
    registered = handlers.Register({ipc::kMsgInstallCtrl, [](ipc::PacketPtr) { return true; }});
    if (!registered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(registered);
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(handlers.Unregister(ipc::kMsgInstallCtrl));
}

// ---- stop-download responder ----

TEST_F(WrapperTest, OnlyADownloadOnlyRunAnswersTheStopDownloadQuery) {
  auto front = Front<RecordingFront>(Script::kCompletes);
  EXPECT_EQ(QueryFromPeer(json{{"channel_id", 2042}}, 1500), 10 + ipc::kQueryTimedOut);
  std::lock_guard lock(front->mu);
  EXPECT_TRUE(front->ctrls.empty());
}

TEST_F(WrapperTest, OwnChannelIsAnsweredOnlyAfterTheEngineStopped) {
  GlobalConfig::GetInstance()->install_action = 1;
  auto front = Front<RecordingFront>(Script::kCancelsOnStop);
  ASSERT_TRUE(front->Start());
  EXPECT_EQ(QueryFromPeer(json{{"channel_id", 2042}}, 10000), 0);
  // The answer came after the exit: the engine reached its final state and was joined.
  EXPECT_EQ(engine_->state(), InstallState::kCancelled);
  EXPECT_EQ(GetErrorCode(), kInstallCancelled);
  const std::string log = Log();
  EXPECT_NE(log.find("install_task exit, success"), std::string::npos) << log;
  EXPECT_NE(log.find("[user-ctrl] stop"), std::string::npos);
  std::lock_guard lock(front->mu);
  ASSERT_EQ(front->ctrls.size(), 1u);
  EXPECT_EQ(front->ctrls[0].code, InstallCtrl::kStop);
  EXPECT_EQ(front->ctrls[0].app_id, "com.obrisk.game");
  EXPECT_EQ(front->ctrls[0].source, "partner");
}

TEST_F(WrapperTest, OtherMissingOrMalformedChannelsAreAnsweredNullWithoutEffect) {
  GlobalConfig::GetInstance()->install_action = 1;
  auto front = Front<RecordingFront>(Script::kCancelsOnStop);
  ASSERT_TRUE(front->Start());
  for (const char* data : {R"({"channel_id":2041})", R"({})", R"({"channel_id":"2042"})", R"({"channel_id":-1})",
                           R"({"channel_id":2042.5})", R"({"channel_id":[2042]})", "[]", "null", "7"}) {
    SCOPED_TRACE(data);
    EXPECT_EQ(QueryFromPeer(json::parse(data), 10000), 0);
  }
  EXPECT_EQ(engine_->stops, 0);
  EXPECT_FALSE(front->exiting());
  {
    std::lock_guard lock(front->mu);
    EXPECT_TRUE(front->ctrls.empty());
  }
  front->ExitOnce();
}

// ---- command filter ----

TEST_F(WrapperTest, CommandFilter) {
  struct Case {
    std::optional<std::string> app_id, source;
    std::string configured_app, configured_product;
    int32_t code;
    const char* logged;  // "resume", "pause", "stop" or "" for nothing
    bool engine_called;
  } cases[] = {
      {std::nullopt, std::nullopt, "", "", 0, "resume", true},
      {std::nullopt, std::nullopt, "", "", 1, "pause", true},
      {std::nullopt, std::nullopt, "", "", 7, "", false},
      {std::nullopt, std::nullopt, "com.a", "", 1, "", false},
      {std::nullopt, std::nullopt, "", "partner", 1, "", false},
      {"com.a", "partner", "com.a", "partner", 1, "pause", true},
      {"com.a", "partner", "com.a", "partner", 0, "resume", true},
      {"com.a", "partner", "com.a", "partner", 7, "", false},
      {"com.a", "other", "com.a", "partner", 1, "", false},
      {"com.b", "partner", "com.a", "partner", 0, "", false},
      {"", "", "", "", 1, "pause", true},
      {"com.a", std::nullopt, "", "", 1, "", false},
      {"com.a", "other", "com.a", "partner", 2, "", false},
      {"com.a", "partner", "com.a", "partner", 2, "stop", true},
      // The exit ran already: logged, and the engine is not stopped again.
      {std::nullopt, "partner", "", "partner", 2, "stop", false},
  };
  auto front = Front<RecordingFront>(Script::kCancelsOnStop);
  auto* g = GlobalConfig::GetInstance();
  std::vector<std::string> expected;
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i++);
    g->install_config.app_id = c.configured_app;
    g->sdk_product = c.configured_product;
    const int calls = engine_->pauses + engine_->resumes + engine_->stops;
    const int pauses = engine_->pauses, resumes = engine_->resumes, stops = engine_->stops;
    InstallCtrl ctrl;
    ctrl.code = c.code;
    ctrl.app_id = c.app_id;
    ctrl.source = c.source;
    front->OnUserInstallCtrl(ctrl);
    const std::string logged = c.logged;
    if (!logged.empty()) expected.push_back(logged);
    EXPECT_EQ(engine_->pauses + engine_->resumes + engine_->stops - calls, c.engine_called ? 1 : 0);
    if (c.engine_called) {
      EXPECT_EQ(engine_->pauses - pauses, logged == "pause" ? 1 : 0);
      EXPECT_EQ(engine_->resumes - resumes, logged == "resume" ? 1 : 0);
      EXPECT_EQ(engine_->stops - stops, logged == "stop" ? 1 : 0);
    }
  }
  // Each applied command logged its line, in order, from OnUserInstallCtrl.
  const std::string log = Log();
  std::vector<std::string> lines;
  const std::string mark = "[OnUserInstallCtrl]: [user-ctrl] ";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    const size_t from = at + mark.size();
    lines.push_back(log.substr(from, log.find('\n', from) - from));
  }
  EXPECT_EQ(lines, expected) << log;
  EXPECT_EQ(Count(log, "[user-ctrl]"), expected.size());
  // The stop came before any install thread: the code stays as it was.
  EXPECT_EQ(GetErrorCode(), 0);
}

// Commands that come before the engine is handed over are kept for it: the last pause or
// resume, and a stop, which then runs the exit. A command for another app is not kept.
TEST_F(WrapperTest, CommandsBeforeTheEngineAreKeptForIt) {
  struct Case {
    const char* what;
    std::vector<int32_t> codes;
    int pauses, resumes, stops;
  } cases[] = {
      {"nothing", {}, 0, 0, 0},
      {"a pause", {1}, 1, 0, 0},
      {"a pause, then a resume", {1, 0}, 0, 1, 0},
      {"a resume, then a pause", {0, 1, 0, 1}, 1, 0, 0},
      {"a stop", {2}, 0, 0, 1},
      {"a pause and a stop", {1, 2, 2}, 1, 0, 1},
      {"an unknown code", {7}, 0, 0, 0},
  };
  auto* g = GlobalConfig::GetInstance();
  g->install_config.app_id = "com.a";
  g->sdk_product = "partner";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstallWrapper::ResetExitOnceForTesting();
    auto front = MakeFrontEnd<RecordingFront>();
    for (const int32_t code : c.codes) {
      InstallCtrl ctrl;
      ctrl.code = code;
      ctrl.app_id = "com.a";
      ctrl.source = "partner";
      front->OnUserInstallCtrl(ctrl);
      ctrl.app_id = "com.b";  // another app's command changes nothing
      ctrl.code = code == 1 ? 0 : 1;
      front->OnUserInstallCtrl(ctrl);
    }
    EXPECT_FALSE(front->exiting());
    auto engine = std::make_unique<ScriptedEngine>(front, Script::kCancelsOnStop);
    ScriptedEngine* e = engine.get();
    front->SetEngine(std::move(engine));
    EXPECT_EQ(e->pauses, c.pauses);
    EXPECT_EQ(e->resumes, c.resumes);
    EXPECT_EQ(e->stops, c.stops);
    EXPECT_EQ(front->exiting(), c.stops > 0);
    // Nothing is kept twice: a later engine gets nothing.
    auto second = std::make_unique<ScriptedEngine>(front, Script::kCancelsOnStop);
    ScriptedEngine* s2 = second.get();
    front->SetEngine(std::move(second));
    EXPECT_EQ(s2->pauses + s2->resumes + s2->stops, 0);
  }
}

// Good commands from a peer as fast as it sends them: every one acts, the log stays bounded.
TEST_F(WrapperTest, AFloodOfGoodCommandsActsAndLeavesABoundedLog) {
  auto front = Front<RecordingFront>(Script::kCompletes);
  ASSERT_TRUE(front->Start());
  constexpr int kEach = 10000;
  int paused = -1, resumed = -1;
  {
    const json pause{{"code", 1}, {"app_id", "com.obrisk.game"}, {"source", "partner"}};
    const json resume{{"code", 0}, {"app_id", "com.obrisk.game"}, {"source", "partner"}};
    std::thread a([&] { paused = Peer({"send", std::to_string(ipc::kMsgInstallCtrl), pause.dump(), std::to_string(kEach)}); });
    std::thread b([&] { resumed = Peer({"send", std::to_string(ipc::kMsgInstallCtrl), resume.dump(), std::to_string(kEach)}); });
    a.join();
    b.join();
  }
  ASSERT_EQ(paused, 0);
  ASSERT_EQ(resumed, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (engine_->pauses + engine_->resumes < 2 * kEach && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(engine_->pauses, kEach);
  EXPECT_EQ(engine_->resumes, kEach);
  auto ended = engine_->ended();
  engine_->Go();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the run did not end";
  front.reset();  // reports what was counted and not yet logged
  const std::string log = Log();
  EXPECT_EQ(Count(log, "[user-ctrl] pause") + Count(log, "[user-ctrl] resume"), 10u) << log.size();
  EXPECT_LE(Count(log, "[user-ctrl]"), 12u);
  EXPECT_NE(log.find("[user-ctrl] 19990 more commands, not logged one by one"), std::string::npos);
  EXPECT_LT(log.size(), 64u << 10);
}

// ---- exit ----

TEST_F(WrapperTest, APromptCancelIsJoinedAndKeepsItsCode) {
  auto front = Front<RecordingFront>(Script::kCancelsOnStop);
  ASSERT_TRUE(front->Start());
  front->Exit();
  EXPECT_EQ(GetErrorCode(), kInstallCancelled);
  EXPECT_FALSE(InstallWrapper::InstallThreadDetached());
  EXPECT_EQ(engine_->runs, 1);
  EXPECT_NE(Log().find("install_task exit, success"), std::string::npos);
  EXPECT_TRUE(Events("pexo_error").empty());
}

TEST_F(WrapperTest, AHangGives103OnlyOver0Or102) {
  struct Case {
    int32_t code_before;
    int32_t code_after;
  } cases[] = {{0, 103}, {102, 103}, {5, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code_before);
    InstallWrapper::ResetExitOnceForTesting();
    velmoro_report::Reporter::GetInstance().ResetForTesting();
    velmoro_report::Reporter::GetInstance().RecordForTesting(true);
    SetErrorCode(c.code_before);
    InstallWrapper::SetExitWaitForTesting(kHungRunWait);
    auto front = Front<RecordingFront>(Script::kHangs);
    ScriptedEngine* engine = engine_;
    auto ended = engine->ended();
    ASSERT_TRUE(front->Start());
    front->Exit();
    EXPECT_EQ(GetErrorCode(), c.code_after);
    EXPECT_TRUE(InstallWrapper::InstallThreadDetached());
    size_t errors = 0;
    for (auto& [event, params] : velmoro_report::Reporter::GetInstance().Sent()) {
      if (event == "pexo_error") {
        ++errors;
        EXPECT_EQ(params.at("error_code"), "103");
      }
    }
    EXPECT_EQ(errors, c.code_after == 103 ? 1u : 0u);
    // The detached run goes on; what it writes later changes no frozen field.
    front.reset();
    engine->Go();
    ended.wait();
    EXPECT_EQ(GetErrorCode(), c.code_after == 103 ? 103 : kComponentDownloadFailed);
    UnfreezeErrorFieldsForTesting();
  }
  // Each exit logged the code as it stood, never "success".
  const std::string log = Log();
  const size_t a = log.find("install_task exit, error_code: 0\n");
  const size_t b = log.find("install_task exit, error_code: 102\n");
  const size_t c = log.find("install_task exit, error_code: 5\n");
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos && a < b && b < c) << log;
  EXPECT_EQ(Count(log, "install_task exit, success"), 0u);
}

TEST_F(WrapperTest, ExitBeforeTheStartAndAStartAfterTheExit) {
  auto front = Front<RecordingFront>(Script::kCompletes);
  front->Exit();
  EXPECT_EQ(engine_->stops, 1);
  EXPECT_TRUE(front->exiting());
  EXPECT_FALSE(front->Start());
  EXPECT_EQ(engine_->runs, 0);
  EXPECT_EQ(GetErrorCode(), 0);
  EXPECT_EQ(Log().find("install_task exit"), std::string::npos);
}

TEST_F(WrapperTest, ConcurrentExitsRunTheBodyOnce) {
  auto front = Front<RecordingFront>(Script::kCancelsOnStop);
  ASSERT_TRUE(front->Start());
  std::vector<std::thread> exits;
  std::atomic<int> returned{0};
  for (int i = 0; i < 3; ++i) exits.emplace_back([&] {
    front->Exit();
    // Every caller returns only after the body ran: the thread is joined by then.
    if (engine_->state() == InstallState::kCancelled) ++returned;
  });
  for (auto& t : exits) t.join();
  EXPECT_EQ(returned, 3);
  EXPECT_EQ(engine_->stops, 1);
  EXPECT_EQ(Count(Log(), "install_task exit"), 1u);
}

// ---- links and store launch ----

class LinksTest : public WrapperTest {
 protected:
  fs::path Host(const std::wstring& path) { return platform::ToHostPath(machine_->machine(), path); }
  fs::path DesktopLink() {
    return Host(machine_->machine().KnownFolderPath(platform::KnownFolder::kDesktop) + L"\\" + GetSdkDesktopLinkName() + L".lnk");
  }
};

TEST_F(LinksTest, CreateInstallLinks) {
  struct Case {
    bool changed;
    int32_t desktop, start_menu;
    bool marked_before;
    bool desktop_link, start_menu_link, marked_after;
  } cases[] = {
      {false, 1, 1, false, true, true, true},
      {true, 0, 1, false, false, true, true},   // switched off: marked, so no later run makes it
      {true, 0, 0, false, false, false, true},
      {false, 0, 1, false, false, true, false},  // off by configuration only: no mark
      {false, 1, 0, true, false, false, true},   // made once already
      {true, 1, 1, false, true, true, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i++);
    testing_support::IsolatedMachine m;  // a fresh machine per case
    ProductPaths::GetInstance().Init(L"Velmoro");
    auto* g = GlobalConfig::GetInstance();
    g->desktop_link_changed = c.changed;
    g->install_config.create_desktop_link = c.desktop;
    g->install_config.create_start_menu_link = c.start_menu;
    const RegistryMark mark(L"zozode.sdk.desktop_link.mark");
    if (c.marked_before) mark.SetMark();
    CreateInstallLinks();
    const fs::path desktop = platform::ToHostPath(m.machine(), m.machine().KnownFolderPath(platform::KnownFolder::kDesktop) + L"\\" + GetSdkDesktopLinkName() + L".lnk");
    EXPECT_EQ(fs::exists(desktop), c.desktop_link) << desktop;
    size_t start_menu_links = 0;
    const fs::path programs = platform::ToHostPath(m.machine(), m.machine().KnownFolderPath(platform::KnownFolder::kStartMenuPrograms));
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(programs, ec))
      if (e.path().extension() == ".lnk") ++start_menu_links;
    EXPECT_EQ(start_menu_links, c.start_menu_link ? 1u : 0u);
    EXPECT_EQ(mark.IsMarked(), c.marked_after);
  }
}

// Launches start a store stand-in that records its argv.
class LaunchTest : public WrapperTest {
 protected:
  void SetUp() override {
    WrapperTest::SetUp();
    store_ = platform::ToHostPathForWrite(machine_->machine(), GetStoreProgramPath());
    fs::create_directories(store_.parent_path());
    fs::copy_file(VELMORO_STORE_PEER, store_, fs::copy_options::overwrite_existing);
    fs::permissions(store_, fs::perms::owner_all);
    record_ = work_.path() / "argv";
    ::setenv("PEER_RECORD", record_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("PEER_RECORD");
    WrapperTest::TearDown();
  }
  std::vector<std::string> RecordedArgs() {
    for (int i = 0; i < 1500 && !fs::exists(record_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::string> out;
    std::string cur;
    for (char ch : ReadFile(record_)) {
      if (ch == '\0') {
        out.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(ch);
      }
    }
    fs::remove(record_);
    return out;
  }
  fs::path store_, record_;
  testing_support::TempDir work_;
};

TEST_F(LaunchTest, LaunchAfterInstall) {
  ASSERT_EQ(FindProcessIdByName(L"VelmoroStore.exe"), 0u) << "another store runs on this host";
  struct Case {
    const char* name;
    std::string pseudo_protocol, app_id;
    int32_t app_pullup_type;
    std::string expect_prefix;
  } cases[] = {
      {"pseudo-protocol as it stands", "velmoro://x/y?a=1", "com.obrisk.game", 0, "velmoro://x/y?a=1"},
      {"app pull-up", "", "com.obrisk.game", 0, "velmoro://app/callAppAutoAdaptiveEnv?"},
      {"pull-up suppressed: window-activate", "", "com.obrisk.game", 2, "velmoro://client/windowActive?"},
      {"no app: window-activate", "", "", 0, "velmoro://client/windowActive?"},
      {"SDK pseudo-package: window-activate", "", "com.vizaravev.install.x", 0, "velmoro://client/windowActive?"},
  };
  auto* g = GlobalConfig::GetInstance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmoro_report::Reporter::GetInstance().ResetForTesting();
    velmoro_report::Reporter::GetInstance().RecordForTesting(true);
    g->install_config.client_pseudo_protocol = c.pseudo_protocol;
    g->install_config.app_id = c.app_id;
    g->install_config.app_pullup_type = c.app_pullup_type;
    LaunchAfterInstall();
    const auto args = RecordedArgs();
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0], "--from");
    EXPECT_EQ(args[2], "--pseudo-protocol");
    EXPECT_EQ(args[3].rfind(c.expect_prefix, 0), 0u) << args[3];
    const auto sent = velmoro_report::Reporter::GetInstance().Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "installer_launch_store");
    EXPECT_EQ(sent[0].second.at("result"), "1");
    EXPECT_EQ(sent[0].second.at("protocol"), args[3]);
  }
  // No store program: the failure is reported with the command that was tried.
  fs::remove(store_);
  velmoro_report::Reporter::GetInstance().ResetForTesting();
  velmoro_report::Reporter::GetInstance().RecordForTesting(true);
  g->install_config.client_pseudo_protocol = "velmoro://x";
  LaunchAfterInstall();
  const auto sent = velmoro_report::Reporter::GetInstance().Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second.at("result"), "0");
  EXPECT_EQ(sent[0].second.at("protocol"), "velmoro://x");
}

// ---- silent front-end ----

class SilentTest : public LaunchTest {
 protected:
  std::vector<std::string> Reported() {
    std::vector<std::string> out;
    for (auto& [event, params] : velmoro_report::Reporter::GetInstance().Sent()) {
      if (event == "common_action") out.push_back("common_action:" + params.at("state"));
      if (event == "pexo_error") out.push_back("error:" + params.at("error_code"));
      if (event == "installer_launch_store") out.push_back("launch_store");
    }
    return out;
  }
  bool StartMenuLinkMade() {
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(
             platform::ToHostPath(machine_->machine(), machine_->machine().KnownFolderPath(platform::KnownFolder::kStartMenuPrograms)), ec))
      if (e.path().extension() == ".lnk") return true;
    return false;
  }
  // Runs Exec on a thread of its own and lets the scripted engine go.
  void RunExec(const std::shared_ptr<TestSilent>& front, bool go) {
    std::thread exec([&] { front->Exec(); });
    if (go) {
      while (engine_->runs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      engine_->Go();
    }
    exec.join();
  }
};

TEST_F(SilentTest, CompletedInstall) {
  struct Case {
    int32_t action, pullup;
    std::vector<std::string> reported;
    bool links, launched;
  } cases[] = {
      {0, 1, {"common_action:start", "common_action:complete", "launch_store"}, true, true},
      {0, 0, {"common_action:start", "common_action:complete"}, true, false},
      {1, 1, {"common_action:start", "common_action:complete", "launch_store"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.action << "/" << c.pullup);
    InstallWrapper::ResetExitOnceForTesting();
    velmoro_report::Reporter::GetInstance().ResetForTesting();
    velmoro_report::Reporter::GetInstance().RecordForTesting(true);
    machine_.reset();
    machine_ = std::make_unique<testing_support::IsolatedMachine>();
    ProductPaths::GetInstance().Init(L"Velmoro");
    fs::create_directories(platform::ToHostPathForWrite(machine_->machine(), GetStoreProgramPath()).parent_path());
    fs::copy_file(VELMORO_STORE_PEER, platform::ToHostPathForWrite(machine_->machine(), GetStoreProgramPath()));
    auto* g = GlobalConfig::GetInstance();
    g->install_action = c.action;
    g->install_config.pullup_type = c.pullup;
    g->install_config.app_id = "";
    auto front = Front<TestSilent>(Script::kCompletes);
    RunExec(front, true);
    EXPECT_EQ(Reported(), c.reported);
    EXPECT_EQ(StartMenuLinkMade(), c.links);
    if (c.launched) {
      EXPECT_EQ(RecordedArgs().size(), 4u);
    }
    EXPECT_EQ(GetErrorCode(), 0);
    EXPECT_EQ(engine_->state(), InstallState::kComplete);
  }
}

TEST_F(SilentTest, FailedInstallReportsOnceAndMakesNoLinks) {
  auto front = Front<TestSilent>(Script::kFailsWith5);
  RunExec(front, true);
  EXPECT_EQ(Reported(), (std::vector<std::string>{"common_action:start", "error:5"}));
  // Links to a launcher that was never installed, and a desktop mark that would keep a
  // later successful run from making its link.
  EXPECT_FALSE(StartMenuLinkMade());
  EXPECT_FALSE(RegistryMark(L"zozode.sdk.desktop_link.mark").IsMarked());
  EXPECT_EQ(GetErrorCode(), kUnzipFailed);
}

TEST_F(SilentTest, AStopWhileDownloadingCancelsAndTheExecExitDoesNothing) {
  auto front = Front<TestSilent>(Script::kCancelsOnStop);
  std::thread exec([&] { front->Exec(); });
  while (engine_->runs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  SendFromPeer(ipc::kMsgInstallCtrl, json{{"code", 2}, {"app_id", "com.obrisk.game"}, {"source", "partner"}});
  exec.join();
  EXPECT_EQ(Reported(), (std::vector<std::string>{"common_action:start", "error:102"}));
  EXPECT_EQ(engine_->stops, 1);
  EXPECT_EQ(GetErrorCode(), kInstallCancelled);
  EXPECT_FALSE(StartMenuLinkMade());
  EXPECT_EQ(Count(Log(), "install_task exit"), 1u);
}

TEST_F(SilentTest, AStopAgainstAHungEngineStillEndsExec) {
  InstallWrapper::SetExitWaitForTesting(kHungRunWait);
  auto front = Front<TestSilent>(Script::kHangs);
  ScriptedEngine* engine = engine_;
  auto ended = engine->ended();
  std::thread exec([&] { front->Exec(); });
  while (engine->runs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  SendFromPeer(ipc::kMsgInstallCtrl, json{{"code", 2}, {"app_id", "com.obrisk.game"}, {"source", "partner"}});
  exec.join();
  EXPECT_EQ(GetErrorCode(), kExitedDuringInstall);
  EXPECT_EQ(Reported(), (std::vector<std::string>{"common_action:start", "error:103"}));
  EXPECT_TRUE(InstallWrapper::InstallThreadDetached());
  EXPECT_FALSE(StartMenuLinkMade());
  front.reset();
  engine->Go();
  ended.wait();
  EXPECT_EQ(GetErrorCode(), kExitedDuringInstall);
  UnfreezeErrorFieldsForTesting();
}

TEST_F(SilentTest, AlreadyInstalledRunsOnTheMainThreadWithoutAnInstall) {
  // What IsInstalled looks for: a main package version and its programs in that folder,
  // and the product's version and uninstall entry a finished install registers last.
  auto& m = machine_->machine();
  ASSERT_TRUE(WriteRegistryString(Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Velmoro\\Velmoro", L"Version", L"1.0.0.1"));
  ASSERT_TRUE(WriteRegistryString(Hive::kLocalMachine, L"SOFTWARE\\Obrisk\\Velmoro", L"Version", L"1.0.0.1"));
  ASSERT_TRUE(WriteRegistryString(Hive::kLocalMachine,
                                  L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmoro",
                                  L"UninstallString", L"\"Uninstall.exe\""));
  const fs::path folder = platform::ToHostPathForWrite(m, GetStoreProgramPath()).parent_path();
  fs::create_directories(folder);
  fs::copy_file(VELMORO_STORE_PEER, folder / "VelmoroStore.exe", fs::copy_options::overwrite_existing);
  std::ofstream(folder / "Velmoro.exe") << "runtime";
  if (!IsInstalled()) GTEST_SKIP() << "this process settled IsInstalled before the machine was prepared";
  auto front = Front<TestSilent>(Script::kCompletes);
  front->Exec();
  EXPECT_EQ(Reported(), (std::vector<std::string>{"common_action:start", "common_action:complete", "launch_store"}));
  EXPECT_EQ(engine_->runs, 0);
  EXPECT_FALSE(StartMenuLinkMade());
  EXPECT_EQ(Log().find("install_task exit"), std::string::npos);
  EXPECT_EQ(RecordedArgs().size(), 4u);
}

}  // namespace
