// Per sender, target and message id: packets sent and accepted, packets received and their
// average delivery time. Counted in memory, added to the registry totals at shutdown.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ipc {

struct StatKey {
  int32_t from = 0;
  int32_t to = 0;
  int32_t msg_id = 0;
  bool operator==(const StatKey&) const = default;
};

struct StatKeyHash {
  size_t operator()(const StatKey& key) const;
};

struct SendStat {
  uint64_t total = 0;
  uint64_t success = 0;
};

struct RecvStat {
  uint64_t total = 0;
  uint64_t avg_cost = 0;  // microseconds
};

using SendStats = std::unordered_map<StatKey, SendStat, StatKeyHash>;
using RecvStats = std::unordered_map<StatKey, RecvStat, StatKeyHash>;

class IpcQualityMonitor {
 public:
  // Any thread.
  void OnSend(const StatKey& key, bool accepted);
  // `cost_us` below 0 (the wall clock went back) counts as 0.
  void OnRecv(const StatKey& key, int64_t cost_us);

  // Read the stored totals and delete the value (whatever it held).
  SendStats LoadSendStats();
  RecvStats LoadRecvStats();
  // Add the stored totals into this run's and write the sums back. Each save is one
  // read-modify-write under a lock shared by the product's processes.
  void SaveSendStats();
  void SaveRecvStats();

  SendStats send_stats() const;
  RecvStats recv_stats() const;

 private:
  mutable std::mutex mu_;
  SendStats send_stats_;
  RecvStats recv_stats_;
};

}  // namespace ipc
