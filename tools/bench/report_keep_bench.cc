// report-keep-bench: what keeping events for a later run costs the run that quits with them
// (MarletClient::Keep: the events' parameters built, then stored as waiting rows in the SDK's
// request store), per event, for batches of the size a quit leaves behind. Google Benchmark;
// the counter "per_event" is the time of one iteration divided by its events.
//
// The client carries the installer's own getters, whose one asking it prints first.
// It runs in a machine root of its own (a fresh temporary folder, removed at the end) and
// sends nothing: the rows each iteration stores are deleted, untimed, before the next one, so
// the transport never finds a row to load.
//
// Stopped by SIGINT, SIGTERM or SIGHUP, it ends the iteration under way, shuts its client down,
// removes its machine root and dies of the signal.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/product_paths.h"
#include "env/report_params.h"
#include "marlet_sdk/src/report/client/marlet_client.h"
#include "marlet_sdk/src/report/storage/request_storage.h"
#include "marlet_sdk/src/report/transport/transport_mgr.h"
#include "platform/host_path.h"
#include "platform/machine.h"
#include "platform/named_objects.h"
#include "platform/text.h"
#include "tools/bench/benchmark_line.h"
#include "tools/bench/stop_signal.h"

namespace {

constexpr char kAppKey[] = "VLM25K7QX3RPT9WE";
constexpr wchar_t kDbDir[] = L"C:\\bench\\db";

// An installer window event as the Reporter hands it over: its own parameters and the
// common ones the front-end fills in.
Marlet::ParamMap EventParams(int i) {
  return {{"appid", ""},          {"apptype", "0"},           {"brand_code", "0"},
          {"build_id", "0"},      {"card_id", "install_start_card"},
          {"channel_id", "2000"}, {"element_id", "authorize_option"},
          {"engine_type", "0"},   {"error_code", "0"},        {"exp_id", ""},
          {"from_source", ""},    {"installer_version", "1.0.0.0"},
          {"new_install", "1"},   {"page_id", "popup_install"},
          {"sdk_product", ""},    {"click_index", std::to_string(i)}};
}

std::string DbHostPath() {
  return platform::ToHostPath(platform::Machine::Current(),
                              std::wstring(kDbDir) + L"\\" + platform::Utf8ToWide(RequestStorage::FileName(kAppKey)))
      .string();
}

bool g_failed = false;

// A stop signal is only noted: the machine root is removed and the client shut down on the
// main path, which looks at it between iterations.
using bench::DieOfStop;
using bench::g_stop;

// Runs `sql` on a connection of its own; the first column of the last row, or -1.
int64_t Sql(const char* sql) {
  int64_t out = -1;
  sqlite3* db = nullptr;
  if (sqlite3_open(DbHostPath().c_str(), &db) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(
        db, sql,
        [](void* result, int columns, char** values, char**) {
          if (columns > 0 && values[0]) *static_cast<int64_t*>(result) = std::stoll(values[0]);
          return 0;
        },
        &out, nullptr);
  }
  sqlite3_close(db);
  return out;
}

void BM_Keep(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  size_t stored = 0;
  if (g_stop) return state.SkipWithError("stopped by a signal");
  for (auto _ : state) {
    if (g_stop) {
      state.SkipWithError("stopped by a signal");
      break;
    }
    state.PauseTiming();
    std::vector<Marlet::KeptEvent> events;
    events.reserve(n);
    for (int i = 0; i < n; ++i) events.push_back({"pexo_clck", EventParams(i), 1800000000000 + i});
    state.ResumeTiming();
    stored += MarletClient::Keep(std::move(events));
    state.PauseTiming();
    // Stored means there: the rows are read back through a connection of their own.
    if (Sql("SELECT count(*) FROM marlet_events WHERE running = 0") != n) {
      g_failed = true;
      state.SkipWithError("the kept rows are not in the store");
      break;
    }
    Sql("DELETE FROM marlet_events");
    state.ResumeTiming();
  }
  const size_t wanted = static_cast<size_t>(n) * state.iterations();
  if (stored != wanted && !g_failed && !g_stop) {
    g_failed = true;
    state.SkipWithError(("Keep says " + std::to_string(stored) + " stored of " + std::to_string(wanted)).c_str());
  }
  state.counters["per_event"] =
      benchmark::Counter(static_cast<double>(wanted), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// The store writes on the transport worker: wall time, not the calling thread's.
BENCHMARK(BM_Keep)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

constexpr char kUsage[] =
    "usage: report-keep-bench [--benchmark_filter=REGEX] [--benchmark_min_time=S] [--benchmark_*=...]\n"
    "What keeping a quit's unsent events for a later run costs, per event, for batches of 1000 and\n"
    "5000 events, in a machine root of its own under TMPDIR (removed at the end).\n"
    "  --benchmark_filter=REGEX  the runs to make (default all); --benchmark_list_tests lists them\n"
    "  --benchmark_min_time=S    seconds each run lasts at least\n"
    "  --help, -h                this text\n"
    "Google Benchmark's other --benchmark_* flags apply. Exit code 0; 1 when the store or a run\n"
    "failed or no benchmark matched; 64 for a usage error.\n";

int main(int argc, char** argv) {
  // The command line first: the help and a usage error make no machine.
  if (const auto done = bench::ReadBenchmarkLine(&argc, argv, kUsage)) return *done;
  // Before the machine root is made: from then on a stop removes it.
  bench::StopOnSignal();
  const char* tmp = ::getenv("TMPDIR");
  std::string root_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/report-keep-bench-XXXXXX";
  const char* root = ::mkdtemp(root_template.data());
  if (!root) {
    std::perror("mkdtemp");
    return 1;
  }
  ::setenv("VELMORO_MACHINE_ROOT", root, 1);
  // A machine that cannot be made (a full disk) ends the bench in one line, not an abort.
  if (const std::string problem = platform::Machine::CheckCurrent(); !problem.empty()) {
    std::fprintf(stderr, "report-keep-bench: %s\n", problem.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    if (g_stop) DieOfStop("report-keep-bench");
    return 1;
  }
  // Nothing is to be sent; an unreachable collector makes sure of it.
  ::setenv("VELMORO_REPORT_HOST", "127.0.0.1:1", 1);
  int code = 0;
  {
    MarletConfig config;
    config.app_key = kAppKey;
    config.db_dir = platform::WideToUtf8(kDbDir);
    MarletClient::InitSDK(config);
    MarletClient::set_common_params({{"session_id", "bench"}, {"os_version", "10.0.19045"}, {"cpu", "bench cpu"}});
    // The installer's own getters: each reads the registry or the machine, which a keep that
    // asked them once an event paid per event.
    ProductPaths::GetInstance().Init(L"Velmoro");
    param::VolatileParams getters;
    param::InitVolatileParams(getters);
    MarletClient::set_common_param_getters(getters);
    const auto asked = std::chrono::steady_clock::now();
    for (const auto& [name, get] : getters) (void)get();
    std::printf("installer getters: %zu, %.3f ms to ask them all once\n", getters.size(),
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    if (!TransportMgr::GetInstance().has_storage()) {
      std::fprintf(stderr, "report-keep-bench: the request store could not be opened\n");
      code = 1;
    } else if (g_stop) {
      // Stopped while the client started: nothing to run.
    } else if (benchmark::RunSpecifiedBenchmarks() == 0) {
      std::fprintf(stderr, "report-keep-bench: no benchmark matches the filter\n");
      code = 1;
    } else if (g_failed) {
      code = 1;
    }
    TransportMgr::GetInstance().Stop();
    // The getters' one-off probes run on threads the machine owns: joined as at the
    // installer's shutdown.
    platform::Machine::Current().workers()->JoinAll();
  }
  benchmark::Shutdown();
  // The client's named objects (its presence, the device slot) are the machine's: they go with it.
  platform::kobj::RemoveNamespaceForTesting();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  if (g_stop) DieOfStop("report-keep-bench");
  return code;
}
