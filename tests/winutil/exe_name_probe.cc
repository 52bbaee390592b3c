// Test helper: prints GetCurrentExeName() of this process as UTF-8.
#include <cstdio>

#include "common/win_util.h"
#include "platform/text.h"

int main() {
  std::fputs(platform::WideToUtf8(GetCurrentExeName()).c_str(), stdout);
  return 0;
}
