/*
 * Keeps one log handler behind a mutex; Log calls a copy of it outside the lock, or writes to
 * stderr when none is set.
 */
#include "platform/log.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace platform {
namespace {

std::mutex g_log_mu;
std::function<void(const std::string&)> g_log;

}  // namespace

void SetLogHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(g_log_mu);
  g_log = std::move(handler);
}

void Log(const std::string& line) {
  std::function<void(const std::string&)> log;
  {
    std::lock_guard lock(g_log_mu);
    // The copy keeps this call's handler intact even if SetLogHandler replaces it meanwhile.
    log = g_log;
  }
  if (log) {
    log(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

}  // namespace platform
