// Windows paths from the registry, the command line or a server, mapped to host paths:
// a C: path must stay under the machine's drive_c, whatever its dots and separators.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/text_encoding.h"
#include "platform/machine.h"
#include "platform/host_path.h"

namespace {
bool Under(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::string p = path.lexically_normal().string();
  const std::string f = folder.lexically_normal().string();
  return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && (f.back() == '/' || p[f.size()] == '/'));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& machine = platform::Machine::Current();
  static const std::filesystem::path drive_c = platform::DriveFolder(machine, L'C');
  const std::wstring tail = Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
  for (const std::wstring& path : {L"C:\\" + tail, L"c:" + tail, L"C:/" + tail, tail}) {
    const auto host = platform::ToHostPath(machine, path);
    const auto write = platform::ToHostPathForWrite(machine, path);
    const bool c_path = path.size() >= 2 && (path[0] == L'C' || path[0] == L'c') && path[1] == L':';
    if (c_path) {
      if (!host.empty() && !Under(host, drive_c)) std::abort();
      if (!write.empty() && !Under(write, drive_c)) std::abort();
    }
    if (!write.empty() && write != host) std::abort();
    if (!host.empty()) (void)platform::ToWindowsPath(machine, host);
  }
  return 0;
}
