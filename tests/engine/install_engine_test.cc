#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/machine.h"
#include "platform/registry.h"
#include "config/global_config.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "src/impl/reinstall.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/temp_dir.h"
#include "platform/host_path.h"

namespace engine_test {
namespace {

using platform::reg::Hive;

// The engine works on the process's machine; each test process gets a machine of its
// own, so rollbacks in parallel tests cannot touch each other's keys.
struct OwnMachine {
  OwnMachine() { setenv("VELMORO_MACHINE_ROOT", dir.path().c_str(), 1); }
  testing_support::TempDir dir;
};
OwnMachine* const own_machine = new OwnMachine();  // kept until exit: the machine outlives main

std::vector<data::Component> TwoComponents() {
  return {{1000, kComponentMain, "main", "http://x/main.7z", "", "1.0"},
          {3000, kComponentEngine, "engine", "http://x/engine.7z", "", "1.0"}};
}

std::vector<std::string> EventNames(const std::vector<std::pair<std::string, ReportParams>>& reports) {
  std::vector<std::string> out;
  for (const auto& r : reports) out.push_back(r.first);
  return out;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* g = GlobalConfig::GetInstance();
    g->install_action = 0;
    g->sdk_product = "sdkA";
    g->install_config.app_id = "com.example.app";
    g->rid = "rid-1";
    g->show_install_tips = false;
    g->error_code = 0;
    g->duration = 0;
    g->start_time = 0;
    mark_ = ReportMark();
  }

  std::unique_ptr<ScriptedInstall> MakeEngine() {
    auto e = std::make_unique<ScriptedInstall>(sink_, doubles_.Services());
    e->clock = doubles_.clock;
    return e;
  }

