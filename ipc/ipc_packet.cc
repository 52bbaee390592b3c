/*
 * Builds this process's packets, turns them into JSON and into the NUL-ended wire text, and reads
 * received text back, either throwing (FromWire through from_json) or not (TryFromWire,
 * TryQueryRequest). Both read paths cut the bytes at the first NUL with TextOf. Both require
 * integer "from", "to" and "msg_id" and a "data" key. Both take an optional key only when it is
 * present and of the right kind; an absent one leaves the struct's default in place. The
 * client-name table and the clock helpers for send stamps and receive cost live here as well.
 */
#include "ipc/ipc_packet.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include "common/json_input.h"
#include "common/win_util.h"
#include "platform/process.h"

namespace ipc {
namespace {

using nlohmann::json;

// Allocated once and never destroyed, so lookups still work while other statics are being torn
// down at exit.
const std::map<int32_t, std::string>& ClientNames() {
  static const auto* names = new std::map<int32_t, std::string>{
      {0, "UNKNOWN"},
      {10001, "AppStore"},
      {10002, "Emulator"},
      {10003, "Service"},
      {10004, "Update"},
      {10005, "Uninstall"},
      {10006, "Assistant"},
      {10007, "UNKNOWN"},
      {10008, "Installer"},
      {10009, "Launcher"},
      {10010, "VirtualFileSystem"},
      {10011, "InstallerDownloader"},
      {10013, "KorrinCrashNotifyHelper"},
      {10014, "KorrinHeadless"},
      {10015, "kAiAssistant"},
      {20001, "VizaraVev"},
      {20002, "ZozodeAssistant"},
      {30001, "DovazudeveSdk"},
      {40001, "DravoAppstore"},
      {50001, "BrellSdk"},
      {60001, "ZandorSdk"},
      {70001, "Rizado"},
  };
  return *names;
}

// Throws the library's own type_error 302, so callers catching json::exception see a wrong kind
// like any other library error.
[[noreturn]] void WrongType(const json& j, const char* key, const char* expected) {
  throw json::type_error::create(302, std::string("\"") + key + "\" must be " + expected, &j);
}

// Required key: at() throws out_of_range when it is absent.
int32_t Int32(const json& j, const char* key) { return JsonInteger<int32_t>(j.at(key), key); }

// Absent gives nothing; a present value must fit uint64_t or JsonInteger throws.
std::optional<uint64_t> OptionalUnsigned(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  return JsonInteger<uint64_t>(*it, key);
}

std::optional<bool> OptionalBool(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  if (!it->is_boolean()) WrongType(*it, key, "a boolean");
  return it->get<bool>();
}

std::optional<std::string> OptionalString(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  if (!it->is_string()) WrongType(*it, key, "a string");
  return it->get<std::string>();
}

// Elevation is queried once per process and cached, so every packet built here carries the same
// uac.
bool Elevated() {
  static const bool elevated = IsProcessElevated();
  return elevated;
}

}  // namespace

std::string GetClientName(int32_t client_type) {
  const auto& names = ClientNames();
  auto it = names.find(client_type);
  return it == names.end() ? "UNKNOWN" : it->second;
}

// to_process_id starts at 0; send_time_us is the moment of construction.
IpcPacket::IpcPacket(int32_t from, int32_t to, int32_t msg_id, const nlohmann::json& data, bool handle_self_ipc)
    : from(from),
      to(to),
      msg_id(msg_id),
      data(data),
      uac(Elevated()),
      handle_self_ipc(handle_self_ipc),
      send_time_us(NowMicros()),
      unique_id(NewGuidString()),
      from_process_id(platform::CurrentProcessId()),
      to_process_id(0) {}

// Optional fields are written only when set. A packet from either constructor has uac,
// handle_self_ipc and both process ids set, so those keys normally appear.
void to_json(json& j, const IpcPacket& p) {
  j = json::object();
  j["from"] = p.from;
  j["to"] = p.to;
  j["msg_id"] = p.msg_id;
  j["data"] = p.data;
  if (p.uac) j["uac"] = *p.uac;
  if (p.handle_self_ipc) j["handle_self_ipc"] = *p.handle_self_ipc;
  if (p.send_time_us) j["send_time_us"] = *p.send_time_us;
  if (p.from_process_id) j["from_process_id"] = *p.from_process_id;
  if (p.to_process_id) j["to_process_id"] = *p.to_process_id;
  if (p.unique_id) j["unique_id"] = *p.unique_id;
  if (p.response_channel) j["response_channel"] = *p.response_channel;
}

// An absent optional key leaves the field untouched, so a default-built packet keeps uac true,
// handle_self_ipc false and process ids 0.
void from_json(const json& j, IpcPacket& p) {
  if (!j.is_object()) throw json::type_error::create(302, "packet must be an object", &j);
  p.from = Int32(j, "from");
  p.to = Int32(j, "to");
  p.msg_id = Int32(j, "msg_id");
  p.data = j.at("data");
  if (auto v = OptionalBool(j, "uac")) p.uac = v;
  if (auto v = OptionalBool(j, "handle_self_ipc")) p.handle_self_ipc = v;
  if (auto v = OptionalUnsigned(j, "send_time_us")) p.send_time_us = v;
  if (auto v = OptionalString(j, "unique_id")) p.unique_id = v;
  if (auto v = OptionalUnsigned(j, "from_process_id")) p.from_process_id = v;
  if (auto v = OptionalUnsigned(j, "to_process_id")) p.to_process_id = v;
  if (auto v = OptionalString(j, "response_channel")) p.response_channel = v;
}

// The trailing NUL is where the receiver's TextOf ends the text.
std::string ToWire(const IpcPacket& packet) {
  std::string text = json(packet).dump();
  text.push_back('\0');
  return text;
}

// Example: the bytes "{}\0xyz" with size 6 give "{}". Six bytes with no NUL give all six. A null
// pointer or size 0 gives "".
std::string TextOf(const void* data, size_t size) {
  if (!data || size == 0) return {};
  const auto* bytes = static_cast<const char*>(data);
  const void* nul = std::memchr(bytes, '\0', size);
  const size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - bytes) : size;
  return std::string(bytes, length);
}

