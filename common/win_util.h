// Small Windows helpers shared across the installer: URL percent-encoding, the running
// executable's name, elevation, GUID text, a registry-kept time stamp, security
// attributes for named kernel objects, token privileges, removal of the virtualisation
// probe's driver service, the clipboard error and guard, and case-insensitive search
// and replace-all. None of them logs; failures are folded into the result.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Percent-encodes every byte except ASCII letters, digits and "-._~" (upper-case hex).
std::string UrlEncode(std::string_view bytes);

// File name of the running executable, as GetModuleFileNameW gives its path (at most
// 259 characters; a longer path is cut first).
std::wstring GetCurrentExeName();

bool IsProcessElevated();

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};
};

// A random (version 4) GUID from the system's CSPRNG; false when none could be made.
bool CreateGuid(Guid* out);
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper-case, no braces.
std::string GuidToString(const Guid& guid);
// A new GUID as text; the all-zero GUID when `create` fails.
std::string NewGuidString(const std::function<bool(Guid*)>& create = CreateGuid);

// Milliseconds since 1970-01-01 UTC from the system clock.
int64_t SystemTimeMs();

// A named time stamp for work that should run at most once per period. With a name it
// lives in HKCU under <product key>\Duration as a REG_QWORD named after the stamp;
// without one it lives only in this object. Used by one thread at a time.
class DurationStamp {
 public:
  using Clock = std::function<int64_t()>;  // milliseconds since 1970

  explicit DurationStamp(std::wstring_view name, Clock clock = SystemTimeMs);

  // Stores the current time; true when stored.
  bool Update();
  // The last stored time in milliseconds since 1970; 0 when never stored.
  int64_t GetLastTime() const;

  const std::wstring& name() const { return name_; }
  const std::wstring& key() const { return key_; }

 private:
  std::wstring name_;
  std::wstring key_;
  int64_t time_ = 0;
  Clock clock_;
};

// What this host has no twin for: process token privileges, kernel services and the
// clipboard. The process uses one implementation; tests may install their own.
class WinSystem {
 public:
  virtual ~WinSystem() = default;

  // Enables or disables a privilege in the process token; false when the privilege is
  // unknown or the token cannot be adjusted.
  virtual bool AdjustPrivilege(std::wstring_view name, bool enable) = 0;
  // Opens the named service; when it opens, asks it to stop and marks it for deletion
  // (both outcomes ignored) and returns true.
  virtual bool StopAndDeleteService(std::wstring_view name) = 0;
  // OpenClipboard (no owner window): non-zero when the clipboard is now open by this
  // process; GetLastError tells why not.
  virtual int32_t OpenClipboard() = 0;
  virtual void CloseClipboard() = 0;
  // GlobalFree of a memory handle.
  virtual void GlobalFree(void* memory) = 0;
  // The remaining steps of a clipboard copy, as the Windows calls of the same names; each
  // failure leaves its reason for GetLastError (of the calling thread).
  virtual int32_t EmptyClipboard() = 0;
  virtual void* GlobalAlloc(uint32_t flags, size_t bytes) = 0;
  virtual void* GlobalLock(void* memory) = 0;
  virtual int32_t GlobalUnlock(void* memory) = 0;
  // On success the clipboard owns `memory`.
  virtual void* SetClipboardData(uint32_t format, void* memory) = 0;
  virtual uint32_t GetLastError() = 0;
};

// Keeps every request in memory and answers as a machine with the given services and
// privileges would. Safe across threads.
class RecordingWinSystem : public WinSystem {
 public:
  bool AdjustPrivilege(std::wstring_view name, bool enable) override;
  bool StopAndDeleteService(std::wstring_view name) override;
  int32_t OpenClipboard() override;
  void CloseClipboard() override;
  // Records the handle, and releases it when it is a block of GlobalAlloc.
  void GlobalFree(void* memory) override;
  int32_t EmptyClipboard() override;
  void* GlobalAlloc(uint32_t flags, size_t bytes) override;
  void* GlobalLock(void* memory) override;
  int32_t GlobalUnlock(void* memory) override;
  void* SetClipboardData(uint32_t format, void* memory) override;
  uint32_t GetLastError() override;

