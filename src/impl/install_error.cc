/*
 * Reads and writes the run's error fields held in GlobalConfig, taking the one mutex GlobalConfig
 * hands out for every access, so a reader gets all the fields of one moment together.
 */
#include "src/impl/install_error.h"

#include "src/global_config.h"

std::mutex& ErrorFieldsMutex() { return GlobalConfig::ErrorFieldsMutex(); }

ErrorFields ReadErrorFields() {
  std::lock_guard lock(ErrorFieldsMutex());
  const auto* g = GlobalConfig::GetInstance();
  return ErrorFields{g->error_code,    g->detail_code_0,   g->detail_code_1,   g->detail_code_2,
                     g->detail_code_3, g->error_message,   g->error_message_1, g->error_message_2,
                     g->current_component};
}

int32_t GetErrorCode() {
  std::lock_guard lock(ErrorFieldsMutex());
  return GlobalConfig::GetInstance()->error_code;
}

void SetErrorCode(int32_t code) {
  std::lock_guard lock(ErrorFieldsMutex());
  GlobalConfig::GetInstance()->error_code = code;
}

void RecordExitDuringInstall() {
  std::lock_guard lock(ErrorFieldsMutex());
  auto* g = GlobalConfig::GetInstance();
  // Only a run still marked as success or cancel becomes an exit-during-install; a real failure
  // code already recorded stays.
  if (g->error_code == kInstallSuccess || g->error_code == kInstallCancelled) g->error_code = kExitedDuringInstall;
}
