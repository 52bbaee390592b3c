// What the install engine tells a front-end, and what the user tells the engine.
#pragma once
#include <cstdint>
#include <string>

enum class InstallState : int {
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

struct InstallProgress {
  InstallState state = InstallState::kIdle;
};

struct InstallCtrl {
  int code = 0;  // 0 resume, 1 pause, 2 stop
  std::string app_id;
  std::string source;
};

class IInstallNotify {
 public:
  virtual ~IInstallNotify() = default;
  virtual void OnProgress(const InstallProgress& progress) = 0;
  virtual void OnAppEvent(const std::string& event) {}
  virtual void HandleProgress(const InstallProgress& progress) {}
  virtual void HandleAppEvent(const std::string& event) {}
  virtual void OnUserInstallCtrl(const InstallCtrl& ctrl) {}
};
