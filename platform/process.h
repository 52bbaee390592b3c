// Facts about the running process, in the shape Windows gives them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

uint32_t CurrentProcessId();
uint32_t CurrentThreadId();  // the kernel thread id, unique across the system

// The running executable as a Windows path (GetModuleFileNameW); its host path is in
// platform/host_path.h.
std::wstring ExecutablePath();
// The running executable's own image as a Windows path (on the readable Z:), for the file
// facility: it opens that image even after its file was replaced or removed.
std::wstring RunningImagePath();
std::wstring ExecutableFileName();  // "VelmoroInstaller.exe"

// The raw command line, as GetCommandLineW gives it: the executable's Windows path in
// quotes, then the arguments quoted by the Windows rules. Built once from the
// process's real argv, so it is available during static initialisation.
const std::wstring& CommandLineW();
// Narrow (UTF-8) form of the same line.
const std::string& CommandLineA();

// The Windows rules (CommandLineToArgvW): the first argument ends at the next blank
// or closing quote, no escapes; in later ones 2n backslashes before a quote give n and
// toggle quoting, 2n+1 give n and a literal quote, "" inside quotes is a literal quote.
std::vector<std::wstring> SplitCommandLine(std::wstring_view line);
// Quotes one argument so that SplitCommandLine gives it back unchanged.
std::wstring QuoteArgument(std::wstring_view arg);
std::wstring JoinCommandLine(const std::vector<std::wstring>& args);

// Elevated = running as root here, unless a test overrides it.
bool IsElevated();
void SetElevatedOverride(std::optional<bool> elevated);

// The process token's privileges (AdjustTokenPrivileges for one privilege). An elevated
// process holds every privilege of the table, a plain one only those every user holds;
// elevation is looked at on each call. Names match without regard to case. A forked child
// starts with its parent's state, as a child process inherits the token. Any thread.
inline constexpr uint32_t kErrorNotAllAssigned = 1300;   // the token does not hold it
inline constexpr uint32_t kErrorNoSuchPrivilege = 1313;  // LookupPrivilegeValueW fails
// 0 when the privilege is now enabled (or disabled), else one of the two codes.
uint32_t AdjustTokenPrivilege(std::wstring_view name, bool enable);
bool IsPrivilegeEnabled(std::wstring_view name);

// QueryFullProcessImageNameW: the Windows path of another running process's executable
// (a replaced one keeps its old name with " (deleted)" after it, as the host says it).
// Empty when the process is gone or its image cannot be read.
std::wstring ProcessImagePath(uint32_t pid);

}  // namespace platform
