#include "src/boot/startup.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/http_transport.h"
#include "common/logger.h"
#include "common/machine_probes.h"
#include "common/process_util.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "common/win_util.h"
#include "env/diagnosis_collect.h"
#include "env/exception_handler.h"
#include "env/graphic_info.h"
#include "env/opengl_demo.h"
#include "env/report_environment.h"
#include "env/report_setup.h"
#include "marlet_sdk/src/report/transport/transport_mgr.h"
#include "ipc/ipc.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/machine.h"
#include "platform/named_objects.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "platform/termination_signals.h"
#include "platform/text.h"
#include "report/report.h"
#include "config/global_config.h"
#include "config/install_error.h"
#include "src/boot/firewall.h"
#include "src/impl/engine_services.h"
#include "src/impl/install_notify.h"
#include "src/impl/install_impl.h"
#include "config/install_state.h"
#include "src/tool/feedback.h"
#include "src/tool/self_update.h"
#include "platform/ui/window.h"
#include "src/wrapper/install_ui.h"
#include "src/wrapper/install_window.h"
#include "src/wrapper/install_wrapper.h"
#include "src/wrapper/message_box.h"
#include "src/wrapper/sdk_window.h"

namespace {

constexpr wchar_t kFirewallRuleName[] = L"Velmoro Installer";

void SayNoDisplay() {
  const char* display = std::getenv("DISPLAY");
  std::string cause;
  if (ui::HeadlessAsked()) {
    cause = "VELMORO_UI_HEADLESS keeps the windows off any display";
  } else if (!display || !*display) {
    cause = "DISPLAY is not set";
  } else {
    std::string name(display);
    for (char& c : name)
      if (static_cast<unsigned char>(c) < 0x20) c = '?';  // one line, whatever the variable holds
    cause = "DISPLAY " + name + " names no reachable X server";
  }
  const std::string line = "no display for the installer window (" + cause +
                           " and no UI script is set): exiting with " + std::to_string(kNoDisplayExitCode);
  std::fprintf(stderr, "%s\n", line.c_str());
  LOG_WRITE("{}", line);
}

// The run will show a window a user must answer: the full window unless the product is
// already installed (that road completes without one), or the SDK window.
bool RunNeedsWindow() {
  const auto* config = GlobalConfig::GetInstance();
  if (config->install_config.install_mode.value_or(0) == 2 && !IsReinstall()) return false;
  if (config->install_ui == 1) return true;
  CheckAlreadyInstalled();
  return !already_installed.load();
}

std::map<std::wstring, std::wstring> FirewallRules() {
  return {{kFirewallRuleName, platform::ExecutablePath()}};
}

// SIGTERM, SIGINT and SIGHUP (a session's end, Ctrl+C, a closed terminal) take the stop
// road from the process's first instant, once; later signals change nothing. A watcher
// thread hears them. Until a front-end takes over, a signal only marks the run stopped:
// start-up sees the mark at its next step, and the self-update's transfers end on it.
// Afterwards the watcher stops the front-end as an IPC stop does.
class SignalStop {
 public:
  static SignalStop& Get() {
    static auto* stop = new SignalStop;  // the handler's pipes outlive every object
    return *stop;
  }
  void Catch() {
    if (platform::CatchTerminationSignals()) watcher_ = std::thread([this] { Watch(); });
  }
  // False when a signal came first: the run must not start.
  bool HandTo(std::shared_ptr<InstallWrapper> front) {
    std::lock_guard lock(mu_);
    if (signal_ != 0) return false;
    front_ = std::move(front);
    return true;
  }
  // A window shown before any front-end exists (the refused installer's box) ends on a
  // signal as the front-end's windows do: the watcher runs `close` on its thread. False
  // when a signal came first: the window must not be shown.
  bool CloseOnSignal(std::function<void()> close) {
    std::lock_guard lock(mu_);
    if (signal_ != 0) return false;
    close_ = std::move(close);
    return true;
  }
  void WindowClosed() {
    std::lock_guard lock(mu_);
    close_ = nullptr;
  }
  // The signal that stops the run, or 0.
  int signal() const {
    std::lock_guard lock(mu_);
    return signal_;
  }
  // The run is over: the watcher ends at once, and later signals change nothing.
  void End() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    platform::EndTerminationSignalWaits();
    if (watcher_.joinable()) watcher_.join();
    std::lock_guard lock(mu_);
    front_.reset();
  }

