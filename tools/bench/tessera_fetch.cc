// tessera-fetch URL TARGET [--threads N] [--slice-size BYTES] [--cache BYTES] [--flush-ms MS]
//               [--stall-seconds S] [--hash-md5 HEX] [--report-memory] [--verbose]
// Downloads one file with the engine and prints "result=<name>". Exit code: the result code;
// 106, as the installer's, with one line on standard error when the machine root cannot hold
// the machine; 64 for a usage error.
// TARGET is a host path under a drive folder of the machine (VELMORO_MACHINE_ROOT, e.g.
// <root>/drive_c/out/f.bin), handed to the engine by its Windows name: the engine writes
// only through the file facility, which never writes the host's own tree (Z:).
//
// --stall-seconds S  a request that receives nothing for S seconds fails: the file-information
//                    request (tried twice) and each slice (tried again up to the failure
//                    limit), so a silent server ends the run instead of hanging it; default 30.
//                    0 leaves the engine's own bounds: slices wait forever (for callers that
//                    watch the speed themselves), the file-information request 60 s.
// --hash-md5 HEX     check the finished file against this MD5.
// --report-memory    also print "rss_before_kib=N" (just before the download starts) and
//                    "peak_rss_kib=N" (the process's high-water mark at the end).
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "config/install_error.h"
#include "platform/machine.h"
#include "tessera/entry_handler.h"
#include "tessera/tessera.h"
#include "platform/host_path.h"

namespace {
// A "Vm...:" line of /proc/self/status in KiB; -1 when missing.
long long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size(), key) == 0) return std::atoll(line.c_str() + key.size());
  return -1;
}

constexpr char kUsage[] =
    "usage: %s URL TARGET [--threads N] [--slice-size BYTES] [--cache BYTES] [--flush-ms MS] "
    "[--stall-seconds S] [--hash-md5 HEX] [--report-memory] [--verbose]\n";

// A whole decimal number from min to max, all of `text`; nothing for anything else (atoll
// would read "abc" as 0, and a stall time of 0 waits for ever).
std::optional<long long> WholeNumber(const char* text, long long min, long long max) {
  if (!text || !*text) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return std::nullopt;
  return v;
}

// Whether TARGET lies in a drive folder of the machine root (<root>/drive_<letter>/...), told
// from the paths alone, before the root is looked at: a TARGET elsewhere is a usage error
// and must not make a machine first. A new root gets drive C: only.
bool InADriveFolder(const char* target) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path root = fs::absolute(platform::DefaultMachineRoot(), ec).lexically_normal();
  if (ec) return false;
  if (root.has_relative_path() && root.filename().empty()) root = root.parent_path();
  const fs::path path = fs::absolute(target, ec).lexically_normal();
  if (ec) return false;
  const fs::path rel = path.lexically_relative(root);
  if (rel.empty()) return false;
  const std::string drive = rel.begin()->string();
  if (drive.size() != 7 || drive.compare(0, 6, "drive_") != 0 || drive[6] < 'a' || drive[6] > 'y') return false;
  return drive[6] == 'c' || fs::exists(root / "machine.json", ec);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::printf(kUsage, argv[0]);
      return 0;
    }
  }
  // URL and TARGET come first: an option in their place is a usage error, refused before the
  // machine root is looked at (a file named so is still ./-x).
  if (argc < 3 || argv[1][0] == '-' || argv[2][0] == '-') {
    if (argc >= 3) std::fprintf(stderr, "tessera-fetch: URL and TARGET come before the options\n");
    std::fprintf(stderr, kUsage, argv[0]);
    return 64;
  }
  tessera::Tessera engine;
  tessera::Options& options = engine.options();
  long long stall_seconds = 30;
  bool report_memory = false;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    // The option's number, from min to max; anything else ends the run as a usage error.
    auto value = [&](long long min, long long max) -> long long {
      const char* text = i + 1 < argc ? argv[++i] : nullptr;
      const std::optional<long long> v = WholeNumber(text, min, max);
      if (!v) {
        std::fprintf(stderr, "tessera-fetch: %s wants a whole number from %lld to %lld%s%s%s\n", arg.c_str(), min,
                     max, text ? ", not \"" : "", text ? text : "", text ? "\"" : "");
        std::fprintf(stderr, kUsage, argv[0]);
        std::exit(64);
      }
      return *v;
    };
    if (arg == "--threads") {
      engine.set_thread_num(static_cast<int32_t>(value(1, INT32_MAX)));
    } else if (arg == "--slice-size") {
      options.slice_policy = tessera::FIXED_SIZE;
      options.slice_policy_value = value(1, INT64_MAX);
    } else if (arg == "--cache") {
      options.disk_cache_size = static_cast<int32_t>(value(0, INT32_MAX));
    } else if (arg == "--flush-ms") {
      tessera::set_index_flush_interval(std::chrono::milliseconds(value(0, 86400000)));
    } else if (arg == "--stall-seconds") {
      stall_seconds = value(0, 86400);
    } else if (arg == "--hash-md5") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tessera-fetch: --hash-md5 needs a value\n");
        std::fprintf(stderr, kUsage, argv[0]);
        return 64;
      }
      options.hash_type = tessera::MD5;
      options.hash_value = argv[++i];
    } else if (arg == "--report-memory") {
      report_memory = true;
    } else if (arg == "--verbose") {
      options.verbose_functor = [](const std::string& m) { std::fputs(m.c_str(), stderr); };
    } else {
      std::fprintf(stderr, "tessera-fetch: unknown option %s\n", arg.c_str());
      std::fprintf(stderr, kUsage, argv[0]);
      return 64;
    }
  }
  if (!InADriveFolder(argv[2])) {
    std::fprintf(stderr, "tessera-fetch: TARGET must lie under a drive folder of the machine "
                         "($VELMORO_MACHINE_ROOT/drive_c/...)\n");
    std::fprintf(stderr, kUsage, argv[0]);
    return 64;
  }
  if (stall_seconds > 0) {
    // Below one byte a second for that long counts as silence; the engine applies the same
    // bound to its file-information request.
    options.min_speed = 1;
    options.min_speed_duration = static_cast<int32_t>(stall_seconds);
  }
  // The installer's own check of its machine root: one that cannot hold a machine (a file in
  // its place, no write access, a damaged registry, a machine without its description) ends
  // the run with one line and the installer's code for it, before the engine starts.
  if (const std::string problem = platform::Machine::CheckCurrent(); !problem.empty()) {
    std::fprintf(stderr, "tessera-fetch: %s\n", problem.c_str());
    return kMachineRootUnusable;
  }
  if (report_memory) std::printf("rss_before_kib=%lld\n", status_kib("VmRSS:"));
  const std::wstring target = platform::ToWindowsPath(platform::Machine::Current(), argv[2]);
  if (target.rfind(L"Z:", 0) == 0) {
    // A drive folder the machine does not have.
    std::fprintf(stderr, "tessera-fetch: TARGET must lie under a drive folder of the machine "
                         "($VELMORO_MACHINE_ROOT/drive_c/...)\n");
    std::fprintf(stderr, kUsage, argv[0]);
    return 64;
  }
  tessera::Result r = engine.start(argv[1], target).get();
  if (report_memory) std::printf("peak_rss_kib=%lld\n", status_kib("VmHWM:"));
  std::printf("result=%s\n", tessera::result_name(r));
  std::fflush(stdout);
  return static_cast<int>(r);
}
