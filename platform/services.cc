#include "platform/services.h"
#include "platform/host_path.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "platform/machine.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace platform::services {
namespace {

using reg::Hive;

// What a plain user may ask for; everything else changes the machine.
constexpr uint32_t kManagerReadRights = kScManagerConnect | kScManagerEnumerateService | 0x0010 /*query lock*/ |
                                        0x20000 /*read control*/ | kGenericRead;
constexpr uint32_t kServiceReadRights =
    kServiceQueryConfig | kServiceQueryStatus | 0x0008 /*enumerate dependents*/ | 0x0080 /*interrogate*/ |
    0x20000 /*read control*/ | kGenericRead;
constexpr size_t kMaxServiceName = 256;
// An image larger than this is not a stand-in driver.
constexpr size_t kMaxImageBytes = 4096;

struct RunState {
  bool running = false;
  bool delete_pending = false;
  bool info_driver = false;  // the running image is the InfoDriver
  bool device = false;
  std::optional<uint32_t> answer;
};

fs::path StateDir() { return platform::HostRoot(Machine::Current()) / "services"; }

// Serialises every operation on the machine's services, across threads and processes.
class StateLock {
 public:
  StateLock() {
    std::error_code ec;
    fs::create_directories(StateDir(), ec);
    fd_ = ::open((StateDir() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~StateLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_ = -1;
};

// The run states of all services, by folded name. Call with the lock held.
std::map<std::string, RunState> LoadStates() {
  std::map<std::string, RunState> states;
  std::ifstream in(StateDir() / "state.json", std::ios::binary);
  if (!in) return states;
  try {
    const auto j = nlohmann::json::parse(in);
    if (!j.is_object()) return states;
    for (const auto& [name, v] : j.items()) {
      if (!v.is_object()) continue;
      RunState s;
      s.running = v.value("running", false);
      s.delete_pending = v.value("delete_pending", false);
      s.info_driver = v.value("info_driver", false);
      s.device = v.value("device", false);
      if (auto a = v.find("answer"); a != v.end() && a->is_number_unsigned() && a->get<uint64_t>() <= 0xFFFFFFFFu)
        s.answer = static_cast<uint32_t>(a->get<uint64_t>());
      states[name] = s;
    }
  } catch (const std::exception&) {
    // A damaged state file reads as every service stopped.
  }
  return states;
}

void SaveStates(const std::map<std::string, RunState>& states) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [name, s] : states) {
    nlohmann::json v{{"running", s.running}, {"delete_pending", s.delete_pending}, {"info_driver", s.info_driver},
                     {"device", s.device}};
    if (s.answer) v["answer"] = *s.answer;
    j[name] = v;
  }
  const fs::path tmp = StateDir() / "state.json.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << j.dump() << '\n';
  }
  std::error_code ec;
  fs::rename(tmp, StateDir() / "state.json", ec);
}

std::string StateName(std::wstring_view name) { return WideToUtf8(FoldCase(name)); }
std::wstring RecordKey(std::wstring_view name) { return std::wstring(kServicesKey) + L"\\" + std::wstring(name); }

bool ValidName(std::wstring_view name) {
  if (name.empty() || name.size() > kMaxServiceName) return false;
  for (wchar_t c : name)
    if (c == L'\\' || c == L'/' || c < 0x20) return false;
  return true;
}

bool RecordExists(std::wstring_view name) {
  return Machine::Current().registry().KeyExists(Hive::kLocalMachine, RecordKey(name));
}

void Remove(std::wstring_view name, std::map<std::string, RunState>& states) {
  Machine::Current().registry().DeleteTree(Hive::kLocalMachine, RecordKey(name));
  states.erase(StateName(name));
  SaveStates(states);
}

std::optional<std::wstring> ReadImagePath(std::wstring_view name) {
  reg::Value v;
  if (Machine::Current().registry().QueryValue(Hive::kLocalMachine, RecordKey(name), L"ImagePath", &v) != reg::kSuccess)
    return std::nullopt;
  if (v.type != reg::kRegSz && v.type != reg::kRegExpandSz) return std::nullopt;
  return Utf16LeToWide(v.data.data(), v.data.size());
}

// The host file of a driver's ImagePath: "\??\C:\..." and "C:\..." as they stand, a
// relative path under C:\Windows (as "System32\drivers\x.sys" is written).
fs::path ImageHostPath(std::wstring path) {
  if (path.starts_with(L"\\??\\")) path.erase(0, 4);
  if (!(path.size() >= 3 && path[1] == L':' && path[2] == L'\\')) {
    while (!path.empty() && path.front() == L'\\') path.erase(0, 1);
    path = Machine::Current().KnownFolderPath(KnownFolder::kWindows) + L"\\" + path;
  }
  return platform::ToHostPath(Machine::Current(), path);
}

std::optional<uint32_t> ParseAnswer(std::string_view hex) {
  if (!(hex.starts_with("0x") || hex.starts_with("0X"))) return std::nullopt;
  hex.remove_prefix(2);
  if (hex.empty() || hex.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : hex) {
    uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
    else return std::nullopt;
    v = (v << 4) | d;
  }
  return v;
}

// Loads the image as the kernel would: 0 and the driver's state, or the error.
uint32_t LoadImage(const fs::path& host, RunState* state) {
  std::error_code ec;
  if (host.empty() || !fs::is_regular_file(host, ec)) return kErrorFileNotFound;
  std::ifstream in(host, std::ios::binary);
  if (!in) return kErrorFileNotFound;
  std::string bytes(kMaxImageBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() > kMaxImageBytes || bytes.find('\0') != std::string::npos) return kErrorInvalidImageHash;
  std::vector<std::string_view> lines;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (lines.empty() || lines[0] != kInfoDriverImageHeader) return kErrorInvalidImageHash;
  RunState s;
  s.running = true;
  s.info_driver = true;
  s.device = true;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view option = lines[i];
    if (option.empty()) continue;
    if (option == "nodevice") {
      s.device = false;
    } else if (option.starts_with("answer=")) {
      s.answer = ParseAnswer(option.substr(7));
      if (!s.answer) return kErrorInvalidImageHash;
    } else {
      return kErrorInvalidImageHash;  // an image we do not know
    }
  }
  *state = s;
  return 0;
}

