// The product's inter-process messaging: start-up and shutdown of this process's endpoint.
#pragma once

namespace ipc {

enum ClientType : int {
  kInstaller = 10008,
  kInstallerDownloader = 10011,
};

class IpcContext {
 public:
  int client_type = 0;
  bool started = false;
};

IpcContext& GetIpcContext();
bool Init(IpcContext& context, int client_type);
void Uninit(IpcContext& context);

}  // namespace ipc