  Doubles doubles_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  size_t mark_ = 0;
};

TEST_F(EngineTest, EachInstallActionAnnouncesItsPhasesInOrder) {
  struct Case {
    int action;
    std::vector<int> states;  // as the front-end receives them
    std::vector<std::string> statuses;
    std::vector<std::string> reports;
  };
  const std::vector<std::string> active5(5, "active");
  auto cat = [](std::vector<std::string> a, const std::vector<std::string>& b, std::vector<std::string> c) {
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
  };
  const Case cases[] = {
      {0,
       {1, 3, 3, 3, 3, 3, 5, 6, 6, 7, 8},
       cat({"INIT"}, active5, {"complete", "BeginInstall", "Installing", "Installing", "Installed"}),
       {"installer_download_start", "installer_download_complete", "installer_install_start", "engine_install",
        "installer_install_complete"}},
      {1, {1, 3, 3, 3, 3, 3, 8}, cat({"INIT"}, active5, {"complete"}),
       {"installer_download_start", "installer_download_complete"}},
      {2, {1, 5, 6, 6, 7, 8}, {"BeginInstall", "Installing", "Installing", "Installed"},
       {"installer_install_start", "engine_install", "installer_install_complete"}},
      {7, {1, 8}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    GlobalConfig::GetInstance()->install_action = c.action;
    Doubles doubles;
    auto sink = std::make_shared<RecordingSink>();
    const size_t mark = ReportMark();
    ScriptedInstall engine(sink, doubles.Services());
    engine.clock = doubles.clock;
    engine.SetComponents(TwoComponents());
    EXPECT_EQ(engine.Run(), 0);
    EXPECT_EQ(engine.state(), InstallState::kComplete);
    EXPECT_EQ(sink->states(), c.states);
    EXPECT_EQ(doubles.app_status->names(), c.statuses);
    const auto reports = ReportsSince(mark);
    EXPECT_EQ(EventNames(reports), c.reports);
    for (const auto& r : reports) {
      EXPECT_EQ(r.second.at("sdk_product"), "sdkA");  // common parameters
      if (r.first == "installer_download_complete" || r.first == "installer_install_complete") {
        EXPECT_EQ(r.second.at("result"), "0");
        EXPECT_EQ(r.second.at("error_code"), "0");
      }
    }
    for (const auto& s : doubles.app_status->sent()) {
      EXPECT_EQ(s.download_only, c.action == 1);
      EXPECT_EQ(s.sdk_product, "sdkA");
      EXPECT_EQ(s.app_id, "com.example.app");
      EXPECT_EQ(s.rid, "rid-1");
    }
  }
}

TEST_F(EngineTest, InstallingReportsComponentShareAndCount) {
  GlobalConfig::GetInstance()->install_action = 2;
  auto engine = MakeEngine();
  engine->SetComponents(TwoComponents());
  ASSERT_EQ(engine->Run(), 0);
  const auto got = sink_->received();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[2].component_type, kComponentMain);
  EXPECT_DOUBLE_EQ(got[2].percent.value_or(-1), 50.0);
  EXPECT_EQ(got[2].component_count, 2u);
  EXPECT_EQ(got[3].component_type, kComponentEngine);
  EXPECT_DOUBLE_EQ(got[3].percent.value_or(-1), 100.0);  // the last of n is 100 percent
  EXPECT_EQ(got[3].component_count, 2u);
  for (size_t i : {0u, 1u, 4u, 5u}) {  // plain state changes carry nothing else
    EXPECT_FALSE(got[i].component_type.has_value());
    EXPECT_FALSE(got[i].percent.has_value());
    EXPECT_FALSE(got[i].component_count.has_value());
  }
}

TEST_F(EngineTest, DownloadProgressIsSentAtMostEvery500ms) {
  auto engine = MakeEngine();
  engine->SetComponents(TwoComponents());
  engine->done_bytes_ = 1000;  // the first component is done
  auto& clock = *doubles_.clock;

  engine->NotifyDownloading(10, 3000, kComponentEngine);  // the first call only starts the clock
  EXPECT_EQ(engine->state(), InstallState::kDownloading);
  clock.AdvanceMs(499);
  engine->NotifyDownloading(20, 3000, kComponentEngine);
  EXPECT_TRUE(doubles_.app_status->sent().empty());
  EXPECT_TRUE(sink_->received().empty());

  clock.AdvanceMs(1);
  engine->NotifyDownloading(50, 3000, kComponentEngine);  // 1000 + 1500 of 4000 bytes
  clock.AdvanceMs(400);
  engine->NotifyDownloading(60, 3000, kComponentEngine);  // too soon after the last one sent
  clock.AdvanceMs(100);
  engine->NotifyDownloading(100, 3000, kComponentEngine);

  const auto sent = doubles_.app_status->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].status, "active");
  EXPECT_FLOAT_EQ(sent[0].percent, 0.625f);
  EXPECT_EQ(sent[0].completed_length, "2500");
  EXPECT_EQ(sent[0].total_length, "4000");
  EXPECT_FLOAT_EQ(sent[1].percent, 1.0f);
  EXPECT_EQ(sent[1].completed_length, "4000");
  const auto got = sink_->received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].state, InstallState::kDownloading);
  EXPECT_EQ(got[0].component_type, kComponentEngine);
  EXPECT_DOUBLE_EQ(got[0].percent.value_or(-1), 62.5);
  EXPECT_FALSE(got[0].component_count.has_value());
}

TEST_F(EngineTest, LateProgressCannotReopenAnEndedRun) {
  auto engine = MakeEngine();
  engine->SetComponents(TwoComponents());
  engine->NotifyStart();
  engine->NotifyDownloading(10, 1000, kComponentMain);
  SetErrorCode(kInstallCancelled);
  engine->BadExit("download fail");
  doubles_.clock->AdvanceMs(1000);
  engine->NotifyDownloading(20, 1000, kComponentMain);  // the progress thread, after the end
  EXPECT_EQ(engine->state(), InstallState::kCancelled);
  EXPECT_EQ(doubles_.app_status->names(), std::vector<std::string>{"removed"});
  EXPECT_EQ(sink_->states(), (std::vector<int>{1, 101}));
}