bool HasVirtualisation(const CpuidSource& cpuid) {
  const auto leaf0 = cpuid.Query(0);
  char vendor[12];
  std::memcpy(vendor, &leaf0.ebx, 4);
  std::memcpy(vendor + 4, &leaf0.edx, 4);
  std::memcpy(vendor + 8, &leaf0.ecx, 4);
  const std::string_view v(vendor, 12);
  if (v == "GenuineIntel") return leaf0.eax >= 1 && ((cpuid.Query(1).ecx >> 5) & 1);
  if (v == "AuthenticAMD")
    return cpuid.Query(0x80000000u).eax >= 0x80000001u && ((cpuid.Query(0x80000001u).ecx >> 2) & 1);
  return false;
}

}  // namespace

uint32_t ServiceManager::Open(uint32_t access, std::unique_ptr<ServiceManager>* out) {
  out->reset();
  if ((access & ~kManagerReadRights) != 0 && !IsElevated()) return kErrorAccessDenied;
  out->reset(new ServiceManager(access));
  return 0;
}

uint32_t ServiceManager::CreateService(const ServiceConfig& c, uint32_t access, std::unique_ptr<Service>* out) {
  out->reset();
  if ((access_ & kScManagerCreateService) == 0) return kErrorAccessDenied;
  if (!ValidName(c.name) || c.display_name.size() > kMaxServiceName) return kErrorInvalidName;
  if (c.service_type != kServiceKernelDriver || c.start_type > 4 || c.error_control > 3 || c.image_path.empty() ||
      c.image_path.find(L'\0') != std::wstring::npos)
    return kErrorInvalidParameter;
  StateLock lock;
  auto states = LoadStates();
  if (RecordExists(c.name)) {
    const auto it = states.find(StateName(c.name));
    return it != states.end() && it->second.delete_pending ? kErrorServiceMarkedForDelete : kErrorServiceExists;
  }
  auto& r = Machine::Current().registry();
  const std::wstring key = RecordKey(c.name);
  if (r.CreateKey(Hive::kLocalMachine, key) != reg::kSuccess) return kErrorAccessDenied;
  const std::wstring display = c.display_name.empty() ? c.name : c.display_name;
  const bool written =
      r.SetValue(Hive::kLocalMachine, key, L"Type", reg::kRegDword, reg::DwordData(c.service_type)) == reg::kSuccess &&
      r.SetValue(Hive::kLocalMachine, key, L"Start", reg::kRegDword, reg::DwordData(c.start_type)) == reg::kSuccess &&
      r.SetValue(Hive::kLocalMachine, key, L"ErrorControl", reg::kRegDword, reg::DwordData(c.error_control)) ==
          reg::kSuccess &&
      r.SetValue(Hive::kLocalMachine, key, L"ImagePath", reg::kRegExpandSz, reg::SzData(c.image_path)) ==
          reg::kSuccess &&
      r.SetValue(Hive::kLocalMachine, key, L"DisplayName", reg::kRegSz, reg::SzData(display)) == reg::kSuccess;
  if (!written) {
    r.DeleteTree(Hive::kLocalMachine, key);
    return kErrorAccessDenied;
  }
  states[StateName(c.name)] = RunState{};
  SaveStates(states);
  out->reset(new Service(c.name, access));
  return 0;
}

