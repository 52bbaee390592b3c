// Channel throughput: one sender and one receiver on a channel, in one process and across two,
// for messages that take one slot, a chunk, or fragments (chunks held elsewhere). Exits 1 when
// a run stopped with an error, a packet was lost, or no benchmark ran. Stopped by SIGINT,
// SIGTERM or SIGHUP, it ends its receiving process and removes its named objects before it dies
// of the signal.
//   ipc-channel-bench [--benchmark_filter=...] [--benchmark_min_time=S] [--help | -h]
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ipc/ipc.h"
#include "ipc/shm_channel.h"
#include "ipc/shm_chunk.h"
#include "platform/named_objects.h"
#include "platform/process.h"
#include "tools/bench/benchmark_line.h"
#include "tools/bench/stop_signal.h"

namespace {

using ipc::shm::channel_info;
using Clock = std::chrono::steady_clock;

// A receiving process that heard nothing for this long ends: its channel failed, or its
// sender gave up.
constexpr auto kPeerSilence = std::chrono::seconds(10);
// How long a receiving process may take to end once told, before it is killed.
constexpr auto kPeerEnd = std::chrono::seconds(10);

// A pipe between the bench and its receiving process. Each side closes the end it does not
// use, so a reader learns at once that its writer is gone instead of waiting for ever.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  void CloseWriter() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  void Put(char c) { (void)!::write(fds_[1], &c, 1); }
  void PutCount(uint64_t n) { (void)!::write(fds_[1], &n, sizeof(n)); }
  // The next byte; 0 when the writer is gone or nothing came within timeout_ms (-1: no bound).
  char Get(int timeout_ms = 20000) {
    char c = 0;
    return Read(&c, 1, timeout_ms) ? c : 0;
  }
  std::optional<uint64_t> GetCount(int timeout_ms) {
    uint64_t n = 0;
    if (!Read(&n, sizeof(n), timeout_ms)) return std::nullopt;
    return n;
  }

 private:
  bool Read(void* out, size_t size, int timeout_ms) {
    pollfd p{fds_[0], POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    return r == 1 && ::read(fds_[0], out, size) == static_cast<ssize_t>(size);
  }
  int fds_[2];
};

// The receiving process of the run under way (0: none), for the stop to kill.
std::atomic<pid_t> g_peer{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read in a signal handler");
// "velmoro-<tag>-": the prefix of the bench's named objects in /dev/shm, for the stop to remove.
char g_names[96];

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : bench::kStopSignals) sigaddset(&set, sig);
  return set;
}

// Holds the stop off while the receiving process is started or reaped, so that g_peer always
// names a process of the bench's own that is alive or not yet reaped.
class HoldStop {
 public:
  HoldStop() {
    const sigset_t stop = StopSignals();
    ::pthread_sigmask(SIG_BLOCK, &stop, &old_);
  }
  ~HoldStop() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  HoldStop(const HoldStop&) = delete;
  HoldStop& operator=(const HoldStop&) = delete;

 private:
  sigset_t old_;
};

// Forks a receiving process that runs `body` and exits with its result; -1 when it cannot.
pid_t StartPeer(const std::function<int()>& body) {
  std::fflush(stdout);
  HoldStop hold;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A bench that dies without its stop (SIGKILL) takes its receiving process along.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    bench::StopSignalsAsFound();
    const sigset_t stop = StopSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    ::_exit(body());
  }
  if (pid > 0) g_peer = pid;
  return pid;
}

// Waits a bounded time for the receiving process; one still running is killed. True when
// it ended with exit 0.
bool EndPeer(pid_t child) {
  bool ended = false, ok = false;
  for (const auto give_up = Clock::now() + kPeerEnd; Clock::now() < give_up; ::usleep(20000)) {
    // Waited for without reaping it: until the peer is forgotten below, its pid stays its
    // own, and a stop that kills it hits no other process.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child) {
      ended = true;
      ok = info.si_code == CLD_EXITED && info.si_status == 0;
      break;
    }
  }
  HoldStop hold;
  if (!ended) ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  g_peer = 0;
  return ok;
}

