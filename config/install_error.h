// Outcome codes of a run, the error fields GlobalConfig holds, and the lock over them.
#pragma once
#include <atomic>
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

// An int32 that one thread may read while another writes it. Copies take its value, so the
// fields stay copyable.
class SharedInt32 : public std::atomic<int32_t> {
 public:
  using std::atomic<int32_t>::operator=;
  SharedInt32(int32_t value = 0) : std::atomic<int32_t>(value) {}  // NOLINT: reads as an int
  SharedInt32(const SharedInt32& other) : std::atomic<int32_t>(other.load()) {}
  SharedInt32& operator=(const SharedInt32& other) {
    store(other.load());
    return *this;
  }
};

// GlobalConfig is one: the live fields, written under ErrorFieldsMutex. ReadErrorFields
// gives a consistent copy. error_code alone may be read without the lock.
struct ErrorFields {
  SharedInt32 error_code = 0;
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
