// The service control manager and the one kernel device the installer talks to, in the
// shape of OpenSCManagerW, CreateServiceW, OpenServiceW, StartServiceW, ControlService,
// DeleteService, CreateFileW on "\\.\Name" and DeviceIoControl.
//
// A service is its record in HKLM "SYSTEM\CurrentControlSet\Services\<name>" (Type,
// Start, ErrorControl, ImagePath, DisplayName), as Windows keeps it. Whether it runs and
// whether it is marked for deletion is kept in the machine root ("services" folder), so
// every process of the machine sees what another left behind, as with a loaded driver.
// Each operation holds a lock on that folder: processes and threads may share a machine.
//
// Only kernel drivers are served. Starting one reads its image: a missing file fails with
// 2; an image whose first line is "velmoro-driver InfoDriver" runs the InfoDriver stand-in,
// which makes the device "\\.\InfoDriver"; anything else fails with 577. Later lines of the
// image are test options: "answer=0xNNNN" fixes the device's reply, "nodevice" makes no
// device. Changing the manager or a service needs an elevated process (else 5).
//
// Every call returns a Windows error code, 0 for success; handles are closed by dropping
// them. Handles may be used from any thread, one call at a time per handle.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::services {

inline constexpr uint32_t kErrorInvalidFunction = 1;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInvalidName = 123;
inline constexpr uint32_t kErrorInvalidImageHash = 577;
inline constexpr uint32_t kErrorInvalidServiceControl = 1052;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr uint32_t kErrorServiceExists = 1073;

// Access rights.
inline constexpr uint32_t kScManagerConnect = 0x0001;
inline constexpr uint32_t kScManagerCreateService = 0x0002;
inline constexpr uint32_t kScManagerEnumerateService = 0x0004;
inline constexpr uint32_t kScManagerAllAccess = 0xF003F;
inline constexpr uint32_t kServiceQueryConfig = 0x0001;
inline constexpr uint32_t kServiceQueryStatus = 0x0004;
inline constexpr uint32_t kServiceStart = 0x0010;
inline constexpr uint32_t kServiceStop = 0x0020;
inline constexpr uint32_t kDelete = 0x10000;
inline constexpr uint32_t kServiceAllAccess = 0xF01FF;
inline constexpr uint32_t kGenericRead = 0x80000000u;
inline constexpr uint32_t kGenericWrite = 0x40000000u;

inline constexpr uint32_t kServiceKernelDriver = 1;
inline constexpr uint32_t kServiceDemandStart = 3;
inline constexpr uint32_t kServiceErrorIgnore = 0;
inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceRunning = 4;

// The registry key of the services' records, relative to HKLM.
inline constexpr wchar_t kServicesKey[] = L"SYSTEM\\CurrentControlSet\\Services";

// The InfoDriver's device and its one request: 4 bytes in (kInfoDriverRequest, the value
// the driver expects; another value fails with 87), 4 bytes out: kInfoDriverEnabled when
// the processor shows VMX (Intel) or SVM (AMD) and the machine's KVM node exists,
// kInfoDriverDisabled for VMX/SVM without the node, 0 otherwise.
inline constexpr wchar_t kInfoDriverDevice[] = L"\\\\.\\InfoDriver";
inline constexpr uint32_t kInfoDriverIoctl = 0x222000;  // FILE_DEVICE_UNKNOWN, 0x800, buffered, any access
inline constexpr uint32_t kInfoDriverRequest = 0x56544731;
inline constexpr uint32_t kInfoDriverEnabled = 0x2000;
inline constexpr uint32_t kInfoDriverDisabled = 0x1000;
// The first line of an InfoDriver image.
inline constexpr char kInfoDriverImageHeader[] = "velmoro-driver InfoDriver";

struct ServiceStatus {
  uint32_t service_type = 0;
  uint32_t current_state = 0;  // kServiceStopped or kServiceRunning
};

struct ServiceConfig {
  std::wstring name;
  std::wstring display_name;
  uint32_t service_type = kServiceKernelDriver;
  uint32_t start_type = kServiceDemandStart;
  uint32_t error_control = kServiceErrorIgnore;
  std::wstring image_path;  // a Windows path; "\??\" and System32-relative forms are taken
};

class Service;

class ServiceManager {
 public:
  // OpenSCManagerW(nullptr, nullptr, access).
  static uint32_t Open(uint32_t access, std::unique_ptr<ServiceManager>* out);

  // 1073 when the name exists, 1072 when it exists and is marked for deletion, 123 for a
  // bad name, 87 for anything but a kernel driver with an image path.
  uint32_t CreateService(const ServiceConfig& config, uint32_t access, std::unique_ptr<Service>* out);
  // 1060 when there is no such service.
  uint32_t OpenService(std::wstring_view name, uint32_t access, std::unique_ptr<Service>* out);

 private:
  explicit ServiceManager(uint32_t access) : access_(access) {}
  uint32_t access_;
};

class Service {
 public:
  // 1056 when running, 1072 when marked for deletion, else the image's result.
  uint32_t Start();
  // Only kServiceControlStop (else 1052); 1062 when not running. A service marked for
  // deletion is removed once stopped.
  uint32_t Control(uint32_t control, ServiceStatus* status);
  // Marks the service for deletion (1072 when it already is); a stopped one goes at once.
  uint32_t Delete();
  uint32_t QueryStatus(ServiceStatus* status);

  const std::wstring& name() const { return name_; }

 private:
  friend class ServiceManager;
  Service(std::wstring name, uint32_t access) : name_(std::move(name)), access_(access) {}
  std::wstring name_;
  uint32_t access_;
};

// An open device (CreateFileW on "\\.\Name", OPEN_EXISTING).
class Device {
 public:
  // 2 unless the name is a device of a running driver.
  static uint32_t Open(std::wstring_view path, uint32_t access, std::unique_ptr<Device>* out);

  // DeviceIoControl, METHOD_BUFFERED. `returned` gets the bytes written to `out`.
  uint32_t IoControl(uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size,
                     uint32_t* returned);

 private:
  explicit Device(std::optional<uint32_t> fixed_answer) : fixed_answer_(fixed_answer) {}
  std::optional<uint32_t> fixed_answer_;
};

// Whether the service exists / runs, for tests and tools (false when absent).
bool ServiceExists(std::wstring_view name);
bool ServiceRunning(std::wstring_view name);

}  // namespace platform::services
