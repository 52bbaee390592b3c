// The report SDK's entry points: configuration, the parameters every event carries, the
// hand-over of events to the transport, and the report device id.
//
// The static members are the executable's exported interface (it is linked so that its
// symbols are visible to the dynamic linker). Calling order: InitSDK, set_common_params,
// set_common_param_getters, then Report from any thread; UninitSDK last. MarletDeviceId
// works at any time, from any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "marlet_sdk/src/report/marlet_config.h"

namespace Marlet {
// An event to be kept for a later run rather than sent by this one.
struct KeptEvent {
  std::string event_code;
  ParamMap params;
  int64_t event_time_ms = 0;  // milliseconds since 1970, when it was reported
};
}  // namespace Marlet

class MarletClient {
 public:
  using GetterMap = std::map<std::string, std::function<std::string()>>;

  // Keeps the configuration (debug mode swaps in the debug key and keeps the SDK log on;
  // otherwise the log goes off), fixes the settings files and starts the transport.
  static void InitSDK(const MarletConfig& config);
  static void UninitSDK();
  // Merges `params` (values repaired to UTF-8) into the common map; adds "A3" (the device
  // id) when the map has none.
  static void set_common_params(const Marlet::ParamMap& params);
  static const Marlet::ParamMap& common_params();
  static void set_common_param_getters(const GetterMap& getters);
  static const GetterMap& common_param_getters();
  static const MarletConfig& config();
  // Builds the event's parameters and queues one request. An empty event code is dropped;
  // a request whose package could not be built is queued all the same (the transport
  // stores it and builds the package again on its next attempt).
  static void Report(const std::string& event_code, const Marlet::ParamMap& params, Marlet::RequestPriority priority);
  // Stores events for a later run to send, in the order given, without packing them: they
  // get their parameters as Report gives them (the next "seq" values, one log number
  // each), with the getters, the settings and the common map read once for all, and go to
  // the store in one transaction. For a process that ends before it could send them.
  // Returns once the write is done (or failed), at the latest about two seconds on when
  // another process holds the store: the number of events now stored, all or none. Events
  // not stored are written again by the transport on a later pass or at its stop, and
  // counted as lost there if that fails too (TransportMgr::lost_at_stop).
  static size_t Keep(std::vector<Marlet::KeptEvent> events);
  // 32 lower-case hexadecimal digits; the machine id, made at most once for the processes
  // that run one executable file at the same time.
  static const std::string& MarletDeviceId();

 protected:
  static Marlet::ParamMap PrepareParams(const std::string& event_code, const Marlet::ParamMap& params,
                                        int64_t event_time_ms);

 private:
  // What PrepareParams reads from files and getters, read once for several events.
  struct Readings {
    std::string file_name;   // "A67"
    std::string seq_time;    // "A88"
    Marlet::ParamMap getter_values;
  };
  // What every event of one batch carries alike: the common map, the fixed keys and the
  // getters' values, in their order of precedence; which of the per-event fixed keys a
  // getter owns.
  struct Shared {
    Marlet::ParamMap base;
    bool getter_owns[6] = {};
  };
  static Readings Read();
  static Shared BuildShared(const Readings& readings);
  static Marlet::ParamMap BuildParams(const std::string& event_code, const Marlet::ParamMap& params,
                                      int64_t event_time_ms, const std::string& log_number, const Shared& shared);
};

namespace Marlet {

// The key that replaces the configured one in debug mode.
inline constexpr char kDebugAppKey[] = "DBG7R2VELM0Q4K8Z";

// The device-id slot shared by the processes of one executable file: state word (0 empty,
// 0xFF being filled, 1 ready), reserved bytes, then the 16-byte machine id.
inline constexpr size_t kDeviceSlotSize = 32;
inline constexpr uint32_t kSlotEmpty = 0, kSlotFilling = 0xFF, kSlotReady = 1;
// A filler that left the slot at 0xFF for this long is taken to have died.
inline constexpr int kSlotStaleMs = 2000;
// The slot's object name: after the device and inode of the running executable.
std::string DeviceSlotName();

// A GUID in the "%08lX-%04hX-%04hX-%02hhX%02hhX-%02hhX…" form; empty when none can be made.
std::string NewLogId();

// Tests only: forgets the common maps, the sequence counter and the kept configuration,
// as in a new process (the device id stays).
void ResetClientForTesting();
// Tests only: forgets the device id and lets go of its slot, as in a new process, so that
// the next MarletDeviceId reads the slot of the namespace then in force. Call while no
// other thread asks for the id; references to the id taken before see the new one.
void ResetDeviceIdForTesting();

}  // namespace Marlet
