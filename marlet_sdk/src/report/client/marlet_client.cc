#include "marlet_sdk/src/report/client/marlet_client.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "marlet_sdk/src/report/log/marlet_logger.h"
#include "marlet_sdk/src/report/machine_id/seq_id_generator.h"
#include "marlet_sdk/src/report/settings/settings_store.h"
#include "marlet_sdk/src/report/transport/marlet_request.h"
#include "marlet_sdk/src/report/transport/transport_mgr.h"
#include "marlet_sdk/src/report/utils/marletutils.h"
#include "platform/named_objects.h"
#include "platform/process.h"

#define CLIENT_LOG(level, function) \
  ::Marlet::LogStream(level, __FILE__, function, __LINE__, static_cast<int>(::platform::CurrentThreadId()))

namespace {

// The process-wide state lives until the process ends (never destroyed, so reports made
// while static objects are torn down still find it).
struct ClientState {
  MarletConfig config;
  Marlet::ParamMap common_params;
  MarletClient::GetterMap getters;
  std::atomic<uint64_t> seq{0};
};

ClientState& State() {
  static auto* state = new ClientState;
  return *state;
}

std::string HexOf(const uint8_t* bytes, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

// Waits while another process fills the slot; past the stale limit this process makes
// the id itself (the generator is idempotent on one machine: its profile file and folder
// lock make every maker arrive at the same id).
void FillFromSlot(uint8_t* slot, uint8_t id[16]) {
  std::atomic_ref<uint32_t> state(*reinterpret_cast<uint32_t*>(slot));
  uint32_t expected = Marlet::kSlotEmpty;
  if (state.compare_exchange_strong(expected, Marlet::kSlotFilling)) {
    SentrixMacID::CSeqIDGenerator().Generate(slot + 16);
    std::memcpy(id, slot + 16, 16);
    state.store(Marlet::kSlotReady, std::memory_order_release);
    return;
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(Marlet::kSlotStaleMs);
  while (state.load(std::memory_order_acquire) == Marlet::kSlotFilling) {
    if (std::chrono::steady_clock::now() >= give_up) {
      SentrixMacID::CSeqIDGenerator().Generate(id);
      // Take the slot over only from the stale filler; a filler that finished meanwhile
      // wrote the same id.
      uint32_t stale = Marlet::kSlotFilling;
      if (state.compare_exchange_strong(stale, Marlet::kSlotFilling + 1)) {
        std::memcpy(slot + 16, id, 16);
        state.store(Marlet::kSlotReady, std::memory_order_release);
      }
      return;
    }
    std::this_thread::yield();
  }
  if (state.load(std::memory_order_acquire) == Marlet::kSlotReady) {
    std::memcpy(id, slot + 16, 16);
  } else {
    // A state this SDK never writes (or a take-over still under way): no bytes to trust.
    SentrixMacID::CSeqIDGenerator().Generate(id);
  }
}

// Held for the life of the process, as an image section is while the image is loaded.
platform::kobj::SharedMemory& DeviceSlot() {
  static auto* shared = new platform::kobj::SharedMemory;
  return *shared;
}

// The id is made once per process; only a test starts it over (ResetDeviceIdForTesting).
std::atomic<std::once_flag*>& DeviceIdOnce() {
  static std::atomic<std::once_flag*> once{new std::once_flag};
  return once;
}

std::string& DeviceIdText() {
  static auto* id = new std::string;
  return *id;
}

std::string MakeDeviceId() {
  uint8_t id[16] = {};
  platform::kobj::SharedMemory* shared = &DeviceSlot();
  if (shared->Open(Marlet::DeviceSlotName(), Marlet::kDeviceSlotSize) && shared->size() >= Marlet::kDeviceSlotSize) {
    FillFromSlot(static_cast<uint8_t*>(shared->data()), id);
  } else {
    SentrixMacID::CSeqIDGenerator().Generate(id);
  }
  return HexOf(id, 16);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace Marlet {

std::string DeviceSlotName() {
  // The running image itself, even after its file was replaced: the slot of a running
  // process never changes. A host fact, with no Windows name.
  struct stat st {};
  if (::stat("/proc/self/exe", &st) != 0) return "Global\\MarletDeviceSlot";
  char name[96];
  std::snprintf(name, sizeof name, "Global\\MarletDeviceSlot_%llx_%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return name;
}

std::string NewLogId() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 1
  const unsigned long data1 = (unsigned long)b[0] << 24 | (unsigned long)b[1] << 16 | (unsigned long)b[2] << 8 | b[3];
  const unsigned short data2 = static_cast<unsigned short>(b[4] << 8 | b[5]);
  const unsigned short data3 = static_cast<unsigned short>(b[6] << 8 | b[7]);
  char out[40];
  std::snprintf(out, sizeof out, "%08lX-%04hX-%04hX-%02hhX%02hhX-%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX", data1, data2,
                data3, b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

void ResetDeviceIdForTesting() {
  delete DeviceIdOnce().exchange(new std::once_flag);
  DeviceIdText().clear();
  DeviceSlot().Close();
}

void ResetClientForTesting() {
  auto& s = State();
  s.config = MarletConfig{};
  s.common_params.clear();
  s.getters.clear();
  s.seq = 0;
}

}  // namespace Marlet

void MarletClient::InitSDK(const MarletConfig& config) {
  auto& s = State();
  if (&config != &s.config) s.config = config;
  if (s.config.debug) {
    s.config.app_key = Marlet::kDebugAppKey;
  } else {
    Marlet::SetLogDisabled(true);
  }
  Marlet::SetKeptConfig(s.config);
  // Fixed from the effective key now, so no report can fix them without one.
  GetMarletIniPath();
  GetPexoIniPath();
  TransportMgr::GetInstance().Start();
  CLIENT_LOG(1, "MarletClient::InitSDK") << "sdk init debug:" << (s.config.debug ? "true" : "false")
                                         << ", db path:" << s.config.db_dir;
}

void MarletClient::UninitSDK() { TransportMgr::GetInstance().Stop(); }

void MarletClient::set_common_params(const Marlet::ParamMap& params) {
  auto& s = State();
  utils::ConvertParams(s.common_params, params, true);
  if (!s.common_params.count("A3")) s.common_params["A3"] = MarletDeviceId();
  CLIENT_LOG(1, "MarletClient::set_common_params") << "Live Debug Device Id: " << s.common_params["A3"];
}

const Marlet::ParamMap& MarletClient::common_params() { return State().common_params; }

void MarletClient::set_common_param_getters(const GetterMap& getters) { State().getters = getters; }

const MarletClient::GetterMap& MarletClient::common_param_getters() { return State().getters; }

const MarletConfig& MarletClient::config() { return State().config; }

void MarletClient::Report(const std::string& event_code, const Marlet::ParamMap& params,
                          Marlet::RequestPriority priority) {
  if (event_code.empty()) {
    CLIENT_LOG(3, "MarletClient::Report") << "MakeMarletRequest FAILED. event_code: " << event_code;
    return;
  }
  const int64_t event_time = NowMs();
  auto request = std::make_shared<MarletRequest>(event_code, PrepareParams(event_code, params, event_time));
  request->priority = priority;
  request->event_time = event_time;
  if (request->package.empty()) {
    // Kept all the same: the transport stores the request and packs it again when it retries.
    CLIENT_LOG(3, "MarletClient::Report") << "MakeMarletRequest FAILED. event_code: " << event_code;
  }
  TransportMgr::GetInstance().Enqueue(std::move(request));
}

const std::string& MarletClient::MarletDeviceId() {
  std::call_once(*DeviceIdOnce().load(), [] { DeviceIdText() = MakeDeviceId(); });
  return DeviceIdText();
}

Marlet::ParamMap MarletClient::PrepareParams(const std::string& event_code, const Marlet::ParamMap& params,
                                             int64_t event_time_ms) {
  const Shared shared = BuildShared(Read());
  return BuildParams(event_code, params, event_time_ms, utils::Utf16ToUtf8(NextLogId().c_str(), -1), shared);
}

MarletClient::Readings MarletClient::Read() {
  Readings r;
  r.file_name = utils::Utf16ToUtf8(utils::GetProcessFileName().c_str(), -1);
  r.seq_time = utils::Utf16ToUtf8(GetSeqTime().c_str(), -1);
  for (const auto& [key, getter] : State().getters) {
    std::string value;
    if (getter) value = getter();
    r.getter_values[key] = utils::ToValidUtf8(value);
  }
  return r;
}

namespace {

// The fixed keys whose values differ from one event to the next.
constexpr const char* kPerEventKeys[] = {"event_time", "event_code", "seq", "log_id", "A34", "A100"};

}  // namespace

MarletClient::Shared MarletClient::BuildShared(const Readings& readings) {
  auto& s = State();
  Shared shared;
  Marlet::ParamMap& out = shared.base;
  // In the order of precedence: the common map over the event's own parameters (merged in
  // per event, under these), the fixed keys over the common map, the getters over all.
  out = s.common_params;
  const std::string& device_id = MarletDeviceId();
  out["log_version"] = Marlet::kSdkVersion;
  out["report_count"] = "0";
  out["platform"] = Marlet::kSdkPlatform;
  out["A3"] = device_id;
  out["A99"] = "Y";
  out["A50"] = device_id;
  out["A67"] = readings.file_name;
  out["A88"] = readings.seq_time;
  // Placeholders, so an event parameter of the same name never shows through; each event
  // sets its own value unless a getter owns the key.
  for (const char* key : kPerEventKeys) out[key];
  for (const auto& [key, value] : readings.getter_values) out[key] = value;
  for (size_t i = 0; i < std::size(kPerEventKeys); ++i) shared.getter_owns[i] = readings.getter_values.count(kPerEventKeys[i]) > 0;
  return shared;
}

Marlet::ParamMap MarletClient::BuildParams(const std::string& event_code, const Marlet::ParamMap& params,
                                           int64_t event_time_ms, const std::string& log_number,
                                           const Shared& shared) {
  Marlet::ParamMap out = shared.base;
  // Every key of the shared map wins over the event's own.
  for (const auto& [key, value] : params) {
    auto at = out.lower_bound(key);
    if (at == out.end() || at->first != key) out.emplace_hint(at, key, utils::ToValidUtf8(value));
  }
  const std::string time = std::to_string(event_time_ms);
  const std::string values[] = {time, event_code, std::to_string(State().seq.fetch_add(1)), Marlet::NewLogId(), time,
                                log_number};
  for (size_t i = 0; i < std::size(kPerEventKeys); ++i)
    if (!shared.getter_owns[i]) out[kPerEventKeys[i]] = values[i];
  return out;
}

size_t MarletClient::Keep(std::vector<Marlet::KeptEvent> events) {
  if (events.empty()) return 0;
  // Read once for all: the getters, the settings files and the common map, and one write
  // of the settings file for every log number the events take.
  const Shared shared = BuildShared(Read());
  int64_t number = ReserveLogIds(static_cast<int64_t>(events.size()));
  std::vector<std::shared_ptr<MarletRequest>> requests;
  requests.reserve(events.size());
  for (auto& e : events) {
    if (e.event_code.empty()) continue;
    auto request = std::make_shared<MarletRequest>(e.event_code, Marlet::ParamMap{}, MarletRequest::StoreOnly{});
    request->params = BuildParams(e.event_code, e.params, e.event_time_ms, std::to_string(number++), shared);
    e.params.clear();
    request->priority = 0;
    request->event_time = e.event_time_ms;
    requests.push_back(std::move(request));
  }
  // One hand-over: the store writes them in one transaction before this returns.
  return TransportMgr::GetInstance().Keep(std::move(requests));
}
