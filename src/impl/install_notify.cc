/*
 * Checks and reads the JSON payloads that arrive over IPC as app events and install commands, and
 * passes them to a front-end. Each handler first checks a payload with PayloadError, which never
 * throws, and records a malformed one in a refusal log; only a payload that passed is read with
 * the throwing readers. InitIpc registers the handlers holding only a weak pointer and records
 * which registrations succeeded, and UninitIpc flushes the refusal logs and unregisters exactly
 * those.
 */
#include "src/impl/install_notify.h"

#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "common/logger.h"
#include "ipc/ipc.h"
#include "config/global_config.h"
#include "ipc/refusal_log.h"

namespace {

using nlohmann::json;

// The value of a key that must be there; json's own exceptions name what is wrong.
const json& Required(const json& data, const char* key) { return data.at(key); }

// A number that must be a whole int32: json would turn 1.5 into 1 or wrap 2^32 into 0.
int32_t ReadInt32(const json& value, const char* key) {
  // Unsigned and signed values are checked separately: 3000000000 arrives unsigned and fails the
  // range test, -5 arrives signed and passes; 1.5 is not an integer and gets the type error.
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const auto v = value.get<uint64_t>();
      if (v <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return static_cast<int32_t>(v);
    } else {
      const auto v = value.get<int64_t>();
      if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
        return static_cast<int32_t>(v);
    }
    throw json::out_of_range::create(406, std::string("\"") + key + "\" is out of range", &value);
  }
  throw json::type_error::create(302, std::string("\"") + key + "\" must be an integer, but is " + value.type_name(),
                                 &value);
}

std::string ReadString(const json& value) { return value.get<std::string>(); }

// The stop-download query's channel: absent for a missing key. A value that is not an
// unsigned number is the peer's fault and never matches.
struct QueryChannel {
  bool valid = true;
  std::optional<uint64_t> channel;
};

QueryChannel ReadQueryChannel(const json& data) {
  // A non-object payload, or a channel that is negative, fractional or not a number, makes the
  // query invalid; a missing key gives a valid query with no channel.
  if (!data.is_object()) return {false, std::nullopt};
  auto it = data.find("channel_id");
  if (it == data.end()) return {};
  if (!it->is_number_unsigned()) return {false, std::nullopt};
  return {true, it->get<uint64_t>()};
}

enum class Kind { kString, kInt32, kBool };

// Why `key` of `data` (an object) would not read as `kind`, found without throwing: a peer's
// malformed payload is refused, not thrown (every throw reaches the crash trace).
std::optional<std::string> FieldError(const json& data, const char* key, Kind kind, bool required) {
  const auto it = data.find(key);
  // An optional key may be absent; a key that is present is checked as strictly as a required one.
  if (it == data.end()) {
    if (!required) return std::nullopt;
    return std::string("key '") + key + "' not found";
  }
  const json& v = *it;
  switch (kind) {
    case Kind::kString:
      if (v.is_string()) return std::nullopt;
      return std::string("\"") + key + "\" must be a string, but is " + v.type_name();
    case Kind::kBool:
      if (v.is_boolean()) return std::nullopt;
      return std::string("\"") + key + "\" must be a boolean, but is " + v.type_name();
    case Kind::kInt32:
      if (!v.is_number_integer()) {
        return std::string("\"") + key + "\" must be an integer, but is " + v.type_name();
      }
      // The same range test as ReadInt32, so a payload that passes here does not throw when read:
      // 2147483647 passes, 2147483648 fails.
      if (v.is_number_unsigned() ? v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                                 : std::in_range<int32_t>(v.get<int64_t>())) {
        return std::nullopt;
      }
      return std::string("\"") + key + "\" is out of range";
  }
  return std::nullopt;
}

struct FieldRule {
  const char* key;
  Kind kind;
  bool required;
};

std::optional<std::string> PayloadError(const json& data, std::initializer_list<FieldRule> rules) {
  if (!data.is_object()) return std::string("the payload must be an object, but is ") + data.type_name();
  // Rules are checked in the order given and only the first failure is reported.
  for (const FieldRule& rule : rules) {
    if (auto why = FieldError(data, rule.key, rule.kind, rule.required)) return why;
  }
  return std::nullopt;
}

std::optional<std::string> InstallCtrlError(const json& data) {
  return PayloadError(data, {{"code", Kind::kInt32, true},
                             {"app_id", Kind::kString, false},
                             {"source", Kind::kString, false}});
}

std::optional<std::string> AppInstallStateError(const json& data) {
  return PayloadError(data, {{"app_id", Kind::kString, true},
                             {"state", Kind::kString, true},
                             {"progress", Kind::kString, true},
                             {"completed_size", Kind::kString, true},
                             {"total_size", Kind::kString, true},
                             {"download_speed", Kind::kString, true},
                             {"is_installing_engine", Kind::kBool, true},
                             {"app_type", Kind::kInt32, false},
                             {"engine_name", Kind::kString, false}});
}

