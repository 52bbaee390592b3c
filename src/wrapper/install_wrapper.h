// Front-ends: each owns the install engine and runs it on an install thread.
#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "src/impl/install_impl.h"
#include "src/wrapper/install_notify.h"

class InstallWrapper {
 public:
  virtual ~InstallWrapper();
  void SetEngine(std::unique_ptr<InstallImpl> engine);
  InstallImpl* engine() { return engine_.get(); }
  // Runs the front-end until the run is over.
  virtual void Exec() = 0;
  // The front-end's exit; the windows hide and close around ExitOnce.
  virtual void Exit() { ExitOnce(); }
  // Once per process, whichever front-end calls it: stops the engine and waits up to
  // 3 s for its final state.
  void ExitOnce();
  bool exiting() const { return exiting_.load(); }
  static void ResetExitOnceForTesting();

 protected:
  void StartInstallThread();
  void WaitInstallThread();

  std::unique_ptr<InstallImpl> engine_;
  std::thread install_thread_;
  int run_code_ = 0;
  std::mutex done_mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::atomic<bool> exiting_{false};
};

class InstallSilent : public IInstallNotify, public InstallWrapper {
 public:
  void OnProgress(const InstallProgress& progress) override;
  void Exec() override;
};

