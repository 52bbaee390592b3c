#include "ipc/ipc.h"

#include "common/logger.h"

namespace ipc {

IpcContext& GetIpcContext() {
  static IpcContext context;
  return context;
}

// The shared-memory transport is not part of this build yet: the endpoint only records
// who it would be.
bool Init(IpcContext& context, int client_type) {
  context.client_type = client_type;
  context.started = true;
  LOG_WRITE("ipc init, client type: {}", client_type);
  return true;
}

void Uninit(IpcContext& context) { context.started = false; }

}  // namespace ipc
