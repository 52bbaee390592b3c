// A received IPC message from another process: the wire text up to its NUL, the packet
// record, and the trip back to the wire for a packet that was accepted.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ipc/ipc_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = ipc::TextOf(data, size);
  if (text.size() > size || text.find('\0') != std::string::npos) std::abort();
  ipc::IpcPacket packet;
  try {
    packet = ipc::FromWire(data, size);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  (void)ipc::ReceiveCostUs(ipc::NowMicros(), packet.send_time_us.value_or(0));
  std::string wire;
  try {
    wire = ipc::ToWire(packet);
  } catch (const nlohmann::json::exception&) {
    return 0;  // text that is not UTF-8 cannot be sent on
  }
  if (wire.empty() || wire.back() != '\0') std::abort();
  const ipc::IpcPacket again = ipc::FromWire(wire.data(), wire.size());
  if (again.from != packet.from || again.to != packet.to || again.msg_id != packet.msg_id ||
      again.data != packet.data || again.send_time_us != packet.send_time_us)
    std::abort();
  return 0;
}