namespace {

// The checks of from_json, made without throwing: a peer's bad packet is an everyday event,
// not an exception (every throw shows in the crash trace).
template <typename T>
bool IntegerAt(const json& j, const char* key, T* out, std::string* error) {
  const auto it = j.find(key);
  if (it == j.end()) {
    *error = std::string("\"") + key + "\" is missing";
    return false;
  }
  const json& v = *it;
  // Integers are checked with std::in_range, so -1 for a uint64_t or 2^31 for an int32_t fails as
  // out of range rather than wrapping.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (std::in_range<T>(u)) return *out = static_cast<T>(u), true;
  } else if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (std::in_range<T>(i)) return *out = static_cast<T>(i), true;
  } else if (v.is_number_float()) {
    // Floats are truncated toward zero and accepted in [min, 2^digits). For int32_t that bound is
    // 2147483648.0, so 2147483647.9 becomes 2147483647 and 2147483648.0 is rejected.
    const double d = std::trunc(v.get<double>());
    const double low = static_cast<double>(std::numeric_limits<T>::min());
    const double high = std::ldexp(1.0, std::numeric_limits<T>::digits);
    if (d >= low && d < high) return *out = static_cast<T>(d), true;
  } else {
    *error = std::string("\"") + key + "\" must be a number";
    return false;
  }
  *error = std::string("\"") + key + "\" is out of range";
  return false;
}

template <typename T>
bool OptionalIntegerAt(const json& j, const char* key, std::optional<T>* out, std::string* error) {
  // Absent is success and leaves *out as it was.
  if (!j.contains(key)) return true;
  T v{};
  if (!IntegerAt(j, key, &v, error)) return false;
  *out = v;
  return true;
}

