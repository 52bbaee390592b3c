// Where a test leaves pictures for people to look at: in the folder VELMORO_TEST_ARTIFACTS
// names, else under TMPDIR, in a folder named after the test binary. Never the build tree
// the binary was compiled in: a copy run elsewhere may not see it, or must not write there.
#pragma once
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace testing_support {

inline std::filesystem::path Artifacts() {
  const char* named = std::getenv("VELMORO_TEST_ARTIFACTS");
  std::error_code ec;
  std::filesystem::path dir = named && *named ? std::filesystem::path(named)
                                              : std::filesystem::temp_directory_path(ec) / "velmoro-test-artifacts";
  if (ec) dir = std::filesystem::path("/tmp") / "velmoro-test-artifacts";
  dir /= program_invocation_short_name;
  std::filesystem::create_directories(dir);
  static std::once_flag told;
  std::call_once(told, [&] { std::printf("[artifacts] %s\n", dir.c_str()); });
  return dir;
}

}  // namespace testing_support
