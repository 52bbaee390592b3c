// The process-wide graphics facts: OpenGL vendor, renderer and version, the highest core
// profile granted, a vendor class, and from a dxdiag report the OpenGL adapter's driver
// and a second adapter. Kept in HKLM <product key>\Env\GraphicInfo (per executable name
// for the OpenGL values, shared "dxdiag.exe" for the rest) and probed again after seven
// days (per-user stamp in HKCU).
// Every member may be called from any thread; readers get whole copies. Nothing throws:
// a failed probe keeps the loaded values, registry failures fold into defaults.
// One probe per object: a caller that comes while it runs waits for that one, and once it
// has ended (answered or not) no other starts. A stop (Stop, StopGraphicsDetection, or the
// calling thread's HttpStopScope) ends the probe's helper and every wait on its facts; the
// facts then stay as loaded.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <istream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/gl_probe.h"

// One adapter of a dxdiag report.
struct GpuCard {
  std::string card_name;
  std::string manufacturer;
  std::string driver_version;
  std::string driver_date;
  bool operator==(const GpuCard&) const = default;
};

// The facts as one copy.
struct GraphicFacts {
  int32_t opengl_major_version = 0;
  int32_t opengl_minor_version = 0;
  std::string opengl_vendor;
  std::string opengl_renderer;
  std::string opengl_version = "0.0.0";
  std::string vendor_class;
  std::string opengl_driver_version;
  std::string opengl_driver_publish_date;
  std::string second_gc_vendor;
  std::string second_gc_renderer;
  std::string second_gc_driver_version;
  std::string second_gc_driver_publish_date;
  int32_t graphic_card_count = 0;
};

// "NVIDIA", "AMD", "Intel", "Qualcomm", "Microsoft" or "UNKNOWN".
std::string ClassifyGpuVendor(const std::string& vendor, const std::string& renderer);

// The core-profile versions tried, highest first.
const std::vector<std::pair<int, int>>& OpenglCoreLadder();

// The executable's name with ".exe" replaced by "_" ("VelmoroStore_dxdiag.log" follows).
std::wstring MakeDxdiagLogName(const std::wstring& exe_name);
// The display adapters of a dxdiag text report, as the product reads it: nothing before
// the "Display Devices" header, one card per "Card name:" closed by "Driver Date/Size:",
// reading ends at "Sound Devices". Reads at most 16 MiB, lines of at most 64 KiB, 64 cards.
std::vector<GpuCard> ParseDxdiagReport(std::istream& in);

// Runs System32's dxdiag with "/t" and the quoted report path, waiting at most 60 s (a
// dxdiag still running then is ended); true when it exited with 0.
bool RunDxdiag(const std::wstring& report_path);

class GraphicInfoDetector {
 public:
  // Asks the helper for the ladder; ends it, without an answer, once `stopped` says so.
  using Prober = std::function<std::optional<platform::OpenGlFacts>(const std::vector<std::pair<int, int>>& ladder,
                                                                    const std::function<bool()>& stopped)>;
  // Runs dxdiag /t into `report_path` (Windows path); true when it exited with 0.
  using DxdiagRunner = std::function<bool(const std::wstring& report_path)>;

  struct Options {
    std::wstring exe_name;                        // default: the running executable's
    Prober prober;                                // default: platform::ProbeOpenGl
    DxdiagRunner dxdiag;                          // default: System32's dxdiag, 60 s limit
    std::function<int64_t()> clock;               // ms since 1970; default: system clock
    std::chrono::milliseconds delay_tick{1000};   // the delayed scan waits 60 of these
  };

  static GraphicInfoDetector& GetInstance();
  // Loads the cached values. Tests make their own; the process uses GetInstance.
  explicit GraphicInfoDetector(Options options);
  // Asks the delayed scan to stop and waits for any scan this object started.
  ~GraphicInfoDetector();
  GraphicInfoDetector(const GraphicInfoDetector&) = delete;
  GraphicInfoDetector& operator=(const GraphicInfoDetector&) = delete;

  // Probes when the stamp is seven days old (or missing), saves, renews the stamp.
  void FetchOpenglInfo();
  // FetchOpenglInfo, then waits for ready.
  void FetchOpenglInfoAndWait();
  // Ends a running probe (its helper is killed within about 100 ms) and every wait on it
  // at once, and keeps any later probe and scan of this object from starting. Final.
  void Stop();

  GraphicFacts facts() const;
  bool ready() const;

  // The delayed (about 60 s) dxdiag scan; at most one scan of either kind per object.
  void DelayGetSecondGraphicCardInfo();
  // The first list given to this object chooses the second card; later lists are ignored.
  void ApplyCardList(const std::vector<GpuCard>& cards);
  // The dxdiag report of this object's executable name, then its cards (empty when
  // dxdiag fails or the report cannot be read).
  std::vector<GpuCard> ScanDxdiagDisplayDevices();
  // Body of the scan started after a probe (exposed for tests; normally on the
  // object's own thread).
  void DxdiagScanThread();
  // Waits for the scan this object started, if any (tests).
  void WaitForScan();

  const std::wstring& exe_name() const { return options_.exe_name; }

 private:
  void LoadOpenglValues();
  void LoadDxdiagValues();
  bool SaveOpenglValues();
  void SaveDxdiagValues();
  // True when the prober answered.
  bool ProbeOpengl(const std::function<bool()>& stopped);
  // This object's stop, the process's, or the calling thread's.
  bool Stopped() const;
  bool HasStoredCardCount();
  void ChooseSecondCard(std::vector<GpuCard> cards);
  void StartScan(bool delayed);
  bool IsStoreProcess() const;

  std::wstring ReadGraphicInfoString(const std::wstring& name, bool dxdiag) const;
  uint64_t ReadGraphicInfoQword(const std::wstring& name, bool dxdiag) const;
  bool WriteGraphicInfoString(const std::wstring& name, const std::string& value, bool dxdiag) const;
  bool WriteGraphicInfoQword(const std::wstring& name, uint64_t value, bool dxdiag) const;
  std::wstring SubKey(bool dxdiag) const;

  Options options_;

  mutable std::mutex state_mutex_;  // after pending_mutex_
  std::condition_variable ready_condition_;
  GraphicFacts facts_;
  bool ready_ = false;

  std::mutex pending_mutex_;
  std::vector<GpuCard> pending_cards_;

  std::once_flag scan_started_;
  std::once_flag card_list_applied_;
  std::mutex task_mutex_;
  std::future<void> delay_task_;
  std::mutex stop_mutex_;
  std::condition_variable stop_condition_;
  std::atomic<bool> stop_{false};
  bool process_wide_ = false;  // GetInstance's: StopGraphicsDetection stops it too

  enum class ProbeState { kNone, kRunning, kEnded };
  ProbeState probe_state_ = ProbeState::kNone;  // guarded by state_mutex_
};

// The stop of every road that ends the run (a signal, a lost display, a confirmed quit, an
// IPC stop, shutdown): the process's detector ends its probe and the waits on it at once,
// and starts none afterwards, also when it is first made after this call.
void StopGraphicsDetection();
