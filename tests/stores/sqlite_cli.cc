/*
 * Runs the sqlite3 command-line tool against a store file in one of two ways: once per SQL script
 * with its output captured, or as a child kept alive to hold a write transaction. Sqlite writes
 * the SQL to a temporary script and feeds it in by shell redirection. LockHolder talks to an
 * interactive sqlite3 over two pipes and waits for it to print a marker after BEGIN IMMEDIATE. The
 * lock stays held until Release, which the destructor also calls.
 */
#include "tests/stores/sqlite_cli.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace stores_test {

// Standard error is merged into the result (2>&1), so an SQL error comes back as text rather than
// failing the call. The result is empty if popen fails. The script's temporary folder goes away on
// return.
std::string Sqlite(const std::filesystem::path& file, const std::string& sql) {
  testing_support::TempDir dir;
  const auto script = dir.path() / "script.sql";
  std::ofstream(script) << sql << "\n";
  const std::string cmd = "sqlite3 -batch '" + file.string() + "' < '" + script.string() + "' 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  return out;
}

LockHolder::LockHolder(const std::filesystem::path& file) {
  // A release may come after the holder has already quit (a forked copy released it).
  signal(SIGPIPE, SIG_IGN);
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0) return;
  if (pipe(from_child) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[1]);
    close(from_child[0]);
    execlp("sqlite3", "sqlite3", "-batch", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  in_ = to_child[1];
  // The marker is printed only after BEGIN IMMEDIATE has finished, so reading it means the write
  // lock is held. If the database is busy, sqlite3 prints an error instead, and locked_ stays
  // false.
  const std::string begin = "BEGIN IMMEDIATE;\n.print locked\n";
  if (write(in_, begin.data(), begin.size()) == static_cast<ssize_t>(begin.size())) {
    pollfd p{from_child[0], POLLIN, 0};
    char text[16] = {};
    // Waits at most 20 s for the marker. Only a reply starting with "locked" counts.
    if (poll(&p, 1, 20000) == 1 && read(from_child[0], text, sizeof text - 1) > 0)
      locked_ = std::string(text).rfind("locked", 0) == 0;
  }
  close(from_child[0]);
}

void LockHolder::Release() {
  // Does nothing when fork never ran or Release already ran, so the destructor can call it again
  // after an explicit Release.
  if (pid_ <= 0) return;
  const std::string end = "COMMIT;\n.quit\n";
  (void)!write(in_, end.data(), end.size());
  close(in_);
  in_ = -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

LockHolder::~LockHolder() { Release(); }

}  // namespace stores_test
