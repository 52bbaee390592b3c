// The command line of a bench built on Google Benchmark: the library knows --help only as its
// own (and prints its flags, not the bench's usage) and -h not at all, and it leaves an
// argument it does not know for the bench to refuse.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <optional>

namespace bench {

// Reads argv before anything is made: the usage on stdout and 0 for --help or -h, the usage on
// stderr and 64 for an argument neither the library nor the bench knows; nothing to go on with
// the run (the library's flags taken out of argc and argv).
inline std::optional<int> ReadBenchmarkLine(int* argc, char** argv, const char* usage) {
  for (int i = 1; i < *argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(usage, stdout);
      return 0;
    }
  }
  benchmark::Initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) {
    std::fputs(usage, stderr);
    return 64;
  }
  return std::nullopt;
}

}  // namespace bench
