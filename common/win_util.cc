#include "common/win_util.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>

#include "common/product_paths.h"
#include "common/registry_util.h"
#include "platform/clipboard.h"
#include "platform/process.h"
#include "platform/services.h"

std::string UrlEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    const bool alnum = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
    if (alnum || b == '-' || b == '.' || b == '_' || b == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::wstring GetCurrentExeName() {
  // GetModuleFileNameW into MAX_PATH characters: a longer path is cut, keeping room
  // for the terminating NUL.
  constexpr size_t kMaxPath = 260;
  std::wstring path = platform::ExecutablePath();
  if (path.size() > kMaxPath - 1) path.resize(kMaxPath - 1);
  const size_t sep = path.find_last_of(L"\\/");
  return sep == std::wstring::npos ? path : path.substr(sep + 1);
}

bool IsProcessElevated() { return platform::IsElevated(); }

bool CreateGuid(Guid* out) {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return false;
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  out->data1 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  out->data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  out->data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
  std::copy(b.begin() + 8, b.end(), out->data4.begin());
  return true;
}

std::string GuidToString(const Guid& g) {
  const auto& d = g.data4;
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", g.data1, g.data2,
                     g.data3, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
}

std::string NewGuidString(const std::function<bool(Guid*)>& create) {
  Guid guid;
  if (!create || !create(&guid)) guid = Guid{};
  return GuidToString(guid);
}

int64_t SystemTimeMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

DurationStamp::DurationStamp(std::wstring_view name, Clock clock) : name_(name), clock_(std::move(clock)) {
  if (!name_.empty()) key_ = ProductPaths::GetInstance().GetRegistryKey(0) + L"\\Duration";
}

bool DurationStamp::Update() {
  const int64_t now = clock_();
  if (key_.empty()) {
    time_ = now;
    return true;
  }
  return WriteRegistryQword(Hive::kCurrentUser, key_, name_, static_cast<uint64_t>(now));
}

int64_t DurationStamp::GetLastTime() const {
  if (key_.empty()) return time_;
  return static_cast<int64_t>(ReadRegistryQword(Hive::kCurrentUser, key_, name_, 0));
}

// --- RecordingWinSystem ---

bool RecordingWinSystem::AdjustPrivilege(std::wstring_view name, bool enable) {
  std::lock_guard lock(mu_);
  privilege_requests_.emplace_back(name, enable);
  if (name.empty()) return false;  // LookupPrivilegeValueW finds nothing
  privileges_[std::wstring(name)] = enable;
  return true;
}

bool RecordingWinSystem::StopAndDeleteService(std::wstring_view name) {
  std::lock_guard lock(mu_);
  auto it = services_.find(std::wstring(name));
  if (it == services_.end()) return false;
  services_.erase(it);
  deleted_services_.emplace_back(name);
  return true;
}

bool RecordingWinSystem::Fails(const char* step) {
  if (failing_step_ != step) return false;
  platform::SetLastError(failing_error_);
  return true;
}

void RecordingWinSystem::FailClipboardStep(const std::string& step, uint32_t error) {
  std::lock_guard lock(mu_);
  failing_step_ = step;
  failing_error_ = error;
}

int32_t RecordingWinSystem::OpenClipboard() {
  std::lock_guard lock(mu_);
  if (Fails("OpenClipboard")) return 0;
  if (clipboard_open_) {  // held by someone else
    platform::SetLastError(platform::kErrorAccessDenied);
    return 0;
  }
  clipboard_open_ = true;
  return 1;
}

int32_t RecordingWinSystem::EmptyClipboard() {
  std::lock_guard lock(mu_);
  if (!clipboard_open_) {
    platform::SetLastError(platform::kErrorClipboardNotOpen);
    return 0;
  }
  clipboard_text_.reset();
  return 1;
}

void* RecordingWinSystem::GlobalAlloc(uint32_t flags, size_t bytes) {
  {
    std::lock_guard lock(mu_);
    if (Fails("GlobalAlloc")) return nullptr;
  }
  return platform::GlobalAlloc(flags, bytes);
}

void* RecordingWinSystem::GlobalLock(void* memory) {
  {
    std::lock_guard lock(mu_);
    if (Fails("GlobalLock")) return nullptr;
  }
  return platform::GlobalLock(memory);
}

int32_t RecordingWinSystem::GlobalUnlock(void* memory) {
  {
    std::lock_guard lock(mu_);
    if (Fails("GlobalUnlock")) {
      platform::GlobalUnlock(memory);
      platform::SetLastError(failing_error_);
      return 0;
    }
  }
  return platform::GlobalUnlock(memory);
}

void* RecordingWinSystem::SetClipboardData(uint32_t format, void* memory) {
  std::lock_guard lock(mu_);
  if (Fails("SetClipboardData")) return nullptr;
  if (!clipboard_open_) {
    platform::SetLastError(platform::kErrorClipboardNotOpen);
    return nullptr;
  }
  auto* bytes = static_cast<const char*>(platform::GlobalLock(memory));
  if (!bytes) return nullptr;
  std::string text(bytes);
  platform::GlobalUnlock(memory);
  if (format == platform::kCfText) clipboard_text_ = std::move(text);
  platform::GlobalFree(memory);
  return memory;
}

uint32_t RecordingWinSystem::GetLastError() { return platform::GetLastError(); }

std::optional<std::string> RecordingWinSystem::clipboard_text() {
  std::lock_guard lock(mu_);
  return clipboard_text_;
}

void RecordingWinSystem::CloseClipboard() {
  std::lock_guard lock(mu_);
  clipboard_open_ = false;
}

void RecordingWinSystem::GlobalFree(void* memory) {
  std::lock_guard lock(mu_);
  freed_.push_back(memory);
  platform::GlobalFree(memory);  // refuses what it did not give
}

int32_t MachineWinSystem::OpenClipboard() { return platform::OpenClipboard(nullptr) ? 1 : 0; }
void MachineWinSystem::CloseClipboard() { platform::CloseClipboard(); }
void MachineWinSystem::GlobalFree(void* memory) { platform::GlobalFree(memory); }
int32_t MachineWinSystem::EmptyClipboard() { return platform::EmptyClipboard() ? 1 : 0; }
void* MachineWinSystem::GlobalAlloc(uint32_t flags, size_t bytes) { return platform::GlobalAlloc(flags, bytes); }
void* MachineWinSystem::GlobalLock(void* memory) { return platform::GlobalLock(memory); }
int32_t MachineWinSystem::GlobalUnlock(void* memory) { return platform::GlobalUnlock(memory); }
void* MachineWinSystem::SetClipboardData(uint32_t format, void* memory) {
  return platform::SetClipboardData(format, memory);
}
uint32_t MachineWinSystem::GetLastError() { return platform::GetLastError(); }

void RecordingWinSystem::AddService(std::wstring_view name) {
  std::lock_guard lock(mu_);
  services_.emplace(name);
}

bool RecordingWinSystem::HasService(std::wstring_view name) {
  std::lock_guard lock(mu_);
  return services_.count(std::wstring(name)) != 0;
}

bool RecordingWinSystem::PrivilegeEnabled(std::wstring_view name) {
  std::lock_guard lock(mu_);
  auto it = privileges_.find(std::wstring(name));
  return it != privileges_.end() && it->second;
}

std::vector<std::pair<std::wstring, bool>> RecordingWinSystem::privilege_requests() {
  std::lock_guard lock(mu_);
  return privilege_requests_;
}

std::vector<std::wstring> RecordingWinSystem::deleted_services() {
  std::lock_guard lock(mu_);
  return deleted_services_;
}

bool RecordingWinSystem::clipboard_open() {
  std::lock_guard lock(mu_);
  return clipboard_open_;
}

std::vector<void*> RecordingWinSystem::freed_memory() {
  std::lock_guard lock(mu_);
  return freed_;
}

// --- PlatformWinSystem ---

bool PlatformWinSystem::AdjustPrivilege(std::wstring_view name, bool enable) {
  return platform::AdjustTokenPrivilege(name, enable) == 0;
}

bool PlatformWinSystem::StopAndDeleteService(std::wstring_view name) {
  namespace svc = platform::services;
  std::unique_ptr<svc::ServiceManager> manager;
  if (svc::ServiceManager::Open(svc::kScManagerAllAccess, &manager) != 0) return false;
  std::unique_ptr<svc::Service> service;
  if (manager->OpenService(name, svc::kServiceAllAccess, &service) != 0) return false;
  svc::ServiceStatus status;
  service->Control(svc::kServiceControlStop, &status);
  service->Delete();
  return true;
}

namespace {
std::atomic<WinSystem*> g_installed{nullptr};

WinSystem& DefaultWinSystem() {
  static auto* system = new PlatformWinSystem();  // lives until process exit
  return *system;
}
}  // namespace

WinSystem& GetWinSystem() {
  WinSystem* s = g_installed.load();
  return s ? *s : DefaultWinSystem();
}

void SetWinSystem(WinSystem* system) { g_installed.store(system); }

void SetPrivilege(bool enable, std::wstring_view privilege) { GetWinSystem().AdjustPrivilege(privilege, enable); }

void DisablePrivilege(std::wstring_view privilege) { SetPrivilege(false, privilege); }

bool DeleteVtDriverService() { return GetWinSystem().StopAndDeleteService(L"GET_VT"); }

namespace base::clipboard {

ClipboardException::ClipboardException(const char* msg, uint32_t code)
    : message(msg ? msg : ""), error_code(code) {}

ClipboardGuard::~ClipboardGuard() {
  if (opened != 0) GetWinSystem().CloseClipboard();
  if (memory != nullptr) GetWinSystem().GlobalFree(memory);
}

}  // namespace base::clipboard

namespace {

template <typename Ch>
Ch LowerAscii(Ch c) {
  return (c >= Ch('A') && c <= Ch('Z')) ? static_cast<Ch>(c - Ch('A') + Ch('a')) : c;
}

template <typename Ch>
bool ContainsNoCaseImpl(std::basic_string_view<Ch> text, std::basic_string_view<Ch> needle) {
  if (needle.empty()) return true;
  auto eq = [](Ch a, Ch b) { return LowerAscii(a) == LowerAscii(b); };
  return std::search(text.begin(), text.end(), needle.begin(), needle.end(), eq) != text.end();
}

template <typename Ch>
std::basic_string<Ch> ReplaceAllImpl(std::basic_string_view<Ch> source, std::basic_string_view<Ch> pattern,
                                     std::basic_string_view<Ch> replacement) {
  std::basic_string<Ch> out(source);
  if (pattern.empty()) return out;
  size_t pos = 0;
  while ((pos = out.find(pattern, pos)) != std::basic_string<Ch>::npos) {
    out.replace(pos, pattern.size(), replacement);
    pos += replacement.size();
  }
  return out;
}

}  // namespace

bool ContainsNoCase(std::wstring_view text, std::wstring_view needle) { return ContainsNoCaseImpl(text, needle); }

bool ContainsNoCase(std::wstring_view text, const wchar_t* needle) {
  return ContainsNoCaseImpl(text, std::wstring_view(needle ? needle : L""));
}

bool ContainsNoCase(std::string_view text, std::string_view needle) { return ContainsNoCaseImpl(text, needle); }

std::wstring ReplaceAll(std::wstring_view source, std::wstring_view pattern, std::wstring_view replacement) {
  return ReplaceAllImpl(source, pattern, replacement);
}

std::string ReplaceAll(std::string_view source, std::string_view pattern, std::string_view replacement) {
  return ReplaceAllImpl(source, pattern, replacement);
}

std::string ReplaceAll(std::string_view source, const char* pattern, const char* replacement) {
  return ReplaceAll(source, std::string_view(pattern ? pattern : ""),
                    std::string_view(replacement ? replacement : ""));
}
