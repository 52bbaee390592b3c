/*
 * Reads and writes GlobalConfig's error fields under its mutex. A freeze flag stops later writes
 * once an exit during install is recorded.
 */
#include "config/install_error.h"

#include "config/global_config.h"

std::mutex& ErrorFieldsMutex() { return GlobalConfig::ErrorFieldsMutex(); }

ErrorFields ReadErrorFields() {
  std::lock_guard lock(ErrorFieldsMutex());
  return static_cast<const ErrorFields&>(*GlobalConfig::GetInstance());
}

int32_t GetErrorCode() {
  std::lock_guard lock(ErrorFieldsMutex());
  return GlobalConfig::GetInstance()->error_code;
}

namespace {
bool g_frozen = false;  // guarded by ErrorFieldsMutex
}

bool ErrorFieldsFrozen() { return g_frozen; }

void UnfreezeErrorFieldsForTesting() {
  std::lock_guard lock(ErrorFieldsMutex());
  g_frozen = false;
}

void SetErrorCode(int32_t code) {
  std::lock_guard lock(ErrorFieldsMutex());
  if (g_frozen) return;
  GlobalConfig::GetInstance()->error_code = code;
}

bool RecordExitDuringInstall() {
  std::lock_guard lock(ErrorFieldsMutex());
  auto* g = GlobalConfig::GetInstance();
  if (g_frozen) return false;
  // Only a success (0) or a cancelled run (102) becomes 103; a failure such as 3 keeps its code,
  // and nothing freezes.
  if (g->error_code != kInstallSuccess && g->error_code != kInstallCancelled) return false;
  g->error_code = kExitedDuringInstall;
  g_frozen = true;
  return true;
}