// A stop signal: kills and reaps the receiving process, removes the bench's named objects
// (its receiving process's too), and dies of the signal as it would have. Only
// async-signal-safe calls: the folder is read with getdents64, not a directory stream. No
// thread of its own: a process that has threads when it forks may not start threads in the
// child under ThreadSanitizer, and BM_SendToHandler's receiving process does.
void OnStop(int sig) {
  const pid_t peer = g_peer;
  if (peer > 0) {
    ::kill(peer, SIGKILL);
    ::waitpid(peer, nullptr, 0);
  }
  const int dir = ::open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const size_t prefix = std::strlen(g_names);
  alignas(8) char buf[8192];
  // Removing entries while reading the folder may make a read skip some: read it again until
  // a pass removes nothing.
  for (bool removed = true; dir >= 0 && prefix > 0 && removed;) {
    removed = false;
    ::lseek(dir, 0, SEEK_SET);
    for (long n; (n = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0;) {
      for (long at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
        if (std::strncmp(entry->d_name, g_names, prefix) == 0 && ::unlinkat(dir, entry->d_name, 0) == 0) removed = true;
        at += entry->d_reclen;
      }
    }
  }
  if (dir >= 0) ::close(dir);
  const char* said = sig == SIGINT    ? "\nipc-channel-bench: stopped by SIGINT\n"
                     : sig == SIGTERM ? "\nipc-channel-bench: stopped by SIGTERM\n"
                                      : "\nipc-channel-bench: stopped by SIGHUP\n";
  (void)!::write(STDERR_FILENO, said, std::strlen(said));
  bench::DieOf(sig);
}

void StopOnSignal(const std::string& tag) {
  std::snprintf(g_names, sizeof g_names, "velmoro-%s-", tag.c_str());
  bench::CatchStopSignals(OnStop, 0);  // one stop at a time; a signal found ignored stays so
}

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
  Pipe ready;
  if (!ready.ok()) return state.SkipWithError("pipe failed");
  const pid_t child = StartPeer([&] {
    channel_info rx(name, false);
    if (!rx.connect(true)) return 1;
    ready.Put('1');
    // Ends on "stop", or once nothing came for a while: a receiver whose channel failed reads
    // nothing for ever, and a sender that gave up sends no "stop". The clock is read only when
    // a receive comes back empty: a message costs no clock read of the receiver's.
    bool quiet = false;
    Clock::time_point quiet_since, last_empty;
    for (;;) {
      auto b = rx.recv(500);
      if (!b.empty()) {
        if (b.size() == 4 && std::memcmp(b.data(), "stop", 4) == 0) return 0;
        quiet = false;
        continue;
      }
      const auto now = Clock::now();
      if (!quiet) {
        quiet = true;
        quiet_since = now;
      } else if (now - quiet_since >= kPeerSilence) {
        return 1;
      } else if (now - last_empty < std::chrono::milliseconds(100)) {
        // Two empty receives this close: it gives up at once, and for good; no need to spin on it.
        ::usleep(100000);
      }
      last_empty = now;
    }
  });
  if (child < 0) return state.SkipWithError("fork failed");
  ready.CloseWriter();
  if (ready.Get() != '1') {
    EndPeer(child);
    return state.SkipWithError("the receiving process could not join the channel");
  }
  channel_info tx(name, false);
  const std::string message(size, 'x');
  for (auto _ : state) {
    // A receiver that stands still for a whole second while the ring is full (stopped, or not
    // scheduled) is forced out by the channel: the run then fails with "send failed".
    if (!tx.send(message.data(), message.size(), 1000)) {
      state.SkipWithError("send failed");
      break;
    }
  }
  tx.send("stop", 4, 1000);
  if (!EndPeer(child) && !state.error_occurred()) state.SkipWithError("the receiving process did not end well");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// ipc::Send to a handler in another process: a burst of range(0) packets sent back to back,
// larger than the handler's queue, timed from the first send until the receiving process has
// run the handler for every accepted packet (manual time). Packets carry 32 bytes of data.
// "refused" counts sends that returned false, "lost" accepted packets whose handler never ran.
void BM_SendToHandler(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  Pipe ready, done, quit;
  if (!ready.ok() || !done.ok() || !quit.ok()) return state.SkipWithError("pipe failed");
  const pid_t child = StartPeer([&] {
    static std::atomic<uint64_t> handled{0};
    static Pipe* done_pipe = &done;
    auto& ctx = ipc::GetIpcContext();
    ctx.msg_handler->Register({ipc::kMsgInstallCtrl, [](ipc::PacketPtr) {
                                 ++handled;
                                 return true;
                               }});
    ctx.msg_handler->Register({ipc::kMsgAppEvent, [](ipc::PacketPtr p) {
                                 const uint64_t expected = p->data.value("count", uint64_t{0});
                                 for (int i = 0; i < 30000 && handled.load() < expected; ++i) ::usleep(1000);
                                 done_pipe->PutCount(handled.load());
                                 return true;
                               }});
    ipc::Init(ipc::kInstaller);
    ready.Put('1');
    // Leaves cleanly when told: a receiver killed in place would cost the next run's first
    // sends the wait for a dead receiver. A parent that is gone tells nothing: the closed
    // pipe ends the wait too.
    quit.CloseWriter();
    quit.Get(-1);
    ipc::Uninit();
    return 0;
  });
  if (child < 0) return state.SkipWithError("fork failed");
  ready.CloseWriter();
  done.CloseWriter();
  if (ready.Get() != '1') {
    EndPeer(child);
    return state.SkipWithError("the receiving process did not start");
  }
  const bool global = platform::IsElevated();
  // Tells the receiving process how many packets went out; what its handler ran by then, or
  // nothing when it cannot be reached or never answers (it answers within 30 s of the count).
  auto handled_of = [&](uint64_t count) -> std::optional<uint64_t> {
    auto ask = std::make_shared<ipc::IpcPacket>(ipc::kVizaraVev, ipc::kInstaller, ipc::kMsgAppEvent,
                                                nlohmann::json{{"count", count}}, false);
    bool asked = false;
    for (int i = 0; i < 100 && !(asked = ipc::Send(ask, global)); ++i) ::usleep(10000);
    return asked ? done.GetCount(60000) : std::nullopt;
  };
  // One round trip before any burst: a receiving side that cannot be reached fails the run at
  // once, not after a burst of sends that each find no channel.
  if (!handled_of(0)) {
    quit.Put('q');
    EndPeer(child);
    return state.SkipWithError("the receiving process cannot be reached");
  }
  uint64_t sent = 0, refused = 0, lost = 0;
  const nlohmann::json data = {{"payload", std::string(20, 'p')}};  // 32 bytes of JSON
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < burst; ++i) {
      auto packet = std::make_shared<ipc::IpcPacket>(ipc::kVizaraVev, ipc::kInstaller, ipc::kMsgInstallCtrl, data, false);
      if (ipc::Send(packet, global)) {
        ++sent;
      } else {
        ++refused;
      }
    }
    const std::optional<uint64_t> got = handled_of(sent);
    if (!got) {
      state.SkipWithError("the receiving process did not answer after the burst");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    // What was lost stays lost: count it once and go on from what arrived.
    if (*got < sent) {
      lost += sent - *got;
      sent = *got;
    }
  }
  quit.Put('q');
  if (!EndPeer(child) && !state.error_occurred()) state.SkipWithError("the receiving process did not end well");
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
      // Summary rows of repetitions (mean, median, stddev, cv) are figures over the runs
      // already judged; a cv of zero losses is 0/0.
      if (run.run_type == Run::RT_Aggregate) continue;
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

constexpr char kUsage[] =
    "usage: ipc-channel-bench [--benchmark_filter=REGEX] [--benchmark_min_time=S] [--benchmark_*=...]\n"
    "Channel throughput: one sender and one receiver, in one process and across two, for messages of\n"
    "one slot, a chunk or fragments, and a burst of sends to a handler in another process.\n"
    "  --benchmark_filter=REGEX  the runs to make (default all); --benchmark_list_tests lists them\n"
    "  --benchmark_min_time=S    seconds each run lasts at least\n"
    "  --help, -h                this text\n"
    "Google Benchmark's other --benchmark_* flags apply. Exit code 0; 1 when a run failed, a packet\n"
    "was lost or no benchmark matched; 64 for a usage error.\n";

int main(int argc, char** argv) {
  if (const auto done = bench::ReadBenchmarkLine(&argc, argv, kUsage)) return *done;
  const std::string tag = "bench-" + std::to_string(::getpid());
  platform::kobj::SetNamespaceTagForTesting(tag);
  StopOnSignal(tag);
  CheckingReporter reporter;
  const size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  platform::kobj::RemoveNamespaceForTesting();
  for (const std::string& f : reporter.failures) std::fprintf(stderr, "ipc-channel-bench: %s\n", f.c_str());
  if (ran == 0) std::fprintf(stderr, "ipc-channel-bench: no benchmark matched the filter\n");
  return reporter.failures.empty() && ran > 0 ? 0 : 1;
}
