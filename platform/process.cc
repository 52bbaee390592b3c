/*
 * Answers questions about the running process in the shapes Windows calls return them. Ids come
 * from the host, and the executable's host path is mapped to a Windows path through
 * Machine::Current. The command line is rebuilt from /proc/self/cmdline. SplitCommandLine and
 * QuoteArgument are the two halves of one quoting rule, and CommandLineW and JoinCommandLine build
 * on QuoteArgument. Elevation follows the effective uid unless overridden. Token privileges are
 * one process-wide set guarded by a mutex, gated by the privilege table and by IsElevated on each
 * change.
 */
#include "platform/process.h"
#include "platform/host_path.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <fstream>
#include <mutex>
#include <set>
#include <iterator>
#include <system_error>

#include "platform/machine.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace platform {

namespace {
// Cached process id. Zero means not known yet, or reset in a forked child by the atfork handler,
// so the next CurrentProcessId call asks getpid again.
std::atomic<uint32_t> g_pid{0};
}  // namespace

uint32_t CurrentProcessId() {
  // Asked for every received packet and every shared lock: kept instead of a system call each
  // time, and forgotten in a forked child.
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { g_pid.store(0, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  // Relaxed ordering is enough: every thread that stores here stores the same getpid result, so a
  // race only repeats the system call.
  uint32_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<uint32_t>(::getpid());
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// Read fresh on every call, unlike the process id, since each thread has its own.
uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// Resolves the /proc link to the executable's real host path. Any error gives an empty path
// instead of an exception.
fs::path ExecutableHostPath() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

// Unlike ExecutableHostPath, the link is returned unresolved, so opening it reaches the running
// image rather than whatever file now has its name.
fs::path RunningImageHostPath() { return "/proc/self/exe"; }

std::wstring RunningImagePath() { return platform::ToWindowsPath(Machine::Current(), RunningImageHostPath()); }

std::wstring ExecutablePath() { return platform::ToWindowsPath(Machine::Current(), ExecutableHostPath()); }

// Only the last component of the host path, converted from UTF-8; empty when the /proc link cannot
// be read.
std::wstring ExecutableFileName() { return Utf8ToWide(ExecutableHostPath().filename().string()); }

namespace {
// Each argument in /proc/self/cmdline ends in a NUL. A trailing piece with no NUL after it is not
// added, and an unreadable file gives an empty vector. Example: "a\0b c\0" gives {"a", "b c"}.
std::vector<std::wstring> ReadArgv() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::wstring> args;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\0') {
      args.push_back(Utf8ToWide(std::string_view(raw).substr(start, i - start)));
      start = i + 1;
    }
  }
  return args;
}
}  // namespace

// Built on the first call and kept for the life of the process. Only argv[1] onward is taken from
// the host; argv[0] is replaced by the executable's Windows path.
const std::wstring& CommandLineW() {
  static const std::wstring line = [] {
    std::vector<std::wstring> args = ReadArgv();
    // argv[0] as Windows shows it: the executable's path, always in quotes.
    std::wstring exe;
    try {
      exe = platform::ToWindowsPath(Machine::Current(), ExecutableHostPath());
    } catch (const std::exception&) {
      // This runs during static initialisation, before the program can say why its machine
      // root is unusable (Machine::CheckCurrent); meanwhile the path reads as a host file
      // outside the root would: on Z:.
      exe = L"Z:";
      // absolute joins the current directory to a relative path, lexically_normal drops . and ..
      // parts, and relative_path drops the leading slash. So /opt/app/x.exe becomes
      // Z:\opt\app\x.exe.
      for (const auto& part : std::filesystem::absolute(ExecutableHostPath()).lexically_normal().relative_path())
        exe += L"\\" + Utf8ToWide(part.string());
    }
    std::wstring out = L"\"" + exe + L"\"";
    // With no arguments the line is just the quoted path; each argument is quoted only when
    // QuoteArgument finds it needs it.
    for (size_t i = 1; i < args.size(); ++i) out += L" " + QuoteArgument(args[i]);
    return out;
  }();
  return line;
}

// UTF-8 copy, made once from the wide line on the first call.
const std::string& CommandLineA() {
  static const std::string line = WideToUtf8(CommandLineW());
  return line;
}

