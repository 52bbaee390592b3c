// Test helper: prints GetCurrentExeName() of this process as UTF-8.
#include <cstdio>

#include <cstdlib>

#include "common/win_util.h"
#include "platform/process.h"
#include "platform/text.h"

int main() {
  // PROBE_FULL_PATH: the whole Windows path instead.
  const std::wstring text = std::getenv("PROBE_FULL_PATH") ? platform::ExecutablePath() : GetCurrentExeName();
  std::fputs(platform::WideToUtf8(text).c_str(), stdout);
  return 0;
}
