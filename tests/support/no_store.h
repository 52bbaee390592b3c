// Tests that read whether the store runs look host-wide by process name. Their binaries hold
// the product_processes lock, but a store an earlier binary launched (a listening peer lives
// up to 30 s) may still be ending when the lock passes on: wait it out first.
#pragma once
#include <chrono>
#include <thread>

#include "common/process_util.h"

namespace testing_support {

inline bool WaitUntilNoStoreRuns(std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (FindProcessIdByName(L"VelmoroStore.exe") != 0) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace testing_support
