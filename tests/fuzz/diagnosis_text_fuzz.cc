// Text the diagnosis reads from other processes and the machine: /proc maps lines, folder
// names taken as versions or copied under their own names, hardware ids, meminfo.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "env/diagnosis_collect.h"
#include "env/diagnosis_log.h"
#include "env/system_description.h"
#include "platform/nofollow_fs.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::istringstream maps(bytes);
  (void)PrivateMemoryBytesFromMaps(maps);

  const bool dotted = IsDottedVersion(bytes);
  // A dotted version is plain ASCII digits and dots, so it is a valid file name whenever it
  // fits one (the versions come from folder listings, whose names never pass 255).
  if (dotted && bytes.size() <= 255 && !platform::nofollow::IsValidWindowsFileName(bytes)) std::abort();
  (void)IsLogFileName(bytes);

  const std::wstring wide = platform::Utf8ToWide(bytes);
  const std::wstring device = GpuDeviceIdFromHardwareId(wide);
  if (!device.empty() && (device.size() != 4 || wide.find(L"DEV_" + device) == std::wstring::npos)) std::abort();
  const int vendor = GpuVendorFromHardwareId(wide);
  if (vendor < 0 || vendor > 4) std::abort();
  return 0;
}
