// The Windows machine the installer lives on: one folder (the machine root) holding
// the drives, the registry and a small machine description.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/registry.h"

namespace platform {

enum class DriveKind { kFixed, kRemovable, kUsb };

struct Drive {
  wchar_t letter = L'C';
  std::string file_system = "NTFS";
  DriveKind kind = DriveKind::kFixed;
  bool ssd = true;
  // When set, these replace what statvfs reports for the drive's folder.
  std::optional<uint64_t> free_bytes;
  std::optional<uint64_t> total_bytes;
};

enum class KnownFolder {
  kTemp,             // C:\Users\U\AppData\Local\Temp
  kRoamingAppData,   // C:\Users\U\AppData\Roaming
  kLocalAppData,     // C:\Users\U\AppData\Local
  kProgramFiles,     // C:\Program Files
  kProgramData,      // C:\ProgramData
  kDesktop,          // C:\Users\U\Desktop
  kStartMenuPrograms,// C:\ProgramData\Microsoft\Windows\Start Menu\Programs
  kUserProfile,      // C:\Users\U
  kWindows,          // C:\Windows
  kSystem32,         // C:\Windows\System32
};

// The screen GetDC and GetDeviceCaps would describe.
struct DisplayDescription {
  uint32_t width_px = 1920;
  uint32_t height_px = 1080;
  uint32_t dpi = 96;        // LOGPIXELSX
  uint32_t width_mm = 0;    // HORZSIZE
  uint32_t height_mm = 0;   // VERTSIZE
};

// Threads working on one machine. Joined before that machine goes away; whoever else
// holds the set (an owner living until exit) can join them too.
class MachineWorkers {
 public:
  ~MachineWorkers() { JoinAll(); }
  void Adopt(std::thread worker);
  void JoinAll();

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

struct MachineHostSide;

// The steps of a new root's seed, in the order a seeding run passes them.
enum class SeedStep {
  kLocked,              // the root's lock is held; nothing of the seed made yet
  kMarked,              // the seed is marked unfinished
  kRegistryMade,        // registry.db is there
  kFoldersMade,         // the drive folders and the known folders are there
  kFactsWritten,        // the Windows facts are in the registry
  kDescriptionWritten,  // machine.json is written beside its place, not yet renamed in
  kDescribed,           // machine.json is in place; the unfinished mark not yet removed
};

// The points of a read of a root that has no description (a run's first look, velmoro-reg's)
// where a seed under way can change what is read: SQLite's files come and go beside the
// registry while its run writes or closes it.
enum class RootReadStep {
  kRegistryEntryListed,  // a registry file's name is listed (`entry`), not yet examined
  kRegistryListed,       // every registry file is listed and examined; none measured or copied yet
};

// Rooms above platform/ see Windows paths only; platform/host_path.h maps them to the host.
class Machine {
 public:
  // Opens the machine at `root`, creating and seeding it when it is new. Safe when
  // several processes open the same new root at once.
  explicit Machine(std::string root);
  ~Machine();

  // The process's machine: VELMORO_MACHINE_ROOT, else a per-user default folder.
  // Created on first use; lives until process exit.
  static Machine& Current();
  // Tests only: makes Current() return `machine` (not owned) until called again with
  // nullptr. Call while no other thread uses Current().
  static void SetCurrentForTesting(Machine* machine);
  // Tests only: `hook` is called at each step of every seed this process makes (nullptr:
  // none), so that a test can end a seeding process at a step of its choice.
  static void SetSeedStepHookForTesting(void (*hook)(SeedStep step));
  // Tests only: `hook` is called at each step of every root read this process makes
  // (nullptr: none), with the entry the step names (else empty), so that a test can change
  // the root at the moment another process's work would.
  static void SetRootReadHookForTesting(void (*hook)(RootReadStep step, const std::string& entry));
  // Opens the process's machine and checks that its root can be written, before anything
  // relies on it. Empty when it can; else a message naming the path and the cause (a file
  // where the root should be, a read-only folder, a registry that is no database). Never
  // throws; with a machine set for testing it checks nothing. After a refusal the process's
  // machine has no registry (nothing of the run stays in the root): the caller ends.
  static std::string CheckCurrent();

  const std::wstring& user_name() const { return user_; }

  std::wstring KnownFolderPath(KnownFolder folder) const;
  // As GetTempPathW: the temporary folder with a trailing backslash.
  std::wstring TempPath() const;

  std::vector<Drive> drives() const { return drives_; }
  // Replaces the drive table (kept in the root, so other processes see it).
  void SetDrives(std::vector<Drive> drives);

  // Display names Windows Security Center lists as antivirus products (none by default).
  std::vector<std::wstring> antivirus_names() const;
  void SetAntivirusNames(std::vector<std::wstring> names);
  // The screen; absent (the default) means no device context can be had.
  std::optional<DisplayDescription> display() const;
  void SetDisplay(std::optional<DisplayDescription> display);
  // The host's KVM device node: the virtualisation driver stand-in reports virtualisation
  // as usable only when it exists ("/dev/kvm" unless the machine names another).
  std::string kvm_device() const;
  void SetKvmDevice(std::string node);

  reg::Registry& registry() { return *registry_; }
  // Background work that reads or writes this machine.
  const std::shared_ptr<MachineWorkers>& workers() const { return workers_; }

 private:
  void LoadOrSeed();
  void LoadDescription(const std::string& text);
  // `again`: the root holds a seed that was cut short.
  void Seed(bool again);
  void LoadExtras(const nlohmann::json& j);
  // Replaces machine.json whole and puts it on disk. `seeding`: it ends a seed, so a write
  // that fails throws (the seed stays marked unfinished); a setter's failed write goes unsaid.
  void SaveDescription(bool seeding = false) const;

  friend struct MachineHostSide;  // platform/host_path.h: the host side of the machine

  std::string root_;  // host folder
  std::wstring user_;
  std::vector<Drive> drives_;
  std::vector<std::wstring> antivirus_names_;
  std::optional<DisplayDescription> display_;
  std::string kvm_device_;
  std::unique_ptr<reg::Registry> registry_;
  std::shared_ptr<MachineWorkers> workers_ = std::make_shared<MachineWorkers>();
};

}  // namespace platform