TEST_F(EngineTest, FailuresAnnounceErrorOrCancelByPhase) {
  struct Case {
    const char* name;
    int32_t code;
    std::function<void(ScriptedInstall&)> reach_phase;
    InstallState final_state;
    std::string status;
    std::string event;
    std::string result;
  };
  const Case cases[] = {
      {"download", kComponentDownloadFailed,
       [](ScriptedInstall& e) {
         e.NotifyDownloadStart();
         e.NotifyDownloading(5, 1000, kComponentMain);
       },
       InstallState::kError, "error", "installer_download_complete", "-1"},
      {"download complete", kMd5Mismatch, [](ScriptedInstall& e) { e.NotifyDownloadComplete(); },
       InstallState::kError, "error", "installer_download_complete", "-1"},
      {"install", kSetupFailed,
       [](ScriptedInstall& e) {
         e.NotifyInstallStart();
         e.NotifyInstalling(0, kComponentMain);
       },
       InstallState::kError, "InstallError", "installer_install_complete", "-1"},
      {"cancel while downloading", kInstallCancelled, [](ScriptedInstall& e) { e.NotifyDownloadStart(); },
       InstallState::kCancelled, "removed", "installer_download_complete", "-2"},
      {"cancel while installing", kInstallCancelled, [](ScriptedInstall& e) { e.NotifyInstallStart(); },
       InstallState::kCancelled, "removed", "installer_install_complete", "-2"},
      {"cancel right after start", kInstallCancelled, [](ScriptedInstall&) {}, InstallState::kCancelled, "removed",
       "installer_install_complete", "-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalConfig::GetInstance()->error_code = 0;
    Doubles doubles;
    auto sink = std::make_shared<RecordingSink>();
    ScriptedInstall engine(sink, doubles.Services());
    engine.SetComponents(TwoComponents());
    engine.NotifyStart();
    c.reach_phase(engine);
    const size_t mark = ReportMark();
    SetErrorCode(c.code);
    EXPECT_EQ(engine.BadExit("some stage fail"), c.code);
    EXPECT_EQ(engine.state(), c.final_state);
    EXPECT_EQ(sink->states().back(), static_cast<int>(c.final_state));
    EXPECT_EQ(doubles.app_status->names().back(), c.status);
    const auto reports = ReportsSince(mark);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, c.event);
    EXPECT_EQ(reports[0].second.at("result"), c.result);
    EXPECT_EQ(reports[0].second.at("error_code"), std::to_string(c.code));
    EXPECT_TRUE(engine.WaitForFinalState(std::chrono::milliseconds(0)));
  }
}

TEST_F(EngineTest, PauseThenStopFromAnotherThreadEndsWith102AndWakesTheStateWaiter) {
  auto engine = MakeEngine();
  engine->SetComponents(TwoComponents());
  std::promise<void> at_first_component;
  bool first = true;
  engine->before_component = [&] {
    if (std::exchange(first, false)) at_first_component.set_value();
  };
  engine->Pause();  // no download yet: only the run's own check sees it
  EXPECT_EQ(engine->pause_state(), InstallImpl::kPaused);

  std::promise<bool> waiter_saw_final;
  std::thread waiter([&] { waiter_saw_final.set_value(engine->WaitForFinalState(std::chrono::minutes(1))); });
  std::promise<int> run_result;
  std::thread install([&] { run_result.set_value(engine->Run()); });

  at_first_component.get_future().wait();
  std::thread([&] { engine->Stop(); }).join();

  EXPECT_EQ(run_result.get_future().get(), kInstallCancelled);
  EXPECT_TRUE(waiter_saw_final.get_future().get());
  install.join();
  waiter.join();
  EXPECT_EQ(engine->state(), InstallState::kCancelled);
  EXPECT_EQ(GetErrorCode(), kInstallCancelled);
  EXPECT_EQ(doubles_.app_status->names(), (std::vector<std::string>{"INIT", "removed"}));
  EXPECT_EQ(sink_->states(), (std::vector<int>{1, 101}));
}

TEST_F(EngineTest, PausedRunGoesOnAfterResume) {
  auto engine = MakeEngine();
  engine->SetComponents(TwoComponents());
  std::promise<void> at_first_component;
  bool first = true;
  engine->before_component = [&] {
    if (std::exchange(first, false)) at_first_component.set_value();
  };
  engine->Pause();
  std::promise<int> run_result;
  std::thread install([&] { run_result.set_value(engine->Run()); });
  at_first_component.get_future().wait();
  engine->Resume();
  EXPECT_EQ(run_result.get_future().get(), 0);
  install.join();
  EXPECT_EQ(engine->state(), InstallState::kComplete);
}

