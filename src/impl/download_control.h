// The engine's handle on its download engine: what Stop, Pause and Resume need of it.
#pragma once
#include <cstdint>

class DownloadControl {
 public:
  // Same numbers as the download engine's task states.
  enum State : int32_t { kIdle = 0, kDownloading = 1, kPaused = 2 };

  virtual ~DownloadControl() = default;
  // True once a download task has been started (it may have ended since).
  virtual bool HasTask() const = 0;
  virtual State TaskState() const = 0;
  virtual void StopTask() = 0;
  virtual void PauseTask() = 0;
  virtual void ResumeTask() = 0;
  // Blocks until the current task's run has ended (its result is ready).
  virtual void WaitTaskEnded() = 0;
};
