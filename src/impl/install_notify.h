// What the install engine tells a front-end, and what the user tells the engine.
#pragma once
#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/data/component.h"

// Phase of a run. 8, 100 and 101 are final: a run that has ended is in one of them.
enum class InstallState : int32_t {
  kIdle = 0,
  kStarted = 1,
  kDownloadStart = 2,
  kDownloading = 3,
  kDownloadComplete = 4,
  kInstallStart = 5,
  kInstalling = 6,
  kInstallEnd = 7,
  kComplete = 8,
  kError = 100,
  kCancelled = 101,
};

inline bool IsFinalState(InstallState s) {
  return s == InstallState::kComplete || s == InstallState::kError || s == InstallState::kCancelled;
}

// Handed to IInstallNotify::OnProgress with each state change; lives only for the call.
struct InstallProgress {
  InstallState state = InstallState::kIdle;    // the state just entered
  std::optional<ComponentType> component_type;  // component concerned
  std::optional<double> percent;                // 0 to 100
  std::optional<uint64_t> component_count;      // number of components in the list
};

// A user install command (IPC message 50002). An absent app_id or source compares as "".
struct InstallCtrl {
  enum Code : int32_t { kResume = 0, kPause = 1, kStop = 2 };
  int32_t code = kResume;  // other values are read and then ignored
  std::optional<std::string> app_id;
  std::optional<std::string> source;
};

// The state of an app the store downloads or installs (IPC message 50001); a plain value.
struct InstallerAppInstallState {
  std::string app_id;
  std::string state;  // "app_downloading", "app_install_complete", ...
  std::string progress;  // a decimal fraction as text
  std::string completed_size;
  std::string total_size;
  std::string download_speed;
  bool is_installing_engine = true;
  int32_t app_type = 0;
  std::string engine_name;
};

// Read a peer's "data" strictly: a required key missing, a value of another JSON type, an
// integer out of range or data that is not an object throws nlohmann::json::exception (its
// text says which). Other keys are ignored.
// Writes the counts of refused app events and install commands not yet logged. Shutdown
// calls it once the IPC handlers have ended and before the log closes.
void FlushInstallNotifyRefusals();

InstallCtrl ReadInstallCtrl(const nlohmann::json& data);
InstallerAppInstallState ReadInstallerAppInstallState(const nlohmann::json& data);

// What a front-end is told: install progress from the engine, the store's app events and
// the user's install commands over IPC. The engine keeps only a weak reference to it and
// calls OnProgress synchronously on the install thread or the download engine's progress
// thread; OnAppEvent and OnUserInstallCtrl come on IPC handler threads. Implementations
// return promptly and are safe to call from those threads at once.
class IInstallNotify {
 public:
  virtual ~IInstallNotify() = default;
  virtual void OnProgress(const InstallProgress& progress) = 0;
  virtual void OnAppEvent(const InstallerAppInstallState& event) {}
  virtual void HandleProgress(const InstallProgress& progress) {}
  virtual void HandleAppEvent(const InstallerAppInstallState& event) {}
  virtual void OnUserInstallCtrl(const InstallCtrl& ctrl) {}

  // Subscribes `self` to messages 50001 and 50002 and, in a download-only run, answers
  // the stop-download query 50001. Called once the front-end is fully built (see
  // MakeFrontEnd); the handlers hold it weakly, so a front-end that is gone is not called.
  // Ids another object holds already stay with it.
  static void InitIpc(const std::shared_ptr<IInstallNotify>& self);
  // Names the message ids InitIpc subscribes to before messaging starts: what a peer sends
  // for them before the front-end exists is kept for it, whatever else the peer sends.
  static void ExpectIpc();
  // Removes the registrations InitIpc made for this object; never waits for a handler
  // that runs (the last reference may drop inside one). Any thread.
  void UninitIpc();

 private:
  std::vector<int32_t> ipc_messages_;  // ids registered by this object
  bool ipc_query_ = false;
};