TEST_F(EngineTest, StopIsFinal) {
  auto engine = MakeEngine();
  auto download = std::make_shared<FakeDownload>();
  download->state = DownloadControl::kPaused;
  engine->SetDownloader(download);
  engine->Stop();
  engine->Resume();
  engine->Pause();
  EXPECT_EQ(engine->pause_state(), InstallImpl::kStopped);
  EXPECT_EQ(download->calls, (std::vector<std::string>{"stop", "wait"}));  // nothing after the stop
  engine->SetComponents(TwoComponents());
  EXPECT_EQ(engine->Run(), kInstallCancelled);
  EXPECT_EQ(engine->state(), InstallState::kCancelled);
}

TEST_F(EngineTest, ControlsReachTheDownloadByItsState) {
  using S = DownloadControl::State;
  struct Case {
    const char* op;
    bool has_task;
    S state;
    std::vector<std::string> calls;
    bool notice;
  };
  const Case cases[] = {
      {"pause", true, S::kDownloading, {"pause"}, true},
      {"pause", true, S::kIdle, {}, false},
      {"pause", true, S::kPaused, {}, false},
      {"pause", false, S::kDownloading, {}, false},
      {"resume", true, S::kPaused, {"resume"}, false},
      {"resume", true, S::kDownloading, {}, false},
      {"stop", true, S::kDownloading, {"stop", "wait"}, false},
      {"stop", true, S::kPaused, {"stop", "wait"}, false},
      {"stop", true, S::kIdle, {"wait"}, false},  // ended task: only wait for its result
      {"stop", false, S::kIdle, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " state " + std::to_string(c.state) + (c.has_task ? "" : " no task"));
    Install engine(sink_, doubles_.Services());
    auto download = std::make_shared<FakeDownload>();
    download->has_task = c.has_task;
    download->state = c.state;
    engine.SetDownloader(download);
    const std::string op = c.op;
    if (op == "pause") engine.Pause();
    if (op == "resume") engine.Resume();
    if (op == "stop") engine.Stop();
    EXPECT_EQ(download->calls, c.calls);
    EXPECT_EQ(engine.pause_notice_pending(), c.notice);
    EXPECT_EQ(engine.pause_state(), op == "pause" ? 1 : op == "stop" ? 2 : 0);
  }
}

TEST_F(EngineTest, ReinstallIgnoresControls) {
  // A repair that can succeed: its library's backup is in place.
  testing_support::IsolatedMachine machine;
  ProductPaths::GetInstance().Init(L"Velmoro");
  const auto backup = platform::ToHostPathForWrite(machine.machine(), GetStoreUiDllBackupPath());
  std::filesystem::create_directories(backup.parent_path());
  std::ofstream(backup) << "library";
  Reinstall engine(sink_, doubles_.Services());
  engine.Pause();
  engine.Stop();
  EXPECT_EQ(engine.pause_state(), InstallImpl::kRunning);
  EXPECT_EQ(engine.Run(), 0);
  EXPECT_EQ(engine.state(), InstallState::kComplete);
}

TEST_F(EngineTest, DestroyedSinkGetsNothingWhileEverythingElseHappens) {
  auto engine = MakeEngine();
  engine->SetComponents(TwoComponents());
  std::weak_ptr<RecordingSink> weak = sink_;
  sink_.reset();  // the front-end is gone
  ASSERT_TRUE(weak.expired());
  EXPECT_EQ(engine->Run(), 0);
  EXPECT_EQ(engine->state(), InstallState::kComplete);
  EXPECT_EQ(doubles_.app_status->names().size(), 11u);
  EXPECT_EQ(ReportsSince(mark_).size(), 5u);
}

