// The JSON packets the product's processes exchange, and the table of client types whose
// names are also the names of their receive channels.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ipc {

enum ClientType : int32_t {
  kUnknown = 0,
  kAppStore = 10001,
  kEmulator = 10002,
  kService = 10003,
  kUpdate = 10004,
  kUninstall = 10005,
  kAssistant = 10006,
  kInstaller = 10008,
  kLauncher = 10009,
  kVirtualFileSystem = 10010,
  kInstallerDownloader = 10011,
  kKorrinCrashNotifyHelper = 10013,
  kKorrinHeadless = 10014,
  kAiAssistant = 10015,
  kVizaraVev = 20001,
  kZozodeAssistant = 20002,
  kDovazudeveSdk = 30001,
  kDravoAppstore = 40001,
  kBrellSdk = 50001,
  kZandorSdk = 60001,
  kRizado = 70001,
};

// Message ids the installer sends or handles.
enum IpcMsgId : int32_t {
  kMsgQuery = 9999,
  kMsgStoreCommand = 10003,
  kMsgShowStore = 10011,
  kMsgAppEvent = 50001,
  kMsgInstallCtrl = 50002,
  kMsgAppStatus = 80001,
};

// Query ids, carried as "query_id" inside a message 9999.
enum QueryId : int32_t {
  kQueryStopDownload = 50001,
  kQueryAiAssistant = 70001,
};

// The name of a client type; "UNKNOWN" for a value outside the table.
std::string GetClientName(int32_t client_type);

struct IpcPacket {
  IpcPacket() = default;
  // A packet of this process: elevation, send time, a fresh id and the own process id.
  IpcPacket(int32_t from, int32_t to, int32_t msg_id, const nlohmann::json& data, bool handle_self_ipc);

  int32_t from = 0;
  int32_t to = 0;
  int32_t msg_id = 0;
  nlohmann::json data;
  std::optional<bool> uac = true;
  std::optional<bool> handle_self_ipc = false;
  std::optional<uint64_t> send_time_us;
  std::optional<std::string> unique_id;
  std::optional<uint64_t> from_process_id = 0;
  std::optional<uint64_t> to_process_id = 0;
  std::optional<std::string> response_channel;
};

// Compact JSON with keys in byte order; throws on text that is not valid UTF-8 when dumped.
void to_json(nlohmann::json& j, const IpcPacket& packet);
// Throws the JSON library's exceptions on a non-object root, a missing required key or a
// key of the wrong kind.
void from_json(const nlohmann::json& j, IpcPacket& packet);

// The wire form: the compact text and one NUL byte.
std::string ToWire(const IpcPacket& packet);
// Reads a received message: the text ends at the first NUL within `size` (or at `size`).
// The bytes are copied before parsing. Throws like from_json, on a syntax error, and for
// nesting deeper than kMaxJsonDepth.
IpcPacket FromWire(const void* data, size_t size);
// The parts of a query's request ({"query_id": integer, "data": value}), read without
// throwing; `data` points into the value read. Nothing when the request is malformed.
struct QueryRequestView {
  int32_t query_id;
  const nlohmann::json* data;
};
std::optional<QueryRequestView> TryQueryRequest(const nlohmann::json& data);
// FromWire without throwing: the packet, or nothing with the reason in `error`.
std::optional<IpcPacket> TryFromWire(const void* data, size_t size, std::string* error = nullptr);
// The text of a received message up to its first NUL, never past `size`.
std::string TextOf(const void* data, size_t size);

// Microseconds since 1970 on the wall clock.
uint64_t NowMicros();
// now_us - sent_us as a signed figure, saturated at the int64 range: the send time is
// the peer's to choose.
int64_t ReceiveCostUs(uint64_t now_us, uint64_t sent_us);

}  // namespace ipc
