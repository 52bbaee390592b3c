// What the install engine tells a front-end, and what the user tells the engine.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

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

// A user install command (IPC message 50002).
struct InstallCtrl {
  enum Code : int32_t { kResume = 0, kPause = 1, kStop = 2 };
  int32_t code = kResume;
  std::string app_id;
  std::string source;
};

// The front-end's notification sink. The engine keeps only a weak reference to it and
// calls nothing but OnProgress, synchronously, on the install thread or the download
// engine's progress thread; implementations must return promptly.
class IInstallNotify {
 public:
  virtual ~IInstallNotify() = default;
  virtual void OnProgress(const InstallProgress& progress) = 0;
  virtual void OnAppEvent(const std::string& event) {}
  virtual void HandleProgress(const InstallProgress& progress) {}
  virtual void HandleAppEvent(const std::string& event) {}
  virtual void OnUserInstallCtrl(const InstallCtrl& ctrl) {}
};