// A peer can send malformed payloads without end: their lines must not fill the disk.
ipc::RefusalLog& AppEventRefusals() {
  // Allocated once and never deleted, so the log is never destroyed and stays usable however late
  // a refusal arrives.
  static auto* log = new ipc::RefusalLog("malformed app events (50001)");
  return *log;
}
ipc::RefusalLog& InstallCtrlRefusals() {
  static auto* log = new ipc::RefusalLog("malformed install commands (50002)");
  return *log;
}

}  // namespace

void FlushInstallNotifyRefusals() {
  AppEventRefusals().Flush();
  InstallCtrlRefusals().Flush();
}

InstallCtrl ReadInstallCtrl(const json& data) {
  InstallCtrl ctrl;
  // Throws on a malformed payload; the handler in this file runs InstallCtrlError before calling
  // it.
  ctrl.code = ReadInt32(Required(data, "code"), "code");
  if (auto it = data.find("app_id"); it != data.end()) ctrl.app_id = ReadString(*it);
  if (auto it = data.find("source"); it != data.end()) ctrl.source = ReadString(*it);
  return ctrl;
}

InstallerAppInstallState ReadInstallerAppInstallState(const json& data) {
  InstallerAppInstallState s;
  s.app_id = ReadString(Required(data, "app_id"));
  s.state = ReadString(Required(data, "state"));
  s.progress = ReadString(Required(data, "progress"));
  s.completed_size = ReadString(Required(data, "completed_size"));
  s.total_size = ReadString(Required(data, "total_size"));
  s.download_speed = ReadString(Required(data, "download_speed"));
  // Read with json's own get<bool>, which throws for a non-boolean; AppInstallStateError has
  // checked the kind first.
  s.is_installing_engine = Required(data, "is_installing_engine").get<bool>();
  if (auto it = data.find("app_type"); it != data.end()) s.app_type = ReadInt32(*it, "app_type");
  if (auto it = data.find("engine_name"); it != data.end()) s.engine_name = ReadString(*it);
  return s;
}

void IInstallNotify::ExpectIpc() {
  ipc::GetIpcContext().msg_handler->Expect({ipc::kMsgAppEvent, ipc::kMsgInstallCtrl});
}

void IInstallNotify::InitIpc(const std::shared_ptr<IInstallNotify>& self) {
  // A null front-end registers nothing.
  if (!self) return;
  auto& ctx = ipc::GetIpcContext();
  // The handlers hold only a weak pointer, so they do not keep the front-end alive; after its end
  // they return false.
  const std::weak_ptr<IInstallNotify> weak = self;

  const bool app_event = ctx.msg_handler->Register({ipc::kMsgAppEvent, [weak](ipc::PacketPtr packet) {
    auto front = weak.lock();
    if (!front || !packet) return false;
    if (auto why = AppInstallStateError(packet->data)) {
      AppEventRefusals().Refused("Json parse error, please check InstallerAppInstallState, " + *why);
      return false;
    }
    front->OnAppEvent(ReadInstallerAppInstallState(packet->data));
    return true;
  }});
  // Only a registration that succeeded is recorded, so UninitIpc unregisters nothing it did not
  // register.
  if (app_event) self->ipc_messages_.push_back(ipc::kMsgAppEvent);

  const bool install_ctrl = ctx.msg_handler->Register({ipc::kMsgInstallCtrl, [weak](ipc::PacketPtr packet) {
    auto front = weak.lock();
    if (!front || !packet) return false;
    if (auto why = InstallCtrlError(packet->data)) {
      InstallCtrlRefusals().Refused("Json parse error, please check InstallCtrl, " + *why);
      return false;
    }
    front->OnUserInstallCtrl(ReadInstallCtrl(packet->data));
    return true;
  }});
  if (install_ctrl) self->ipc_messages_.push_back(ipc::kMsgInstallCtrl);

  // The stop-download query is answered only when install_action is 1.
  if (GlobalConfig::GetInstance()->install_action != 1) return;
  self->ipc_query_ = ctx.query_responser->Register({ipc::kQueryStopDownload, [weak](const json& data) -> json {
    const QueryChannel asked = ReadQueryChannel(data);
    if (!asked.valid) return nullptr;
    const auto* config = GlobalConfig::GetInstance();
    // Only a query naming this run's channel stops it; the reply is null in every case.
    if (asked.channel != config->install_config.channel_id) return nullptr;
    if (auto front = weak.lock()) {
      InstallCtrl stop;
      stop.code = InstallCtrl::kStop;
      stop.app_id = config->install_config.app_id.value_or("");
      stop.source = config->sdk_product;
      // The query is handed to the front-end as a user stop command carrying the configured app id
      // and SDK product.
      front->OnUserInstallCtrl(stop);
    }
    return nullptr;
  }});
}

void IInstallNotify::UninitIpc() {
  // The logs are flushed first, so refusals collected so far are written before the handlers go.
  FlushInstallNotifyRefusals();
  auto& ctx = ipc::GetIpcContext();
  for (int32_t id : ipc_messages_) ctx.msg_handler->Unregister(id);
  ipc_messages_.clear();
  // The query is unregistered only when InitIpc's registration succeeded, then the flag is cleared
  // so a second call does nothing.
  if (ipc_query_) ctx.query_responser->Unregister(ipc::kQueryStopDownload);
  ipc_query_ = false;
}