TEST_F(EngineTest, StartShowsTheToastWhenAskedAndCompleteMeasuresTheRun) {
  for (bool tips : {false, true}) {
    SCOPED_TRACE(tips);
    GlobalConfig::GetInstance()->show_install_tips = tips;
    Doubles doubles;
    ScriptedInstall engine(sink_, doubles.Services());
    const int64_t t0 = doubles.clock->now;
    engine.NotifyStart();
    EXPECT_EQ(GlobalConfig::GetInstance()->start_time, t0);
    const auto shown = doubles.toaster->shown();
    if (tips) {
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].first, L"ObriskLumo开始下载");
      EXPECT_EQ(shown[0].second, L"ObriskLumo将为您在电脑上启动手机软件，请稍候");
    } else {
      EXPECT_TRUE(shown.empty());
    }
    doubles.clock->AdvanceMs(1234);
    engine.NotifyComplete();
    EXPECT_EQ(GlobalConfig::GetInstance()->duration, 12'340'000);
  }
}

// Hands every delivered progress to the test, on the engine's thread.
class CallbackSink : public IInstallNotify {
 public:
  explicit CallbackSink(std::function<void(const InstallProgress&)> f) : f_(std::move(f)) {}
  void OnProgress(const InstallProgress& progress) override { f_(progress); }

 private:
  std::function<void(const InstallProgress&)> f_;
};