 private:
  void Watch() {
    const int signal = platform::WaitForTerminationSignal(std::chrono::milliseconds(-1));
    std::shared_ptr<InstallWrapper> front;
    std::function<void()> close;
    {
      std::lock_guard lock(mu_);
      if (done_ || signal == 0) return;
      signal_ = signal;
      front = front_;
      close = std::move(close_);
    }
    // Start-up logs the signal once the window has gone.
    if (close) {
      close();
      return;
    }
    // Start-up logs it at its next step: the log may not be open yet.
    if (!front) return;
    LOG_WRITE("[signal] {} received, stopping the run", signal);
    WaitOutUnstoppableStep(*front);
    // A front-end that ended meanwhile has run its exit already.
    if (!Done()) front->Exit();
  }

  bool Done() const {
    std::lock_guard lock(mu_);
    return done_;
  }

  // A setup program is not cut short: a confirmed quit is held off by the close lock for at
  // most the lock's time per component, and a signal waits the same. Anything else stops
  // now, the unpack between two items.
  void WaitOutUnstoppableStep(InstallWrapper& front) {
    InstallImpl* engine = front.engine();
    if (!engine) return;
    const auto start = std::chrono::steady_clock::now();
    bool logged = false;
    while (!Done() && engine->InStepAStopWaitsFor()) {
      // The list is fixed once the first component installs.
      const size_t components =
          engine->state() == InstallState::kInstalling ? std::max<size_t>(1, engine->components().size()) : 1;
      if (std::chrono::steady_clock::now() - start >=
          std::chrono::milliseconds(int64_t(InstallUI::kCloseTimerMsPerComponent) * int64_t(components)))
        return;
      if (!logged) LOG_WRITE("[signal] a setup program runs: the stop waits for its end");
      logged = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  mutable std::mutex mu_;
  int signal_ = 0;     // guarded by mu_
  bool done_ = false;  // guarded by mu_
  std::shared_ptr<InstallWrapper> front_;  // guarded by mu_
  std::function<void()> close_;            // guarded by mu_
  std::thread watcher_;
};

// Start-up's steps ask this between them: a signal ends start-up there.
bool StartUpStopped() {
  const int signal = SignalStop::Get().signal();
  if (signal == 0) return false;
  LOG_WRITE("[signal] {} received, stopping the run", signal);
  return true;
}

// Tests only (VELMORO_TEST_SIGNAL_BEFORE_BOX=<15, 2 or 1>): that signal lands in the one
// gap start-up's own looks cannot see, after the last of them and before the refused
// installer's box is put under the watcher, and is taken by the watcher before the box's
// turn comes; only the box's own look at the signal then keeps the box from waiting for
// ever. No run of the product sets it.
void LandSignalBeforeTheBoxForTesting() {
  const char* value = std::getenv("VELMORO_TEST_SIGNAL_BEFORE_BOX");
  if (!value) return;
  const std::string number(value);
  const int signal = number == "15" ? SIGTERM : number == "2" ? SIGINT : number == "1" ? SIGHUP : 0;
  if (signal == 0) return;
  std::raise(signal);
  // A hang bound only: the watcher takes it at once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (SignalStop::Get().signal() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool g_stopped_in_start_up = false;  // main thread only
bool g_reports_ready = false;        // main thread only

// The stop road of a run stopped before its engine ran: what start-up wrote to the product
// keys is undone and the run ends with the stop's code and outcome event.
int EndStoppedRun() {
  SetErrorCode(kInstallCancelled);
  // As a failed run's exit: a repair keeps its keys.
  if (!IsReinstall()) RollBackProductKeys();
  if (g_reports_ready) ReportInstallCancelled(static_cast<int>(InstallState::kIdle));
  return GetErrorCode();
}

}  // namespace

bool Initialize(void* instance) {
  Logger::GetInstance().Open("velmoro_install", std::ios::app);
  // The platform's own lines (the window kit's, a removal that left a mounted folder) go
  // to this log from here on.
  platform::SetLogHandler([](const std::string& line) { LOG_WRITE("{}", line); });
  LOG_WRITE("[cmd]: {}", platform::CommandLineA());
  ProductPaths::GetInstance().Init(L"Velmoro");
  // Before anything of this run reaches the product keys: a failed run undoes its writes.
  StartProductKeysJournal();
  auto* config = GlobalConfig::GetInstance();
  config->Init();
  const auto stopped = [] { return g_stopped_in_start_up = StartUpStopped(); };
  if (stopped()) return false;
  // Found out before anything starts: no request, no report, no key written.
  if (RunNeedsWindow() && !ui::WindowsReachable()) {
    SayNoDisplay();
    EndProductKeysJournal();
    Logger::GetInstance().Close();
    std::_Exit(kNoDisplayExitCode);
  }
  param::Sources sources;
  sources.store_device_id = WriteSvid;
  InitReport(sources);
  g_reports_ready = true;
  if (stopped()) return false;

  {
    // A signal ends the policy request or the new installer's download at once.
    HttpStopScope stop_scope([] { return SignalStop::Get().signal() != 0; });
    if (HandOverToUpdatedInstaller()) return false;
  }
  if (stopped()) return false;

  InstallExceptionHandler();
  // A window nobody can see or answer would wait for ever.
  ui::SetUnreachableHandler([] {
    SayNoDisplay();
    GlobalConfig::GetInstance()->error_code = kNoDisplayExitCode;
    Shutdown();
    std::_Exit(kNoDisplayExitCode);
  });
  std::string skin_error;
  if (!ui::SetSkinArchive(platform::FindResourceData(L"ZIPRES", 102), &skin_error))
    LOG_WRITE("skin archive: {}", skin_error);
  if (platform::CoInitializeEx(nullptr, 0x2) < 0) LOG_WRITE("fatal: CoInitializeEx fail");
  IInstallNotify::ExpectIpc();
  ipc::Init(config->install_action == 1 ? ipc::kInstallerDownloader : ipc::kInstaller);
  if (stopped()) return false;

  if (!IsInstalled() &&
      IsAnotherInstallerRunning(config->install_config.channel_id.value_or(0), config->install_action,
                                IsProcessElevated())) {
    config->error_code = 101;
    if (config->install_config.install_mode.value_or(0) != 2) {
      // Nobody may ever click the box: a signal closes it, and the run takes the stop road.
      SignalStop& signals = SignalStop::Get();
      const auto close = [] {
        ui::PostTask([] {
          for (ui::Window* window : ui::Windows()) window->Close(0);
        });
      };
      LandSignalBeforeTheBoxForTesting();
      if (signals.CloseOnSignal(close)) {
        ShowTinyMessageBox(nullptr, "quit_install_card", "none_card", L"下载提示", L"检测到有另一安装进程运行中。",
                           KiwaGroupCfg{}, L"确认", L"");
        signals.WindowClosed();
      }
      if (!stopped()) {
        if (auto window = platform::FindWindowW(L"velmoro_install", nullptr)) platform::ShowWindow(window, 1);
      }
    }
    ReportParams extra;
    ReportError(extra);
    return false;
  }
  // Only past the single-instance check: a refused installer must not take over the rule
  // or the channel of the one that runs.
  config->WriteChannelValues();
  for (const auto& [name, path] : FirewallRules()) EnsureFirewallRule(name, path);
  CleanInstallResources();
  // A diagnosis cut short by an earlier run's exit may have left part of its working folder.
  RemoveLeftDiagnosisFolder(GetProductTempDir(kTempDirProduct));
  return !stopped();
}

namespace {

// The report thread's time at shutdown, from the start of the shutdown: about a second
// past the run's own last events, so a long queue cannot hold the exit.
constexpr auto kReportDrainAtShutdown = std::chrono::seconds(1);
// What the transport has in hand when the report thread stops gets at least this long.
constexpr auto kTransportGraceAtShutdown = std::chrono::milliseconds(250);

}  // namespace

bool Shutdown() {
  // The report thread works on while the steps before its stop run, so its bound counts
  // from here: what it has not sent by then waits in the SDK's store for a later run.
  const auto report_deadline = std::chrono::steady_clock::now() + kReportDrainAtShutdown;
  // The run is over: what it wrote to the product keys stays.
  EndProductKeysJournal();
  // A hung OpenGL checker or probe would otherwise hold the exit until its own limit (the
  // report set-up's refresh is joined below).
  OpenglDemo::GetInstance().Stop();
  StopGraphicsDetection();
  // Every background worker of the run ends here, before the log closes: none is left
  // for the exit handlers to wait on or to run under them. A diagnosis that outlived even
  // its stop is not waited for; the caller then ends the process without them.
  const bool joined = FinishDiagnosisUploads(kDiagnosisUploadShutdownWaitMs);
  if (joined) platform::Machine::Current().workers()->JoinAll();
  ipc::Uninit();
  // The IPC handlers have ended: what they refused or acted on and only counted is
  // logged now.
  FlushInstallNotifyRefusals();
  FlushUserCtrlCount();
  platform::CoUninitialize();
  for (const auto& [name, path] : FirewallRules()) RemoveFirewallRule(name);
  // The report set-up's refresh uses process-wide objects that end with the process.
  ReportEnvironmentRefresh::GetInstance().Wait();
  velmoro_report::Reporter::GetInstance().StopBy(report_deadline);
  // Events built just before the deadline get a moment to go out; the rest stays stored.
  TransportMgr::GetInstance().Stop(
      std::max(report_deadline, std::chrono::steady_clock::now() + kTransportGraceAtShutdown));
  if (const size_t lost = TransportMgr::GetInstance().lost_at_stop())
    LOG_WRITE("report: {} event(s) neither sent nor stored at exit, lost", lost);
  // The report's last events may have started a probe of their own.
  if (joined) platform::Machine::Current().workers()->JoinAll();
  if (!joined) LOG_WRITE("diagnosis upload still running at shutdown");
  Logger::GetInstance().Close();
  return joined;
}

void ReportEnvStatus(const std::string& source) {
  // Immortal: this runs on a detached thread that may outlive main.
  static const std::string* const board = new std::string(GetBaseBoardManufacturer());
  ReportParams params{
      {"source", source},
      {"hyperv_state", IsHyperVPresent() ? "1" : "0"},
      {"vt_state", platform::IsProcessorFeaturePresent(21) ? "1" : "0"},
      {"vt_support", std::to_string(GetCpuVtSupport())},
      {"ept_state", platform::IsProcessorFeaturePresent(20) ? "1" : "0"},
      {"base_board_vendor", *board},
  };
  velmoro_report::Reporter::GetInstance().Report("env_status", params);
}

void CleanInstallResources() {
  static auto* in_use = new platform::kobj::PresenceObject();  // held until the process ends
  bool others = false;
  if (!in_use->held() && !in_use->Hold(kInstallResourcesInUse, &others)) {
    LOG_WRITE("install resources not cleaned: in-use mark failed, error {}", in_use->error());
    return;
  }
  if (others) {
    LOG_WRITE("install resources in use by another installer, not cleaned");
    return;
  }
  // What cannot be removed now is tried again by the next installer's start.
  platform::files::RemoveTree(GetProductTempDir(kTempDirInstallResources));
}

void ForceForegroundWindow(platform::WindowHandle window) {
  platform::ShowWindow(window, 5);
  platform::SetForegroundWindow(window);
}

void WriteSvid(const std::string& device_id) {
  const std::wstring key = ProductPaths::GetInstance().GetEnvKey();
  const std::wstring value = platform::Utf8ToWide(device_id);
  WriteRegistryString(Hive::kLocalMachine, key, L"svid", value);
  WriteRegistryString(Hive::kCurrentUser, key, L"svid", value);
}

int WinMain(void* instance, void*, char*, int) {
  // The signals were taken before static initialisation (main.cc); one that came since
  // waits in the handler's pipe and reaches start-up's first look from here.
  SignalStop& signals = SignalStop::Get();
  signals.Catch();
  // Everything, the log included, lives in the machine root: a root that cannot hold it
  // ends the run here, with the reason where a user sees it.
  if (const std::string problem = platform::Machine::CheckCurrent(); !problem.empty()) {
    std::fprintf(stderr, "VelmoroInstaller: %s\n", problem.c_str());
    signals.End();
    return kMachineRootUnusable;
  }
  if (!Initialize(instance)) {
    signals.End();
    const int code = g_stopped_in_start_up ? EndStoppedRun() : 0;
    if (!Shutdown()) std::_Exit(code);
    return code;
  }
  WriteSvid(MarletClient::MarletDeviceId());
  // Owned by the machine, so shutdown joins it before the report worker ends.
  platform::Machine::Current().workers()->Adopt(std::thread([] { ReportEnvStatus("VelmoroInstaller.exe"); }));

  auto* config = GlobalConfig::GetInstance();
  std::shared_ptr<InstallWrapper> wrapper;
  if (config->install_config.install_mode.value_or(0) == 2 && !IsReinstall()) {
    wrapper = MakeFrontEnd<InstallSilent>();
  } else if (config->install_ui == 1) {
    wrapper = MakeFrontEnd<SdkWindow>();
  } else {
    wrapper = MakeFrontEnd<InstallWindow>();
  }
  std::unique_ptr<InstallImpl> engine;
  if (IsReinstall()) {
    engine = std::make_unique<Reinstall>(wrapper);
  } else {
    engine = std::make_unique<Install>(wrapper);
  }
  wrapper->SetEngine(std::move(engine));
  if (signals.HandTo(wrapper)) {
    wrapper->Exec();
  } else {
    StartUpStopped();
  }
  signals.End();
  // A signal that came before the engine ran: the run ends as one stopped in start-up.
  if (signals.signal() != 0 && wrapper->engine()->state() == InstallState::kIdle) EndStoppedRun();
  const bool joined = Shutdown();
  const int code = GetErrorCode();
  // An install thread left running by the exit, or a diagnosis past its stop, still uses
  // the engine, the configuration and the process's singletons: no destructor may run
  // under it.
  if (!joined || InstallWrapper::InstallThreadDetached()) std::_Exit(code);
  wrapper.reset();
  return code;
}
