// Channel throughput: one sender and one receiver on a channel, in one process and across two,
// for messages that take one slot, a chunk, or fragments (chunks held elsewhere). Exits 1 when
// a run stopped with an error, a packet was lost, or no benchmark ran.
//   ipc-channel-bench [--benchmark_filter=...] [--benchmark_min_time=S] [--help]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ipc/ipc.h"
#include "ipc/shm_channel.h"
#include "ipc/shm_chunk.h"
#include "platform/named_objects.h"
#include "platform/process.h"

namespace {

using ipc::shm::channel_info;

std::string Channel(const char* what) { return std::string("bench-") + what + "-" + std::to_string(::getpid()); }

void BM_SameProcess(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  channel_info rx(Channel("same"), false);
  rx.connect(true);
  channel_info tx(Channel("same"), false);
  const std::string message(size, 'm');
  for (auto _ : state) {
    if (!tx.send(message.data(), message.size(), 0)) state.SkipWithError("send failed");
    auto b = rx.recv(0);
    if (b.size() != size) state.SkipWithError("short receive");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_Fragments(benchmark::State& state) {
  // All 32 chunks of the size class are taken: the message goes as 64-byte fragments.
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<int32_t> held;
  for (int i = 0; i < 32; ++i) held.push_back(ipc::shm::alloc_storage(size, 1).first);
  channel_info rx(Channel("frag"), false);
  rx.connect(true);
  channel_info tx(Channel("frag"), false);
  const std::string message(size, 'f');
  for (auto _ : state) {
    tx.send(message.data(), message.size(), 0);
    auto b = rx.recv(0);
    if (b.size() != size) state.SkipWithError("short receive");
  }
  for (int32_t id : held) ipc::shm::release_storage(id, size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_CrossProcess(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string name = Channel("cross");
  int ready[2];
  if (::pipe(ready) != 0) return state.SkipWithError("pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    channel_info rx(name, false);
    rx.connect(true);
    char c = '1';
    (void)!::write(ready[1], &c, 1);
    for (;;) {
      auto b = rx.recv(2000);
      if (b.size() == 4 && std::memcmp(b.data(), "stop", 4) == 0) break;
    }
    ::_exit(0);
  }
  char c;
  (void)!::read(ready[0], &c, 1);
  channel_info tx(name, false);
  const std::string message(size, 'x');
  for (auto _ : state) {
    if (!tx.send(message.data(), message.size(), 1000)) state.SkipWithError("send failed");
  }
  tx.send("stop", 4, 1000);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// ipc::Send to a handler in another process: a burst of range(0) packets sent back to back,
// larger than the handler's queue, timed from the first send until the receiving process has
// run the handler for every accepted packet (manual time). Packets carry 32 bytes of data.
// "refused" counts sends that returned false, "lost" accepted packets whose handler never ran.
void BM_SendToHandler(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  int ready[2], done[2], quit[2];
  if (::pipe(ready) != 0 || ::pipe(done) != 0 || ::pipe(quit) != 0) return state.SkipWithError("pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    static std::atomic<uint64_t> handled{0};
    auto& ctx = ipc::GetIpcContext();
    ctx.msg_handler->Register({ipc::kMsgInstallCtrl, [](ipc::PacketPtr) {
                                 ++handled;
                                 return true;
                               }});
    ctx.msg_handler->Register({ipc::kMsgAppEvent, [done](ipc::PacketPtr p) {
                                 const uint64_t expected = p->data.value("count", uint64_t{0});
                                 for (int i = 0; i < 30000 && handled.load() < expected; ++i) ::usleep(1000);
                                 const uint64_t got = handled.load();
                                 (void)!::write(done[1], &got, sizeof(got));
                                 return true;
                               }});
    ipc::Init(ipc::kInstaller);
    char c = '1';
    (void)!::write(ready[1], &c, 1);
    // Leaves cleanly when told: a receiver killed in place would cost the next run's first
    // sends the wait for a dead receiver.
    (void)!::read(quit[0], &c, 1);
    ipc::Uninit();
    ::_exit(0);
  }
  char c;
  (void)!::read(ready[0], &c, 1);
  const bool global = platform::IsElevated();
  uint64_t sent = 0, refused = 0, lost = 0;
  const nlohmann::json data = {{"payload", std::string(20, 'p')}};  // 32 bytes of JSON
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < burst; ++i) {
      auto packet = std::make_shared<ipc::IpcPacket>(ipc::kVizaraVev, ipc::kInstaller, ipc::kMsgInstallCtrl, data, false);
      if (ipc::Send(packet, global)) {
        ++sent;
      } else {
        ++refused;
      }
    }
    auto stop = std::make_shared<ipc::IpcPacket>(ipc::kVizaraVev, ipc::kInstaller, ipc::kMsgAppEvent,
                                                 nlohmann::json{{"count", sent}}, false);
    for (int i = 0; i < 100 && !ipc::Send(stop, global); ++i) ::usleep(10000);
    uint64_t got = 0;
    (void)!::read(done[0], &got, sizeof(got));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // What was lost stays lost: count it once and go on from what arrived.
    if (got < sent) {
      lost += sent - got;
      sent = got;
    }
  }
  (void)!::write(quit[1], "q", 1);
  ::waitpid(child, nullptr, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1], quit[0], quit[1]}) ::close(fd);
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["lost"] = static_cast<double>(lost);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * burst);
}

BENCHMARK(BM_SameProcess)->Arg(32)->Arg(700)->Arg(3000);
BENCHMARK(BM_Fragments)->Arg(700)->Arg(3000);
BENCHMARK(BM_CrossProcess)->Arg(32)->Arg(700)->Arg(3000);
BENCHMARK(BM_SendToHandler)->Arg(5000)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond);

// The console's table, and whether any run went wrong: the library reports an errored run and
// goes on with exit 0, which would let a broken channel pass a quick run unseen.
class CheckingReporter : public benchmark::ConsoleReporter {
 public:
  // Colours and the counters' columns on a terminal; plain "name=value" counters in a file or pipe.
  CheckingReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) failures.push_back(run.benchmark_name() + ": " + run.error_message);
      const auto lost = run.counters.find("lost");
      if (lost != run.counters.end() && lost->second.value != 0)
        failures.push_back(run.benchmark_name() + ": " + std::to_string(lost->second.value) + " packet(s) lost");
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::vector<std::string> failures;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);  // --help prints the library's usage and exits 0
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  platform::kobj::SetNamespaceTagForTesting("bench-" + std::to_string(::getpid()));
  CheckingReporter reporter;
  const size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  platform::kobj::RemoveNamespaceForTesting();
  for (const std::string& f : reporter.failures) std::fprintf(stderr, "ipc-channel-bench: %s\n", f.c_str());
  if (ran == 0) std::fprintf(stderr, "ipc-channel-bench: no benchmark matched the filter\n");
  return reporter.failures.empty() && ran > 0 ? 0 : 1;
}
