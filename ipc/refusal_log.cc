#include "ipc/refusal_log.h"

#include <utility>

#include "common/logger.h"

namespace ipc {

RefusalLog::RefusalLog(std::string what, std::function<void(const std::string&)> write, Clock clock)
    : what_(std::move(what)),
      write_(write ? std::move(write) : [](const std::string& line) { LOG_WRITE("{}", line); }),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

void RefusalLog::Refused(const std::string& line) {
  std::lock_guard lock(mu_);
  if (written_ < kFirstLines) {
    ++written_;
    write_(line);
    return;
  }
  const auto now = clock_();
  if (counted_ == 0) counting_since_ = now;
  ++counted_;
  if (now - counting_since_ >= kSummaryPeriod) WriteSummary();
}

void RefusalLog::Flush() {
  std::lock_guard lock(mu_);
  if (counted_ > 0) WriteSummary();
}

void RefusalLog::WriteSummary() {
  write_("ipc: " + std::to_string(counted_) + " more " + what_ + " refused, not logged one by one");
  counted_ = 0;
}

}  // namespace ipc
