#include "tests/support/installer_services.h"

#include <stdlib.h>

#include "tests/support/service_process.h"

namespace testing_support {

void UseServiceStandIn() {
  // Lives until the test process exits (the stand-in also ends when its parent does).
  static ServiceProcess service;
  static const bool configured = [] {
    service.SetRoute("/v3/zozode_client_update", 200,
                     R"({"code":0,"data":{"version":"5.2.0.1","components":[{"size":1,"type":5,"name":"cloud_gaming",)"
                     R"("url":"http://127.0.0.1:1/none.7z","md5":"00000000000000000000000000000000","version":"1.0"}]}})");
    return ::setenv("VELMORO_SERVICE_HOST", service.BaseUrl().c_str(), 1) == 0;
  }();
  (void)configured;
}

}  // namespace testing_support
