// Opens the logger in the (Windows) folder it is given, installs the crash handler and then
// fails in the way its second argument names.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "env/exception_handler.h"
#include "platform/text.h"

namespace {

// A thread with this flag set stops in its next allocation, for ever: inside the logger,
// that is with the logger's lock held.
thread_local bool t_stop_in_allocation = false;
std::atomic<bool> g_stopped_in_allocation{false};

void* Allocate(size_t n) {
  if (t_stop_in_allocation) {
    g_stopped_in_allocation.store(true);
    for (;;) pause();
  }
  if (void* p = malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

int Recurse(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  int (*volatile next)(int) = Recurse;
  return next(depth + 1) + frame[0];
}

void HoldLoggerLock() {
  std::thread([] {
    t_stop_in_allocation = true;
    Logger::GetInstance().WriteRaw(std::string(200, 'x'));
  }).detach();
  while (!g_stopped_in_allocation.load()) usleep(1000);
}

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  Logger::GetInstance().OpenIn(platform::Utf8ToWide(argv[1]), "crash", std::ios::app);
  InstallExceptionHandler();
  std::string mode = argv[2];
  if (mode.rfind("locked-", 0) == 0) {
    HoldLoggerLock();
    mode = mode.substr(7);
  }
  // Reached the failure: the test may act now.
  printf("ready\n");
  fflush(stdout);
  if (mode == "null") {
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (mode == "divide") {
    // Both operands volatile: 1 / x is folded into a compare even without optimisation.
    volatile int seven = 7, zero = 0;
    volatile int r = seven / zero;
    (void)r;
  } else if (mode == "abort") {
    abort();
  } else if (mode == "overflow") {
    Recurse(0);
  } else if (mode == "wait") {
    for (;;) pause();
  } else if (mode == "json") {
    try {
      const auto parsed = nlohmann::json::parse("{\"a\":");
      (void)parsed;
    } catch (const nlohmann::json::exception& e) {
      LOG_WRITE("caught: {}", e.id);
    }
    LOG_WRITE("went on");
    Logger::GetInstance().Close();
    return 0;
  }
  return 3;
}
