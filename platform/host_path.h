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
  kForeign,         // a seed mark or description draft no run makes (a FIFO, a folder, a link):
                    // refused and kept as it is
};
// `detail` gets, for kMachine, a few of the machine's names and what it holds beyond a new
// machine; for kForeign, what the odd entry is. Reads the root and its registry without
// changing either (the registry is read from a private copy).
RootWithoutDescription ReadRootWithoutDescription(const std::filesystem::path& root, std::string* detail = nullptr);
// Whether a run holds the root's lock now: it is seeding the root or changing its description.
bool RootLockHeld(const std::filesystem::path& root);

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
