// Channel throughput: one sender and one receiver on a channel, in one process and across two,
// for messages that take one slot, a chunk, or fragments (chunks held elsewhere).
//   ipc-channel-bench [--benchmark_filter=...]
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ipc/shm_channel.h"
#include "ipc/shm_chunk.h"
#include "platform/named_objects.h"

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

BENCHMARK(BM_SameProcess)->Arg(32)->Arg(700)->Arg(3000);
BENCHMARK(BM_Fragments)->Arg(700)->Arg(3000);
BENCHMARK(BM_CrossProcess)->Arg(32)->Arg(700)->Arg(3000);

}  // namespace

int main(int argc, char** argv) {
  platform::kobj::SetNamespaceTagForTesting("bench-" + std::to_string(::getpid()));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  platform::kobj::RemoveNamespaceForTesting();
  return 0;
}
