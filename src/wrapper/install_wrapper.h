// The controller between a front-end and the install engine: it owns the engine and the
// install thread, applies the user's install commands, and performs the one exit of the
// process's install task. Every front-end is an InstallWrapper, built by MakeFrontEnd.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "src/impl/install_impl.h"
#include "src/impl/install_notify.h"

class InstallWrapper : public IInstallNotify {
 public:
  InstallWrapper() = default;
  // Unregisters the IPC handlers. The exit has joined or detached the install thread by
  // now; a thread still joinable (a front-end that never exited) is joined, or detached
  // when this runs on that very thread.
  ~InstallWrapper() override;
  InstallWrapper(const InstallWrapper&) = delete;
  InstallWrapper& operator=(const InstallWrapper&) = delete;

  // Hands the engine over; an engine owned before is deleted. Before Exec. A command that
  // came before the first engine is applied to it now: the last pause or resume, then a
  // stop (the exit).
  void SetEngine(std::unique_ptr<InstallImpl> engine);
  InstallImpl* engine() const { return Engine().get(); }

  // Applies resume, pause or stop when the command is for the configured app and SDK
  // product; one that comes before the engine is kept for it (see SetEngine). Any thread.
  void OnUserInstallCtrl(const InstallCtrl& ctrl) override;
  // Runs the front-end; returns when it is finished.
  virtual void Exec() = 0;
  // The front-end's exit; the windows hide and close around ExitOnce. Any thread but
  // the install thread.
  virtual void Exit() { ExitOnce(); }
  // Once per process, whichever front-end calls it (a caller that comes while it runs
  // waits for it): stops the engine, waits up to 3 s for a final state, then joins the
  // install thread, or records 103 (only over 0 or 102) and detaches it.
  void ExitOnce();
  bool exiting() const { return exiting_.load(); }

  // True once an exit left an install thread running; the process must then end without
  // running destructors under it.
  static bool InstallThreadDetached();

  static void ResetExitOnceForTesting();
  static void SetExitWaitForTesting(std::chrono::nanoseconds wait);

 protected:
  // Starts InstallImpl::Run on the install thread; false (and nothing starts) once the
  // exit has begun, when a thread was started already or when there is no engine.
  bool StartInstallThread();

  // The engine, or null; IPC handler threads may ask while it is being handed over.
  std::shared_ptr<InstallImpl> Engine() const;
  std::atomic<bool> exiting_{false};

 private:
  std::atomic<bool> stop_logged_{false};  // the first stop command was logged
  mutable std::mutex impl_mutex_;
  // Shared with a detached install thread, which may outlive this front-end.
  std::shared_ptr<InstallImpl> impl_;
  // Commands that came before the engine, guarded by impl_mutex_: the last pause or
  // resume, and whether a stop came.
  std::optional<int32_t> kept_pace_;
  bool kept_stop_ = false;
  std::mutex thread_mutex_;  // orders a start against the exit's exiting flag
  std::thread install_thread_;
};

// Logs how many user commands the log's bound only counted since its last line. Shutdown
// calls it once the IPC handlers have ended, before the log closes.
void FlushUserCtrlCount();

// After a successful install (windows) or any end of it (silent): the desktop link by the
// user's choice and its once-only mark, and the start-menu link.
void CreateInstallLinks();
// Opens the store after an install: the configured store command, else the app pull-up or
// the window-activate command; reports the delivery.
void LaunchAfterInstall();

// Builds a front-end and only then subscribes it to IPC, so no handler can reach an
// object under construction.
template <typename T, typename... Args>
std::shared_ptr<T> MakeFrontEnd(Args&&... args) {
  auto front = std::make_shared<T>(std::forward<Args>(args)...);
  IInstallNotify::InitIpc(front);
  return front;
}

// The front-end without a window: runs the install on the install thread, waits for its
// end, opens the store after a completion and makes the links.
class InstallSilent : public InstallWrapper {
 public:
  void OnProgress(const InstallProgress& progress) override { HandleProgress(progress); }
  void OnAppEvent(const InstallerAppInstallState& event) override { HandleAppEvent(event); }
  void HandleProgress(const InstallProgress& progress) override;
  void HandleAppEvent(const InstallerAppInstallState&) override {}
  void Exec() override;
  // The exit also ends Exec's wait: a stop against an engine that never reaches a final
  // state would otherwise leave Exec waiting for ever.
  void Exit() override;
  // Sets the done flag and wakes Exec.
  void SignalDone();

 private:
  std::mutex mutex_;
  std::condition_variable done_cond_;
};