uint32_t ServiceManager::OpenService(std::wstring_view name, uint32_t access, std::unique_ptr<Service>* out) {
  out->reset();
  if (!ValidName(name)) return kErrorInvalidName;
  StateLock lock;
  if (!RecordExists(name)) return kErrorServiceDoesNotExist;
  if ((access & ~kServiceReadRights) != 0 && !IsElevated()) return kErrorAccessDenied;
  out->reset(new Service(std::wstring(name), access));
  return 0;
}

uint32_t Service::Start() {
  if ((access_ & kServiceStart) == 0) return kErrorAccessDenied;
  StateLock lock;
  if (!RecordExists(name_)) return kErrorServiceDoesNotExist;
  auto states = LoadStates();
  RunState& s = states[StateName(name_)];
  if (s.delete_pending) return kErrorServiceMarkedForDelete;
  if (s.running) return kErrorServiceAlreadyRunning;
  const auto image = ReadImagePath(name_);
  if (!image) return kErrorFileNotFound;
  RunState loaded;
  if (const uint32_t error = LoadImage(ImageHostPath(*image), &loaded); error != 0) return error;
  s = loaded;
  SaveStates(states);
  return 0;
}

uint32_t Service::Control(uint32_t control, ServiceStatus* status) {
  if (control != kServiceControlStop) return kErrorInvalidServiceControl;
  if ((access_ & kServiceStop) == 0) return kErrorAccessDenied;
  StateLock lock;
  if (!RecordExists(name_)) return kErrorServiceDoesNotExist;
  auto states = LoadStates();
  RunState& s = states[StateName(name_)];
  if (!s.running) return kErrorServiceNotActive;
  const bool pending = s.delete_pending;
  s = RunState{};
  s.delete_pending = pending;
  if (pending) Remove(name_, states);
  else SaveStates(states);
  if (status) *status = {kServiceKernelDriver, kServiceStopped};
  return 0;
}

uint32_t Service::Delete() {
  if ((access_ & kDelete) == 0) return kErrorAccessDenied;
  StateLock lock;
  if (!RecordExists(name_)) return kErrorServiceDoesNotExist;
  auto states = LoadStates();
  RunState& s = states[StateName(name_)];
  if (s.delete_pending) return kErrorServiceMarkedForDelete;
  if (!s.running) {
    Remove(name_, states);
    return 0;
  }
  s.delete_pending = true;
  SaveStates(states);
  return 0;
}

uint32_t Service::QueryStatus(ServiceStatus* status) {
  if ((access_ & kServiceQueryStatus) == 0) return kErrorAccessDenied;
  StateLock lock;
  if (!RecordExists(name_)) return kErrorServiceDoesNotExist;
  const auto states = LoadStates();
  const auto it = states.find(StateName(name_));
  const bool running = it != states.end() && it->second.running;
  *status = {kServiceKernelDriver, running ? kServiceRunning : kServiceStopped};
  return 0;
}

uint32_t Device::Open(std::wstring_view path, uint32_t /*access*/, std::unique_ptr<Device>* out) {
  out->reset();
  if (!EqualsNoCase(path, kInfoDriverDevice)) return kErrorFileNotFound;
  StateLock lock;
  for (const auto& [name, s] : LoadStates()) {
    if (!s.running || !s.info_driver || !s.device) continue;
    if (!RecordExists(Utf8ToWide(name))) continue;
    out->reset(new Device(s.answer));
    return 0;
  }
  return kErrorFileNotFound;
}

uint32_t Device::IoControl(uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size,
                           uint32_t* returned) {
  if (returned) *returned = 0;
  if (code != kInfoDriverIoctl) return kErrorInvalidFunction;
  if (in == nullptr || in_size != 4 || out == nullptr || out_size != 4) return kErrorInvalidParameter;
  uint32_t request;
  std::memcpy(&request, in, 4);
  if (request != kInfoDriverRequest) return kErrorInvalidParameter;
  uint32_t answer = 0;
  if (fixed_answer_) {
    answer = *fixed_answer_;
  } else if (HasVirtualisation(HostCpuid())) {
    std::error_code ec;
    answer = fs::exists(Machine::Current().kvm_device(), ec) ? kInfoDriverEnabled : kInfoDriverDisabled;
  }
  std::memcpy(out, &answer, 4);
  if (returned) *returned = 4;
  return 0;
}

bool ServiceExists(std::wstring_view name) {
  if (!ValidName(name)) return false;
  StateLock lock;
  return RecordExists(name);
}

bool ServiceRunning(std::wstring_view name) {
  if (!ValidName(name)) return false;
  StateLock lock;
  if (!RecordExists(name)) return false;
  const auto states = LoadStates();
  const auto it = states.find(StateName(name));
  return it != states.end() && it->second.running;
}

}  // namespace platform::services
