#include "env/vt_probe.h"

#include <memory>
#include <string>

#include "common/component_type.h"
#include "common/product_paths.h"
#include "common/win_util.h"
#include "env/report_environment.h"
#include "platform/services.h"

namespace svc = platform::services;

namespace {

constexpr wchar_t kDebugPrivilege[] = L"SeDebugPrivilege";
constexpr wchar_t kServiceName[] = L"GET_VT";
constexpr wchar_t kDriverFile[] = L"cpuinfo_signed.sys";
constexpr uint32_t kOpenExistingReadWrite = svc::kGenericRead | svc::kGenericWrite;

int32_t StateOfAnswer(uint32_t answer) {
  if (answer == svc::kInfoDriverEnabled) return 1;
  if (answer == svc::kInfoDriverDisabled) return 0;
  return -1;
}

// Everything between creating (or opening) the service and its removal.
int32_t AskDriver(svc::Service& service) {
  const uint32_t start = service.Start();
  if (start != 0 && start != svc::kErrorServiceAlreadyRunning) return -1;
  std::unique_ptr<svc::Device> device;
  if (svc::Device::Open(svc::kInfoDriverDevice, kOpenExistingReadWrite, &device) != 0) return -1;
  const uint32_t request = svc::kInfoDriverRequest;
  uint32_t answer = 0;
  uint32_t returned = 0;
  // The call's own result is not looked at: a failed call leaves the answer 0 (-1 below).
  device->IoControl(svc::kInfoDriverIoctl, &request, sizeof request, &answer, sizeof answer, &returned);
  const int32_t state = StateOfAnswer(answer);
  SaveVtState(state);
  return state;
}

}  // namespace

int32_t ProbeVtDriver() {
  const std::wstring path = ProductPaths::GetInstance().PeekComponentInstallDir(kComponentMain) + L"\\" + kDriverFile;
  SetPrivilege(true, kDebugPrivilege);
  DeleteVtDriverService();
  int32_t state = -1;
  std::unique_ptr<svc::ServiceManager> manager;
  if (svc::ServiceManager::Open(svc::kScManagerAllAccess, &manager) == 0) {
    svc::ServiceConfig config;
    config.name = kServiceName;
    config.display_name = kServiceName;
    config.service_type = svc::kServiceKernelDriver;
    config.start_type = svc::kServiceDemandStart;
    config.error_control = svc::kServiceErrorIgnore;
    config.image_path = path;
    std::unique_ptr<svc::Service> service;
    uint32_t error = manager->CreateService(config, svc::kServiceAllAccess, &service);
    if (error == svc::kErrorServiceExists || error == 997 /*ERROR_IO_PENDING*/)
      error = manager->OpenService(kServiceName, svc::kServiceAllAccess, &service);
    if (error == 0 && service) {
      state = AskDriver(*service);
      service.reset();
      manager.reset();
      // Whatever happened after the service was made, it does not stay behind: a driver
      // left loaded would keep its device until some later run removed it.
      DeleteVtDriverService();
    }
  }
  SetPrivilege(false, kDebugPrivilege);
  return state;
}

VtDriverProbe& VtDriverProbe::GetInstance() {
  static auto* probe = new VtDriverProbe();  // never destroyed: callers may run at exit
  return *probe;
}

int32_t VtDriverProbe::GetState() {
  std::lock_guard lock(mutex_);
  if (state_ != -2) return state_;
  state_ = -1;
  state_ = ProbeVtDriver();
  return state_;
}
