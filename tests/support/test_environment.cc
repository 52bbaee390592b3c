// Linked into every test binary: settings that hold for all tests and for the processes
// they start.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"

namespace {

// The parent of `pid`, 0 when it cannot be read. Fields follow the last ')' of the
// command name, which may hold blanks and parentheses.
pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  long parent = 0;
  if (!(rest >> state >> parent)) return 0;
  return static_cast<pid_t>(parent);
}

bool DescendsFromUs(pid_t pid) {
  const pid_t self = ::getpid();
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    pid = ParentOf(pid);
    if (pid == self) return true;
  }
  return false;
}

// Programs named like the product's that this process started, directly or through its
// children, and that still run (an exited, unreaped child no longer shows a name).
std::vector<pid_t> RunningProductPrograms() {
  std::vector<pid_t> out;
  for (const wchar_t* name :
       {L"VelmoroStore.exe", L"Velmoro.exe", L"KorrinHeadless.exe", L"TellusAppEx.exe", L"TellusAppHost.exe"}) {
    for (uint32_t pid : platform::FindProcessesByName(name))
      if (DescendsFromUs(static_cast<pid_t>(pid))) out.push_back(static_cast<pid_t>(pid));
  }
  return out;
}

// Process lookup by name is host-wide. A program the code under test started and left to
// itself (a store that records its arguments and exits) can still be ending when the test
// is over; the next test holding the product_processes lock would see it running. Each
// test therefore ends only once what it started under those names has gone.
class ProductProgramsEndWithTheTest : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    using Clock = std::chrono::steady_clock;
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    for (std::vector<pid_t> left; !(left = RunningProductPrograms()).empty();) {
      if (Clock::now() > give_up) {
        for (pid_t pid : left) {
          std::fprintf(stderr, "a program named like the product's was still running after the test: pid %d\n",
                       static_cast<int>(pid));
          ::kill(pid, SIGKILL);
        }
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

const bool kTestEnvironment = [] {
  // Event reports never leave the machine: a closed loopback port unless a test named
  // its own collector (a child started by a test keeps the collector it was given).
  setenv("VELMORO_REPORT_HOST", "127.0.0.1:9", 0);
  // Tests read back what the installer reported.
  setenv("VELMORO_REPORT_RECORD", "1", 0);
  // Windows stay off the tester's desktop; the X tests lift this on their own Xvfb.
  setenv("VELMORO_UI_HEADLESS", "1", 0);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProductProgramsEndWithTheTest);
  return true;
}();

}  // namespace