  // A service that exists on the machine (for example one a probe installed).
  void AddService(std::wstring_view name);
  bool HasService(std::wstring_view name);
  bool PrivilegeEnabled(std::wstring_view name);
  // (name, enable) of every privilege request, in order.
  std::vector<std::pair<std::wstring, bool>> privilege_requests();
  std::vector<std::wstring> deleted_services();
  bool clipboard_open();
  std::vector<void*> freed_memory();
  // The CF_TEXT bytes last set (without the NUL); nothing after EmptyClipboard.
  std::optional<std::string> clipboard_text();
  // Makes the clipboard step of that name ("OpenClipboard", "GlobalAlloc", "GlobalLock",
  // "GlobalUnlock", "SetClipboardData") fail with `error`; "" fails none.
  void FailClipboardStep(const std::string& step, uint32_t error);

 private:
  std::mutex mu_;
  std::set<std::wstring> services_;
  std::map<std::wstring, bool> privileges_;
  std::vector<std::pair<std::wstring, bool>> privilege_requests_;
  std::vector<std::wstring> deleted_services_;
  bool clipboard_open_ = false;
  std::vector<void*> freed_;
  std::optional<std::string> clipboard_text_;
  std::string failing_step_;
  uint32_t failing_error_ = 0;
  bool Fails(const char* step);
};

// The machine's own clipboard (platform/clipboard.h: kept in the machine root, shared
// with other processes) behind the recording privileges and services.
class MachineWinSystem : public RecordingWinSystem {
 public:
  int32_t OpenClipboard() override;
  void CloseClipboard() override;
  void GlobalFree(void* memory) override;
  int32_t EmptyClipboard() override;
  void* GlobalAlloc(uint32_t flags, size_t bytes) override;
  void* GlobalLock(void* memory) override;
  int32_t GlobalUnlock(void* memory) override;
  void* SetClipboardData(uint32_t format, void* memory) override;
  uint32_t GetLastError() override;
};

// The machine's own throughout: the clipboard as above, privileges of the process token
// and the machine's service manager (platform/process, platform/services). Safe across
// threads.
class PlatformWinSystem : public MachineWinSystem {
 public:
  bool AdjustPrivilege(std::wstring_view name, bool enable) override;
  bool StopAndDeleteService(std::wstring_view name) override;
};

// The process's implementation (a PlatformWinSystem unless replaced).
WinSystem& GetWinSystem();
// Replaces it (null restores the default); the caller keeps ownership and keeps the
// object alive while it is installed.
void SetWinSystem(WinSystem* system);

void SetPrivilege(bool enable, std::wstring_view privilege);
void DisablePrivilege(std::wstring_view privilege);

// Stops and removes the virtualisation probe's driver service "GET_VT"; true when the
// service could be opened, whatever stopping or deleting it gave.
bool DeleteVtDriverService();

namespace base::clipboard {

// Raised and caught by the clipboard copy; carries the failing step and its error code.
struct ClipboardException : std::exception {
  ClipboardException(const char* message, uint32_t error_code);
  ClipboardException(const ClipboardException& other) = default;
  ~ClipboardException() override = default;

  const char* what() const noexcept override { return message.c_str(); }

  std::string message;
  uint32_t error_code = 0;
};

// Scope guard armed on the copy's failure paths, before the clipboard owns the memory.
struct ClipboardGuard {
  ClipboardGuard() = default;
  ClipboardGuard(const ClipboardGuard&) = delete;
  ClipboardGuard& operator=(const ClipboardGuard&) = delete;
  ~ClipboardGuard();

  int32_t opened = 0;
  void* memory = nullptr;
};

}  // namespace base::clipboard

// True when `needle` occurs in `text`, ignoring the case of A to Z only. An empty
// needle is always found.
bool ContainsNoCase(std::wstring_view text, std::wstring_view needle);
bool ContainsNoCase(std::wstring_view text, const wchar_t* needle);
bool ContainsNoCase(std::string_view text, std::string_view needle);

// Replaces every occurrence of `pattern`; inserted text is never searched again. An
// empty pattern leaves the source unchanged.
std::wstring ReplaceAll(std::wstring_view source, std::wstring_view pattern, std::wstring_view replacement);
std::string ReplaceAll(std::string_view source, std::string_view pattern, std::string_view replacement);
std::string ReplaceAll(std::string_view source, const char* pattern, const char* replacement);
