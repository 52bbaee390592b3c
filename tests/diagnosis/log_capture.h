// Log lines of one test case, read back from the program's log file.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "common/logger.h"
#include "tests/support/isolated_machine.h"
#include "tests/support/temp_dir.h"

// The program's log opens once per process: every test shares one file, and a case
// reads the lines written between two markers of its own. The file is opened on the
// machine of the test that first asks, which goes with that test; a second name for it
// in a folder of the capture's own keeps it readable for the later cases of the binary.
class LogCapture {
 public:
  static LogCapture& Get() {
    static LogCapture capture;
    return capture;
  }
  void Begin() { LOG_WRITE("case begin {}", ++n_); }
  // The lines logged since Begin (waits for the writer to reach the end marker).
  std::string End() {
    if (!why_.empty()) return why_;
    LOG_WRITE("case end {}", n_);
    const std::string begin = "case begin " + std::to_string(n_) + "\n";
    const std::string end = "case end " + std::to_string(n_) + "\n";
    for (int i = 0; i < 2000; ++i) {
      const std::string text = testing_support::ReadFile(kept_.path() / "diagnosis.log");
      const size_t b = text.find(begin), e = text.find(end);
      if (b != std::string::npos && e != std::string::npos) return text.substr(b + begin.size(), e - b - begin.size());
      ::usleep(5000);
    }
    return "<log writer never reached the end marker>";
  }
 private:
  LogCapture() {
    testing_support::MachineFolder dir("log_capture");
    Logger::GetInstance().OpenIn(dir.windows(), "diagnosis", std::ios::app);
    std::error_code ec;
    std::filesystem::create_hard_link(dir.path() / "diagnosis.log", kept_.path() / "diagnosis.log", ec);
    // The log was opened elsewhere before the first capture: nothing of it can be read here.
    if (ec)
      why_ = "<the log was not opened by the capture (" + ec.message() + "): open it through LogCapture only>";
  }
  testing_support::TempDir kept_;
  std::string why_;
  int n_ = 0;
};
