// tessera-fetch URL TARGET [--threads N] [--slice-size BYTES] [--cache BYTES] [--flush-ms MS] [--verbose]
// Downloads one file with the engine and prints "result=<name>". Exit code: the result code.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tessera/entry_handler.h"
#include "tessera/tessera.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s URL TARGET [--threads N] [--slice-size BYTES] [--cache BYTES] [--flush-ms MS] [--verbose]\n",
                 argv[0]);
    return 64;
  }
  tessera::Tessera engine;
  tessera::Options& options = engine.options();
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> long long {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(64);
      }
      return std::atoll(argv[++i]);
    };
    if (arg == "--threads") {
      engine.set_thread_num(static_cast<int32_t>(value()));
    } else if (arg == "--slice-size") {
      options.slice_policy = tessera::FIXED_SIZE;
      options.slice_policy_value = value();
    } else if (arg == "--cache") {
      options.disk_cache_size = static_cast<int32_t>(value());
    } else if (arg == "--flush-ms") {
      tessera::set_index_flush_interval(std::chrono::milliseconds(value()));
    } else if (arg == "--verbose") {
      options.verbose_functor = [](const std::string& m) { std::fputs(m.c_str(), stderr); };
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 64;
    }
  }
  tessera::Result r = engine.start(argv[1], argv[2]).get();
  std::printf("result=%s\n", tessera::result_name(r));
  std::fflush(stdout);
  return static_cast<int>(r);
}
