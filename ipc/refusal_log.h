// Log lines about packets refused from peers. A peer of the same user can send as many bad
// packets as it likes; the log must not grow with them. The first lines are written as they
// come, later ones only counted, and the count goes out in one summary line a period.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace ipc {

class RefusalLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr uint64_t kFirstLines = 10;
  static constexpr std::chrono::seconds kSummaryPeriod{60};

  // `what` names the refused packets in the summary line. `write` takes each line that goes
  // out (the log by default); `clock` is the steady clock unless a test gives its own.
  explicit RefusalLog(std::string what, std::function<void(const std::string&)> write = nullptr,
                      Clock clock = nullptr);

  // One refusal: writes `line` while fewer than kFirstLines were written, else counts it.
  // Once kSummaryPeriod has passed since the counting began, the next refusal writes the
  // summary of what was counted (this one included). Any thread.
  void Refused(const std::string& line);
  // Writes the summary of what was counted and not yet reported, if any.
  void Flush();

 private:
  void WriteSummary();  // mu_ held

  const std::string what_;
  const std::function<void(const std::string&)> write_;
  const Clock clock_;
  std::mutex mu_;
  uint64_t written_ = 0;
  uint64_t counted_ = 0;
  std::chrono::steady_clock::time_point counting_since_{};
};

}  // namespace ipc
