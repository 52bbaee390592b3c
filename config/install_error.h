// Outcome codes of a run and the lock over GlobalConfig's error fields.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

// The code becomes the process exit code; the front-ends choose their failure text by it.
enum InstallErrorCode : int32_t {
  kInstallSuccess = 0,
  kClientUpdateRequestFailed = 1,
  kComponentDownloadFailed = 2,
  kSetupFailed = 3,
  kRegistryWriteFailed = 4,
  kUnzipFailed = 5,
  kClientUpdateUnusable = 6,
  kMd5Mismatch = 7,
  kReleaseUnzipToolFailed = 8,
  kFileNotLanded = 9,
  kAnotherInstallerRunning = 101,
  kInstallCancelled = 102,
  kExitedDuringInstall = 103,
  kRequestBodyFailed = 104,
  kRepairFailed = 105,  // the store UI library could not be restored
  kMachineRootUnusable = 106,  // the machine root cannot hold the machine; nothing ran
};

// GlobalConfig::ErrorFieldsMutex.
std::mutex& ErrorFieldsMutex();

struct ErrorFields {
  int32_t error_code = 0;
  int32_t detail_code_0 = 0;
  int32_t detail_code_1 = 0;
  int32_t detail_code_2 = 0;
  int32_t detail_code_3 = 0;
  std::string error_message;
  std::string error_message_1;
  std::string error_message_2;
  std::string current_component;
};

// A consistent copy of the error fields.
ErrorFields ReadErrorFields();
int32_t GetErrorCode();
// Sets the code alone; details keep their values.
void SetErrorCode(int32_t code);
// The front-end's exit when the run did not reach a final state in time: records 103
// unless the run already failed for a reason of its own; true when it recorded it. Once
// 103 is recorded the fields are frozen: the run goes on detached, and what it writes
// later must change neither the exit code nor what the reports read.
bool RecordExitDuringInstall();
// True once 103 froze the fields. Writers hold ErrorFieldsMutex and write nothing then.
bool ErrorFieldsFrozen();
void UnfreezeErrorFieldsForTesting();
