// A second process that holds an SQLite file's write lock, for tests of what a program
// does while another writer keeps it: the sqlite3 tool inside a transaction begun with
// BEGIN IMMEDIATE, until Release (or the object's end, which kills the tool).
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace testing_support {

class StoreLock {
 public:
  explicit StoreLock(const std::filesystem::path& db) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      ::execl("/usr/bin/sqlite3", "sqlite3", "-batch", db.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    // The tool waits for the program's own short writes to end before it holds the lock,
    // and says so once it does (it writes each result at once).
    Send(".timeout 60000\nBEGIN IMMEDIATE;\nSELECT 'held';\n");
  }
  ~StoreLock() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // True once the tool says it holds the lock (within `bound`).
  bool HeldWithin(std::chrono::seconds bound) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    std::string said;
    while (said.find("held\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      if (from_ < 0 || left.count() <= 0) return false;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(from_, buffer, sizeof buffer);
      if (n <= 0) return false;  // the tool ended
      said.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  // Ends the transaction and the tool; true when it ended within `bound`.
  bool Release(std::chrono::seconds bound) {
    Send("ROLLBACK;\n.quit\n");
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (pid_ > 0 && std::chrono::steady_clock::now() < give_up) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pid_ <= 0;
  }

 private:
  void Send(const std::string& text) {
    if (to_ < 0) return;
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(to_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

}  // namespace testing_support