TEST_F(EngineTest, EachNotificationStoresSendsReportsAndDeliversInThatOrder) {
  testing_support::IsolatedMachine machine;
  testing_support::MachineFolder log_dir;
  Logger::GetInstance().OpenIn(log_dir.windows(), "engine_rows", std::ios::trunc | std::ios::out);
  struct Row {
    const char* name;
    std::function<void(ScriptedInstall&)> reach;  // the phase the row starts from
    std::function<void(ScriptedInstall&)> call;
    int state_seen;   // the state while the status and the report go out
    int state_after;
    const char* status;  // nullptr: none
    const char* report;
    bool delivered;
    const char* log;  // the "[Function]: message" line, nullptr: no Notify line at all
  };
  auto none = [](ScriptedInstall&) {};
  auto started = [](ScriptedInstall& e) { e.NotifyStart(); };
  auto downloaded = [](ScriptedInstall& e) {
    e.NotifyStart();
    e.NotifyDownloadStart();
    e.NotifyDownloadComplete();
  };
  auto installing = [](ScriptedInstall& e) {
    e.NotifyStart();
    e.NotifyInstallStart();
  };
  const Row rows[] = {
      {"start", none, [](ScriptedInstall& e) { e.NotifyStart(); }, 1, 1, nullptr, nullptr, true,
       "[NotifyStart]: NotifyStart"},
      {"download start", started, [](ScriptedInstall& e) { e.NotifyDownloadStart(); }, 2, 2, "INIT",
       "installer_download_start", false, nullptr},
      {"download complete", started, [](ScriptedInstall& e) { e.NotifyDownloadComplete(); }, 4, 4, "complete",
       "installer_download_complete", false, nullptr},
      {"install start", downloaded, [](ScriptedInstall& e) { e.NotifyInstallStart(); }, 5, 5, "BeginInstall",
       "installer_install_start", true, "[NotifyInstallStart]: NotifyInstallStart"},
      {"installing the engine", installing, [](ScriptedInstall& e) { e.NotifyInstalling(1, kComponentEngine); }, 6, 6,
       "Installing", "engine_install", true, "[NotifyInstalling]: NotifyInstalling"},
      {"installing another", installing, [](ScriptedInstall& e) { e.NotifyInstalling(0, kComponentMain); }, 6, 6,
       "Installing", nullptr, true, "[NotifyInstalling]: NotifyInstalling"},
      {"install end", installing, [](ScriptedInstall& e) { e.NotifyInstallEnd(); }, 7, 7, "Installed",
       "installer_install_complete", true, "[NotifyInstallEnd]: NotifyInstallEnd"},
      {"complete", installing, [](ScriptedInstall& e) { e.NotifyComplete(); }, 5, 8, nullptr, nullptr, true,
       "[NotifyComplete]: NotifyComplete"},
      // Error and cancel report the state they end, then change it.
      {"error before installing", downloaded, [](ScriptedInstall& e) { e.NotifyError(); }, 4, 100, "error",
       "installer_download_complete", true, "[NotifyError]: NotifyError"},
      {"error at install start", installing, [](ScriptedInstall& e) { e.NotifyError(); }, 5, 100, "InstallError",
       "installer_install_complete", true, "[NotifyError]: NotifyError"},
      {"cancel", installing, [](ScriptedInstall& e) { e.NotifyCancel(); }, 5, 101, "removed",
       "installer_install_complete", true, "[NotifyCancel]: NotifyCancel"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Doubles doubles;
    std::vector<std::string> timeline;
    ScriptedInstall* running = nullptr;
    size_t mark = 0;
    size_t statuses = 0;
    auto sink = std::make_shared<CallbackSink>([&](const InstallProgress& p) {
      timeline.push_back("deliver " + std::to_string(static_cast<int>(p.state)) + " after " +
                         std::to_string(statuses) + " status " + std::to_string(ReportsSince(mark).size()) + " report");
    });
    doubles.app_status->on_status = [&](const std::string& status) {
      ++statuses;
      timeline.push_back("status " + status + " at " + std::to_string(static_cast<int>(running->state())) +
                         " after " + std::to_string(ReportsSince(mark).size()) + " report");
    };
    ScriptedInstall engine(sink, doubles.Services());
    running = &engine;
    engine.SetComponents(TwoComponents());
    row.reach(engine);
    timeline.clear();
    statuses = 0;
    mark = ReportMark();
    LOG_WRITE("row {}", row.name);
    row.call(engine);
    LOG_WRITE("end of row");

    std::vector<std::string> expected;
    const std::string seen = std::to_string(row.state_seen);
    if (row.status) expected.push_back(std::string("status ") + row.status + " at " + seen + " after 0 report");
    if (row.delivered)
      expected.push_back("deliver " + std::to_string(row.state_after) + " after " + (row.status ? "1" : "0") +
                         " status " + (row.report ? "1" : "0") + " report");
    EXPECT_EQ(timeline, expected);
    const auto reports = ReportsSince(mark);
    EXPECT_EQ(EventNames(reports), row.report ? std::vector<std::string>{row.report} : std::vector<std::string>{});
    EXPECT_EQ(static_cast<int>(engine.state()), row.state_after);
  }

  Logger::GetInstance().Close();
  const std::string log = testing_support::ReadFile(log_dir.path() / "engine_rows.log");
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    const size_t begin = log.find(std::string("]: row ") + rows[i].name + "\n");
    ASSERT_NE(begin, std::string::npos) << log;
    const size_t end = log.find("]: end of row\n", begin);
    ASSERT_NE(end, std::string::npos) << log;
    const std::string part = log.substr(begin, end - begin);
    if (rows[i].log) {
      EXPECT_NE(part.find(std::string(rows[i].log) + "\n"), std::string::npos) << part;
    } else {
      EXPECT_EQ(part.find("]: Notify"), std::string::npos) << part;
    }
  }
}

