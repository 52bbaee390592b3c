// Speed and progress samplers and the engine's diagnostic output.
#pragma once
#include <cstdint>
#include <memory>
#include <thread>

#include "tessera/tessera.h"

namespace tessera {

class SliceManager;

// Formats one printf-style message and hands it to `verbose` when it is set.
void write_verbose(const VerboseFunctor& verbose, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Reports the bytes gained about every second until the task's cancel event is set.
class SpeedHandler {
 public:
  SpeedHandler(int64_t start_total, Options* options, std::shared_ptr<SliceManager> manager);
  virtual ~SpeedHandler();  // waits for the sampler thread
  SpeedHandler(const SpeedHandler&) = delete;
  SpeedHandler& operator=(const SpeedHandler&) = delete;

 private:
  void run();
  std::thread sampler_;
  int64_t start_total;
  int64_t last_total;
  Options* options_;
  std::shared_ptr<SliceManager> slice_manager_;
};

// Reports (file size, bytes present) about every half second until the cancel event is set.
class ProgressHandler {
 public:
  ProgressHandler(Options* options, std::shared_ptr<SliceManager> manager);
  virtual ~ProgressHandler();
  ProgressHandler(const ProgressHandler&) = delete;
  ProgressHandler& operator=(const ProgressHandler&) = delete;

 private:
  void run();
  std::thread sampler_;
  Options* options_;
  std::shared_ptr<SliceManager> slice_manager_;
};

}  // namespace tessera
