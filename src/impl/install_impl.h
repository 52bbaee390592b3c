// The install engine interface and its two flows.
#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "src/wrapper/install_notify.h"

class InstallImpl {
 public:
  explicit InstallImpl(std::weak_ptr<IInstallNotify> notify) : notify_(std::move(notify)) {}
  virtual ~InstallImpl() = default;

  virtual int Run() = 0;
  virtual void Stop();
  virtual void Pause() {}
  virtual void Resume() {}

  InstallState state() const { return state_.load(); }
  std::mutex& state_mutex() { return state_mutex_; }
  std::condition_variable& state_cv() { return state_cv_; }

 protected:
  void SetState(InstallState state);

  std::weak_ptr<IInstallNotify> notify_;
  std::atomic<InstallState> state_{InstallState::kIdle};
  std::atomic<bool> stopped_{false};
  std::mutex state_mutex_;
  std::condition_variable state_cv_;
};

class Install : public InstallImpl {
 public:
  explicit Install(std::weak_ptr<IInstallNotify> notify);
  int Run() override;
};

class Reinstall : public InstallImpl {
 public:
  using InstallImpl::InstallImpl;
  int Run() override;
};
