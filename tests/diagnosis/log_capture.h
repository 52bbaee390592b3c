// Log lines of one test case, read back from the program's log file.
#pragma once
#include <unistd.h>

#include <string>

#include "common/logger.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/temp_dir.h"

// The program's log opens once per process: every test shares one file, and a case
// reads the lines written between two markers of its own.
class LogCapture {
 public:
  static LogCapture& Get() {
    static LogCapture capture;
    return capture;
  }
  void Begin() { LOG_WRITE("case begin {}", ++n_); }
  // The lines logged since Begin (waits for the writer to reach the end marker).
  std::string End() {
    LOG_WRITE("case end {}", n_);
    const std::string begin = "case begin " + std::to_string(n_) + "\n";
    const std::string end = "case end " + std::to_string(n_) + "\n";
    for (int i = 0; i < 2000; ++i) {
      const std::string text = testing_support::ReadFile(dir_.path() / "diagnosis.log");
      const size_t b = text.find(begin), e = text.find(end);
      if (b != std::string::npos && e != std::string::npos) return text.substr(b + begin.size(), e - b - begin.size());
      ::usleep(5000);
    }
    return "<log writer never reached the end marker>";
  }
 private:
  LogCapture() { Logger::GetInstance().OpenIn(dir_.windows(), "diagnosis", std::ios::app); }
  // On the machine of the test that first asks (each test runs in a process of its own).
  testing_support::MachineFolder dir_{"log_capture"};
  int n_ = 0;
};

