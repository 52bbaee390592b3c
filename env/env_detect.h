// The environment record as the web requests send it ("env_info").
// Facts about the machine that cannot change while the process runs are gathered once per
// record source, by the first caller, while later callers wait; every call then copies them
// and reads the installation's facts afresh. Never fails: what cannot be read keeps the
// record's default or the probe's fallback. Any thread.
#pragma once
#include <functional>
#include <mutex>
#include <string>

#include "env/env_info.h"

class GraphicInfoDetector;

// Where the record's outside facts come from; an empty member takes the default.
struct EnvInfoSources {
  std::function<std::string()> tamsil_id;      // device-identity id; default: DefaultTamsilId
  std::function<std::string()> device_id;      // default: MarletClient::MarletDeviceId
  GraphicInfoDetector* graphics = nullptr;     // default: GraphicInfoDetector::GetInstance()
  std::function<int()> cpu_vt_support;         // default: GetCpuVtSupport
  std::function<int()> vt_enable_state;        // default: GetVtEnableState
  std::function<int32_t()> vt_driver_state;    // default: VtDriverProbe::GetInstance().GetState()
};

// The device-identity library's id ("" while the library is not linked in).
std::string DefaultTamsilId();

// Fills the facts gathered once: architecture, processor threads, locale, installed memory,
// Windows version, largest free drive, processor vendor and brand, then (after the
// graphics detector's refresh, which may probe OpenGL on this thread) the graphics class
// and renderer, and the report device id.
void CollectMachineFacts(EnvInfo& facts, const EnvInfoSources& sources = {});

// Whole GiB of installed memory: GetPhysicallyInstalledSystemMemory's KiB >> 20 when it
// answers, else the total of GlobalMemoryStatusEx rounded up; 0 when neither answers.
int32_t InstalledMemoryGiB();

// One record source: its machine facts are gathered once, by its first Get.
class EnvInfoBuilder {
 public:
  explicit EnvInfoBuilder(EnvInfoSources sources = {});
  EnvInfoBuilder(const EnvInfoBuilder&) = delete;
  EnvInfoBuilder& operator=(const EnvInfoBuilder&) = delete;

  EnvInfo Get();

 private:
  EnvInfoSources sources_;
  std::once_flag collected_;
  EnvInfo facts_;
};

// The process's record (one EnvInfoBuilder with the default sources).
EnvInfo GetEnvInfo();
// Tests only: forgets the machine facts GetEnvInfo read, as in a new process, so that the
// next call reads them from the machine then current. Call while no other thread asks.
void ResetEnvInfoForTesting();
