// The host side of the machine: where its Windows paths live on this host. Only platform/,
// tests and tools use it; the product reaches files through platform/files.h, which maps
// at the moment of I/O.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine.h"

namespace platform {

// The machine root folder.
std::filesystem::path HostRoot(const Machine& machine);
// VELMORO_MACHINE_ROOT, else a per-user default folder.
std::filesystem::path DefaultMachineRoot();

// What a machine root without its machine.json holds.
enum class RootWithoutDescription {
  kNothing,         // nothing of a machine: a run seeds one there
  kUnfinishedSeed,  // a seed that was cut short: the next run seeds it again
  kMachine,         // a machine that lost its description: refused and kept as it is
};
// `found` gets the machine's entries (a few of its names) for kMachine.
RootWithoutDescription ReadRootWithoutDescription(const std::filesystem::path& root,
                                                  std::vector<std::string>* found = nullptr);

// Windows path -> host path, at the moment of I/O. "C:\x\y" maps under
// <root>/drive_c; Z: is the host's own root (as Wine does), so every host file has a
// Windows name. Lexically resolves "." and ".."; never climbs above a drive's root.
// Components are matched case-insensitively against what exists. Returns an empty
// path for something that is not an absolute drive path, and for any path holding a
// NUL (the kernel would cut the host path there, naming another file).
std::filesystem::path ToHostPath(const Machine& machine, std::wstring_view windows_path);
// The host path to create, write, rename or delete: as ToHostPath, but empty for Z:.
// A path from the registry or the command line must not reach the host's own files
// through Z: (the installer may run as root); Z: stays readable, for the running
// executable's own path.
std::filesystem::path ToHostPathForWrite(const Machine& machine, std::wstring_view windows_path);
// Host path -> Windows path: under a drive folder gives that drive, else Z:.
std::wstring ToWindowsPath(const Machine& machine, const std::filesystem::path& host_path);
// The host folder of a drive letter ("/" for Z:).
std::filesystem::path DriveFolder(const Machine& machine, wchar_t letter);

// The running executable on the host (platform/process.h gives its Windows path).
std::filesystem::path ExecutableHostPath();
// A host path that opens the running executable's own image, even after its file was
// replaced or removed (ExecutableHostPath would then name another file, or none).
std::filesystem::path RunningImageHostPath();

}  // namespace platform