TEST_F(EngineTest, CompleteWakesEveryStateWaiter) {
  auto engine = MakeEngine();
  engine->NotifyStart();
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.push_back(std::async(std::launch::async, [&] { return engine->WaitForFinalState(std::chrono::minutes(3)); }));
  // Gives the waiters time to fall asleep; the checks below hold either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  engine->NotifyComplete();
  for (auto& w : waiters) {
    // Without the wake-up a waiter would sleep out its three minutes.
    ASSERT_EQ(w.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }
  EXPECT_EQ(engine->state(), InstallState::kComplete);
}

// --- failure exit and rollback ---

class RollbackTest : public EngineTest {
 protected:
  platform::reg::Registry& reg() { return platform::Machine::Current().registry(); }
  void SeedKeys() {
    for (Hive h : {Hive::kLocalMachine, Hive::kCurrentUser}) {
      ASSERT_EQ(reg().CreateKey(h, L"SOFTWARE\\Obrisk\\Velmoro\\Velmoro"), platform::reg::kSuccess);
      ASSERT_EQ(reg().CreateKey(h, L"SOFTWARE\\Obrisk\\Neighbour"), platform::reg::kSuccess);
    }
  }
  bool ProductKey(Hive h) { return reg().KeyExists(h, L"SOFTWARE\\Obrisk\\Velmoro"); }
  bool Neighbour(Hive h) { return reg().KeyExists(h, L"SOFTWARE\\Obrisk\\Neighbour"); }
};

TEST_F(RollbackTest, AFailedRunRemovesOnlyAnInstallationItCreated) {
  struct Case {
    const char* name;
    bool reinstall_engine;
    bool installed_before;
    int32_t code;
    bool keys_survive;
  };
  const Case cases[] = {
      {"first install fails", false, false, kSetupFailed, false},
      {"first install cancelled", false, false, kInstallCancelled, false},
      {"repair fails", true, true, kRegistryWriteFailed, true},
      {"install over an existing installation fails", false, true, kSetupFailed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeedKeys();
    GlobalConfig::GetInstance()->error_code = 0;
    Doubles doubles;
    doubles.installed = c.installed_before;
    doubles.reinstall = c.reinstall_engine;
    std::unique_ptr<InstallImpl> engine;
    int result = 0;
    if (c.reinstall_engine) {
      struct FailingRepair : Reinstall {
        using Reinstall::Reinstall;
        int32_t code = 0;
        int Run() override {
          NotifyStart();
          NotifyInstallStart();
          SetErrorCode(code);
          return BadExit("switch to normal mode fail");
        }
      };
      auto e = std::make_unique<FailingRepair>(sink_, doubles.Services());
      e->code = c.code;
      result = e->Run();
      engine = std::move(e);
    } else {
      auto e = std::make_unique<ScriptedInstall>(sink_, doubles.Services());
      e->SetComponents(TwoComponents());
      const int32_t code = c.code;
      e->fail_after_download = [code] { SetErrorCode(code); };
      result = e->Run();
      engine = std::move(e);
    }
    EXPECT_EQ(result, c.code);
    EXPECT_EQ(GetErrorCode(), c.code);
    EXPECT_EQ(engine->state(), c.code == kInstallCancelled ? InstallState::kCancelled : InstallState::kError);
    for (Hive h : {Hive::kLocalMachine, Hive::kCurrentUser}) {
      EXPECT_EQ(ProductKey(h), c.keys_survive);
      EXPECT_TRUE(Neighbour(h));
    }
  }
}

TEST_F(RollbackTest, AFailureWithoutACodeNeverEndsWithZero) {
  for (int32_t fallback : {static_cast<int32_t>(kClientUpdateUnusable), static_cast<int32_t>(kRegistryWriteFailed)}) {
    GlobalConfig::GetInstance()->error_code = 0;
    auto engine = MakeEngine();
    engine->NotifyStart();
    engine->NotifyInstallStart();
    doubles_.clock->AdvanceMs(20);
    const int result = fallback == kClientUpdateUnusable ? engine->BadExit("request compinfo fail")
                                                         : engine->BadExit("switch to normal mode fail", fallback);
    EXPECT_EQ(result, fallback);
    EXPECT_EQ(GetErrorCode(), fallback);
    EXPECT_EQ(engine->state(), InstallState::kError);
    EXPECT_EQ(GlobalConfig::GetInstance()->duration, 200'000);
  }
}

TEST(ErrorFieldsTest, ExitDuringInstallKeepsARealFailure) {
  struct Case {
    int32_t before, after;
  };
  for (const auto& c : {Case{0, 103}, Case{102, 103}, Case{2, 2}, Case{103, 103}}) {
    UnfreezeErrorFieldsForTesting();
    SetErrorCode(c.before);
    EXPECT_EQ(RecordExitDuringInstall(), c.after != c.before) << c.before;
    EXPECT_EQ(GetErrorCode(), c.after) << c.before;
    // Once 103 is recorded, the run's later writes are ignored.
    SetErrorCode(5);
    EXPECT_EQ(GetErrorCode(), c.after == 103 && c.before != 103 ? 103 : 5) << c.before;
  }
  UnfreezeErrorFieldsForTesting();
}

}  // namespace
}  // namespace engine_test