template <typename T>
bool OptionalAt(const json& j, const char* key, bool (json::*is)() const noexcept, const char* expected,
                std::optional<T>* out, std::string* error) {
  const auto it = j.find(key);
  if (it == j.end()) return true;
  if (!((*it).*is)()) {
    *error = std::string("\"") + key + "\" must be " + expected;
    return false;
  }
  *out = it->template get<T>();
  return true;
}

}  // namespace

// view.data points into `data`, so the view is valid only while that value lives. A missing or
// mistyped query_id gives nothing, and the reason is dropped.
std::optional<QueryRequestView> TryQueryRequest(const json& data) {
  if (!data.is_object()) return std::nullopt;
  const auto d = data.find("data");
  if (d == data.end()) return std::nullopt;
  QueryRequestView view{0, &*d};
  std::string error;
  if (!IntegerAt(data, "query_id", &view.query_id, &error)) return std::nullopt;
  return view;
}

std::optional<IpcPacket> TryFromWire(const void* data, size_t size, std::string* error) {
  std::string ignored;
  std::string& why = error ? *error : ignored;
  const std::string text = TextOf(data, size);
  // The nesting depth is checked on the raw text before parsing, so text nested past kMaxJsonDepth
  // never reaches the parser.
  if (JsonNestingDepth(text) > kMaxJsonDepth) {
    why = "nested too deeply";
    return std::nullopt;
  }
  // With exceptions off, a syntax error yields a discarded value instead of a throw.
  const json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    why = "not JSON";
    return std::nullopt;
  }
  if (!j.is_object()) {
    why = "packet must be an object";
    return std::nullopt;
  }
  IpcPacket p;
  // Checks run in order and stop at the first failure, so `why` names only that first problem.
  if (!IntegerAt(j, "from", &p.from, &why) || !IntegerAt(j, "to", &p.to, &why) ||
      !IntegerAt(j, "msg_id", &p.msg_id, &why)) {
    return std::nullopt;
  }
  const auto d = j.find("data");
  if (d == j.end()) {
    why = "\"data\" is missing";
    return std::nullopt;
  }
  p.data = *d;
  std::optional<bool> uac, self;
  if (!OptionalAt(j, "uac", &json::is_boolean, "a boolean", &uac, &why) ||
      !OptionalAt(j, "handle_self_ipc", &json::is_boolean, "a boolean", &self, &why) ||
      !OptionalIntegerAt(j, "send_time_us", &p.send_time_us, &why) ||
      !OptionalAt(j, "unique_id", &json::is_string, "a string", &p.unique_id, &why) ||
      !OptionalIntegerAt(j, "from_process_id", &p.from_process_id, &why) ||
      !OptionalIntegerAt(j, "to_process_id", &p.to_process_id, &why) ||
      !OptionalAt(j, "response_channel", &json::is_string, "a string", &p.response_channel, &why)) {
    return std::nullopt;
  }
  if (uac) p.uac = uac;
  if (self) p.handle_self_ipc = self;
  return p;
}

// The throwing counterpart: ParseJsonInput and from_json raise on bad input.
IpcPacket FromWire(const void* data, size_t size) {
  IpcPacket packet;
  from_json(ParseJsonInput(TextOf(data, size)), packet);
  return packet;
}

// Wall-clock time, comparable with a peer's stamp but able to step backwards, which is why
// ReceiveCostUs allows a negative result.
uint64_t NowMicros() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// Example: now 5 and sent 8 give -3. Now UINT64_MAX and sent 0 give INT64_MAX. The negative side
// stops at -INT64_MAX.
int64_t ReceiveCostUs(uint64_t now_us, uint64_t sent_us) {
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (now_us >= sent_us) return static_cast<int64_t>(std::min(now_us - sent_us, kMax));
  return -static_cast<int64_t>(std::min(sent_us - now_us, kMax));
}

}  // namespace ipc
