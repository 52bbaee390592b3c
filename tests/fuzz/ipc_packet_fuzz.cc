// A received IPC message from another process: the wire text up to its NUL, the packet
// record (read with and without throwing, to the same result), and the trip back to the wire
// for a packet that was accepted.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "ipc/ipc_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = ipc::TextOf(data, size);
  if (text.size() > size || text.find('\0') != std::string::npos) std::abort();
  // The receive loop's reader, which refuses without throwing, agrees with the throwing one.
  const std::optional<ipc::IpcPacket> tried = ipc::TryFromWire(data, size);
  ipc::IpcPacket packet;
  try {
    packet = ipc::FromWire(data, size);
  } catch (const nlohmann::json::exception&) {
    if (tried) std::abort();
    return 0;
  }
  if (!tried || tried->from != packet.from || tried->to != packet.to || tried->msg_id != packet.msg_id ||
      tried->data != packet.data || tried->uac != packet.uac || tried->handle_self_ipc != packet.handle_self_ipc ||
      tried->send_time_us != packet.send_time_us || tried->unique_id != packet.unique_id ||
      tried->from_process_id != packet.from_process_id || tried->to_process_id != packet.to_process_id ||
      tried->response_channel != packet.response_channel)
    std::abort();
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