// Example: the line "C:\p q\x.exe" one "two three" gives {C:\p q\x.exe, one, two three}.
// Backslashes inside the quoted program name stay as they are.
std::vector<std::wstring> SplitCommandLine(std::wstring_view s) {
  std::vector<std::wstring> out;
  size_t i = 0;
  const size_t n = s.size();
  // Program name: no escape processing.
  std::wstring first;
  // A quoted program name runs to the next quote. An unterminated quote takes the rest of the
  // line.
  if (i < n && s[i] == L'"') {
    ++i;
    while (i < n && s[i] != L'"') first.push_back(s[i++]);
    if (i < n) ++i;
  } else {
    while (i < n && s[i] != L' ' && s[i] != L'\t') first.push_back(s[i++]);
  }
  // Always pushed, even when empty, so an empty line gives one empty element.
  out.push_back(first);
  while (true) {
    while (i < n && (s[i] == L' ' || s[i] == L'\t')) ++i;
    // Blanks at the end stop the loop here without adding an empty argument.
    if (i >= n) break;
    std::wstring arg;
    // The quoted flag flips on each quote that is not escaped, and blanks end the argument only
    // while it is off. So a"b c"d gives ab cd.
    bool quoted = false;
    while (i < n) {
      const wchar_t c = s[i];
      if (!quoted && (c == L' ' || c == L'\t')) break;
      // The whole run of backslashes is counted at once, and only a quote right after it makes it
      // special. Three backslashes then a quote give one backslash and a literal quote. Four give
      // two backslashes and toggle quoting. Before any other character all of them are kept.
      if (c == L'\\') {
        size_t bs = 0;
        while (i < n && s[i] == L'\\') { ++bs; ++i; }
        if (i < n && s[i] == L'"') {
          arg.append(bs / 2, L'\\');
          if (bs % 2 == 1) {
            arg.push_back(L'"');
            ++i;
          }
        } else {
          arg.append(bs, L'\\');
        }
        continue;
      }
      if (c == L'"') {
        // Inside quotes a doubled quote gives one literal quote, and quoting stays on.
        if (quoted && i + 1 < n && s[i + 1] == L'"') {
          arg.push_back(L'"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

// A non-empty argument with no blank, tab or quote is returned unchanged; anything else, the empty
// string included, is wrapped in quotes. A run of backslashes is written only once the next
// character is known. Before a quote it is doubled plus one; before any other character it is kept
// as is. Example: say "hi" becomes "say \"hi\"".
std::wstring QuoteArgument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  size_t bs = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++bs;
      continue;
    }
    if (c == L'"') {
      out.append(bs * 2 + 1, L'\\');
    } else {
      out.append(bs, L'\\');
    }
    bs = 0;
    out.push_back(c);
  }
  // SplitCommandLine turns 2n backslashes before a quote back into n and still reads that quote as
  // the closing one.
  out.append(bs * 2, L'\\');  // backslashes before the closing quote are doubled
  out.push_back(L'"');
  return out;
}

// Arguments are joined by single spaces. The program name is wrapped in quotes as it stands, so it
// round-trips through SplitCommandLine only while it holds no quote.
std::wstring JoinCommandLine(const std::vector<std::wstring>& args) {
  std::wstring out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out.push_back(L' ');
    // The program name takes no escapes: quote it plainly.
    out += i == 0 ? L"\"" + args[0] + L"\"" : QuoteArgument(args[i]);
  }
  return out;
}

namespace {
// -1 means no override; 0 and 1 force IsElevated to false or true.
std::atomic<int> g_elevated_override{-1};
}

// The override is read on every call, so setting it takes effect at once. Without one, elevated
// means an effective uid of 0.
bool IsElevated() {
  const int o = g_elevated_override.load();
  if (o >= 0) return o == 1;
  return ::geteuid() == 0;
}

void SetElevatedOverride(std::optional<bool> elevated) {
  g_elevated_override.store(elevated ? (*elevated ? 1 : 0) : -1);
}

namespace {

struct PrivilegeInfo {
  const wchar_t* name;
  bool every_user;  // in a plain user's token too
};

// The only privileges this process knows. Any other name is answered as unknown, and every_user
// decides whether a process that is not elevated may change the privilege.
constexpr PrivilegeInfo kPrivileges[] = {
    {L"SeChangeNotifyPrivilege", true},  {L"SeShutdownPrivilege", true},
    {L"SeUndockPrivilege", true},        {L"SeIncreaseWorkingSetPrivilege", true},
    {L"SeTimeZonePrivilege", true},      {L"SeDebugPrivilege", false},
    {L"SeLoadDriverPrivilege", false},   {L"SeBackupPrivilege", false},
    {L"SeRestorePrivilege", false},      {L"SeTakeOwnershipPrivilege", false},
    {L"SeSecurityPrivilege", false},     {L"SeSystemtimePrivilege", false},
    {L"SeCreateSymbolicLinkPrivilege", false},
};

std::mutex g_privilege_mutex;
// Holds the FoldCase form of each enabled table name, so lookups need no case-insensitive compare.
std::set<std::wstring>* g_enabled_privileges = new std::set<std::wstring>;  // folded names; never destroyed

// Linear, case-insensitive search of the table; nullptr for an unknown name.
const PrivilegeInfo* FindPrivilege(std::wstring_view name) {
  for (const auto& p : kPrivileges)
    if (EqualsNoCase(name, p.name)) return &p;
  return nullptr;
}

}  // namespace

// An unknown name fails before elevation is looked at. A privilege not held by every user needs
// IsElevated. Enabling a privilege twice, or disabling one already off, still returns 0. The set
// stores the folded table name, not the caller's spelling.
uint32_t AdjustTokenPrivilege(std::wstring_view name, bool enable) {
  const PrivilegeInfo* info = FindPrivilege(name);
  if (!info) return kErrorNoSuchPrivilege;
  if (!info->every_user && !IsElevated()) return kErrorNotAllAssigned;
  std::lock_guard lock(g_privilege_mutex);
  if (enable) g_enabled_privileges->insert(FoldCase(info->name));
  else g_enabled_privileges->erase(FoldCase(info->name));
  return 0;
}

// False for names outside the table. The enabled state is not checked against elevation again
// here.
bool IsPrivilegeEnabled(std::wstring_view name) {
  const PrivilegeInfo* info = FindPrivilege(name);
  if (!info) return false;
  std::lock_guard lock(g_privilege_mutex);
  return g_enabled_privileges->count(FoldCase(info->name)) != 0;
}

// Reads the other process's /proc exe link. An empty result covers both a process that has exited
// and a link that cannot be read.
std::wstring ProcessImagePath(uint32_t pid) {
  std::error_code ec;
  const fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || target.empty()) return {};
  return platform::ToWindowsPath(Machine::Current(), target);
}

}  // namespace platform
