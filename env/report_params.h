// The installer's common report parameters: the static map computed once at start-up and
// the volatile getters evaluated for every event (possibly on several threads at once).
// Each source the maps read can be replaced (tests; and start-up hands in what lives in
// higher rooms, such as where the device id is kept). Nothing here throws or fails: an
// unreadable source gives its documented fallback text.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/process_util.h"
#include "env/graphic_info.h"
#include "platform/machine.h"
#include "platform/system_info.h"

namespace param {

struct Sources {
  std::function<std::string()> device_id;                   // default: the report SDK's device id
  std::function<void(const std::string&)> store_device_id;  // default: not stored
  std::function<std::string()> tamsil_id;                   // default: GetTamsilId
  const platform::CpuidSource* cpuid = nullptr;             // default: the host processor
  std::function<GraphicFacts()> graphics;                   // default: the process's detector
  std::function<int32_t()> security_software_type;
  std::function<int32_t()> opengl_demo_result;
  std::function<std::optional<platform::DisplayDescription>()> display;  // default: the machine's
  std::function<std::optional<uint64_t>()> available_memory;             // bytes
  std::function<void(PowerStatus&)> power_status;
};

using StaticParams = std::map<std::string, std::string>;
using VolatileParams = std::map<std::string, std::function<std::string()>>;

void InitStaticParams(StaticParams& params, const Sources& sources = {});
void InitVolatileParams(VolatileParams& getters, const Sources& sources = {});

// The pieces with rules of their own.
// Installed memory in whole GiB: installed KiB >> 20 when known and non-zero, else the
// total bytes / 2^30 rounded up.
std::string PhysicalMemoryGib(std::optional<uint64_t> installed_kib, uint64_t total_bytes);
// 1 AVX + 10 AVX2 + 100 AES-NI + 1000 MOVBE; leaf 7 only when the processor has it.
int32_t ComputeCpuSpecialInstruction(const platform::CpuidSource& cpuid);
std::string DpiScale(const std::optional<platform::DisplayDescription>& display);     // "1.25", "0.00"
std::string ScreenInches(const std::optional<platform::DisplayDescription>& display);  // "15.5", "-1"

}  // namespace param
