// The engine's download control over the multi-connection download engine: one download
// at a time, started by the install thread and paused, resumed or stopped from any thread.
#pragma once
#include <cstdint>
#include <future>
#include <mutex>
#include <string>

#include "src/impl/download_control.h"
#include "tessera/tessera.h"

class TesseraDownload : public DownloadControl {
 public:
  TesseraDownload() = default;

  bool HasTask() const override;
  State TaskState() const override;
  void StopTask() override;
  void PauseTask() override;
  void ResumeTask() override;
  void WaitTaskEnded() override;

  // Starts one download; `target` is a Windows path. The future carries the result (also of
  // a start the engine refused).
  std::shared_future<tessera::Result> Start(const std::string& url, const std::wstring& target,
                                            tessera::ResultFunctor on_result, tessera::ProgressFunctor on_progress,
                                            tessera::SpeedFunctor on_speed);
  // Sets the slice count while no download runs; false (and nothing changed) otherwise.
  bool SetThreadNum(int32_t n);
  int32_t thread_num();

 private:
  mutable std::mutex mu_;
  tessera::Tessera engine_;
  bool has_task_ = false;
  std::shared_future<tessera::Result> task_;
};
