// A private X server for window tests: Xvfb on a display number it picks itself
// (-displayfd), ended with the object. Header-only, so only the binaries that use it
// carry it.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testing_support {

class Xvfb {
 public:
  // Starts the server; display() is empty and why() says why when it could not start.
  Xvfb() {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) {
      why_ = "Xvfb is not installed (scripts/setup installs xvfb)";
      return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      why_ = "pipe failed";
      return;
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // A server kept for the whole test process (never destroyed) still ends with it.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(0);
      ::dup2(fds[1], 3);  // -displayfd writes the chosen display number here
      const int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
              "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      why_ = "fork failed";
      return;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // A server that cannot start ends at once; one that starts writes its number in well
    // under this bound.
    while (::poll(&p, 1, 20000) > 0) {
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
      why_ = "Xvfb did not start (no display number within 20 s)";
      Stop();
      return;
    }
    display_ = ":" + number;
  }
  ~Xvfb() { Stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }
  const std::string& why() const { return why_; }
  // Ends the server at once, as a crash or a lost connection would: its clients lose
  // the display mid-run.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  std::string display_;
  std::string why_;
};

}  // namespace testing_support
