#include "tessera/samplers.h"

#include <cstdarg>
#include <climits>
#include <vector>

#include "tessera/slice_manager.h"

namespace tessera {

void write_verbose(const VerboseFunctor& verbose, const char* format, ...) {
  if (!format) return;
  std::vector<char> buffer(1024);
  for (;;) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<size_t>(n) < buffer.size()) {
      if (verbose) verbose(std::string(buffer.data(), static_cast<size_t>(n)));
      return;
    }
    if (buffer.size() > static_cast<size_t>(INT_MAX) - 1024) return;
    buffer.resize(buffer.size() + 1024 > static_cast<size_t>(n) + 1 ? buffer.size() + 1024 : static_cast<size_t>(n) + 1);
  }
}

SpeedHandler::SpeedHandler(int64_t total, Options* options, std::shared_ptr<SliceManager> manager)
    : start_total(total), last_total(total), options_(options), slice_manager_(std::move(manager)) {
  if (options_ && slice_manager_) sampler_ = std::thread([this] { run(); });
}

SpeedHandler::~SpeedHandler() {
  if (sampler_.joinable()) sampler_.join();
}

void SpeedHandler::run() {
  last_total = start_total;
  for (;;) {
    if (options_->user_cancel_event->wait(1000)) return;
    if (options_->stop_event && options_->stop_event->is_set()) return;
    int64_t total = slice_manager_->total_downloaded();
    if (total >= last_total) {
      if (options_->speed_functor) options_->speed_functor(total - last_total);
      last_total = total;
    }
  }
}

ProgressHandler::ProgressHandler(Options* options, std::shared_ptr<SliceManager> manager)
    : options_(options), slice_manager_(std::move(manager)) {
  if (options_ && slice_manager_) sampler_ = std::thread([this] { run(); });
}

ProgressHandler::~ProgressHandler() {
  if (sampler_.joinable()) sampler_.join();
}

void ProgressHandler::run() {
  for (;;) {
    if (options_->user_cancel_event->wait(500)) return;
    if (options_->stop_event && options_->stop_event->is_set()) return;
    if (options_->progress_functor)
      options_->progress_functor(slice_manager_->file_size_now(), slice_manager_->total_downloaded());
  }
}

}  // namespace tessera
