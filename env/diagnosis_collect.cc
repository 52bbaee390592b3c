#include "env/diagnosis_collect.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/component_type.h"
#include "common/http_transport.h"
#include "common/product_paths.h"
#include "env/diagnosis_log.h"
#include "env/diagnosis_pack.h"
#include "platform/event_log.h"
#include "platform/machine.h"
#include "platform/named_objects.h"
#include "platform/nofollow_fs.h"
#include "platform/text.h"

namespace nf = platform::nofollow;

namespace {

// Folder walks stop this deep; deeper trees are not a product's logs.
constexpr int kMaxWalkDepth = 32;

std::wstring Join(std::wstring folder, std::wstring_view name) {
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  folder += L'\\';
  folder += name;
  return folder;
}

std::atomic<uint64_t> g_budget{kMaxDiagnosisBytes};

// Copies into W within the budget that W has left.
class WFolder {
 public:
  explicit WFolder(const std::wstring& w) : dir_(nf::OpenFolder(w)) {
    if (!dir_.valid()) return;
    uint64_t used = 0;
    for (const nf::Entry& e : nf::List(dir_.get())) used += e.size;
    const uint64_t budget = g_budget.load();
    left_ = used >= budget ? 0 : budget - used;
  }
  bool valid() const { return dir_.valid(); }
  uint64_t left() const { return left_; }

  // `size` as listed; `cap` bounds what one file may give.
  void Copy(int src, const std::string& name, uint64_t size, const std::string& dst_name, uint64_t cap) {
    // A stopped collection copies nothing more: shutdown waits for it.
    if (!dir_.valid() || !nf::IsValidWindowsFileName(dst_name) || HttpStopRequested()) return;
    const uint64_t want = std::min(size, cap);
    if (want > left_) return;
    // A log of tens of MB takes seconds on a busy disk: the stop is also taken inside it.
    const int64_t n = nf::CopyFileAt(src, name, dir_.get(), dst_name, std::min(cap, left_),
                                     [] { return !HttpStopRequested(); });
    if (n > 0) left_ -= static_cast<uint64_t>(n);
  }

 private:
  nf::Fd dir_;
  uint64_t left_ = 0;
};

void TreatFile(WFolder& w, int dir, const nf::Entry& e, const std::string& prefix) {
  if (e.kind != nf::Kind::kFile || !nf::IsValidWindowsFileName(e.name) || !IsLogFileName(e.name)) return;
  w.Copy(dir, e.name, e.size, prefix + e.name, kMaxCollectedFileBytes);
}

void WalkLogs(WFolder& w, int dir, const std::string& prefix, int depth) {
  if (depth > kMaxWalkDepth) return;
  for (const nf::Entry& e : nf::List(dir)) {
    if (HttpStopRequested()) return;
    if (e.kind == nf::Kind::kFolder) {
      const nf::Fd sub = nf::OpenFolderAt(dir, e.name);
      if (sub.valid()) WalkLogs(w, sub.get(), prefix, depth + 1);
    } else {
      TreatFile(w, dir, e, prefix);
    }
  }
}

// Every folder under `dir`, at any depth, with its Windows path.
void WalkSetupFolders(int dir, const std::wstring& path, const std::wstring& w, int depth) {
  if (depth > kMaxWalkDepth) return;
  for (const nf::Entry& e : nf::List(dir)) {
    if (HttpStopRequested()) return;
    if (e.kind != nf::Kind::kFolder || !nf::IsValidWindowsFileName(e.name)) continue;
    const std::wstring sub_path = Join(path, platform::Utf8ToWide(e.name));
    CopyLogs("[setup-" + e.name + "]", Join(sub_path, L"logs"), w);
    const nf::Fd sub = nf::OpenFolderAt(dir, e.name);
    if (sub.valid()) WalkSetupFolders(sub.get(), sub_path, w, depth + 1);
  }
}

// A working folder of a hundred thousand copies takes seconds to remove. Once the stop is
// set, a removal goes on only this long (less when it finds the stop already set); what it
// leaves is removed at the start of the next run.
constexpr auto kStoppedRemovalSlice = std::chrono::milliseconds(1000);
constexpr auto kLateRemovalSlice = std::chrono::milliseconds(400);

std::function<bool()> RemovalKeepGoing() {
  const auto deadline = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  if (HttpStopRequested()) *deadline = std::chrono::steady_clock::now() + kLateRemovalSlice;
  return [deadline] {
    if (!HttpStopRequested()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (!*deadline) *deadline = now + kStoppedRemovalSlice;
    return now < **deadline;
  };
}

std::wstring WorkingFolder(const std::wstring& archive_folder) { return Join(archive_folder, L"VelmoroDiagnosis"); }

std::mutex& CollectMutex() {
  static std::mutex mutex;
  return mutex;
}

// Every installer of a user collects into the same product temporary folder, so one
// collection at a time across processes: another process's start would remove the
// working folder under this one's copies. Held for one collection; a holder that died
// leaves it free.
constexpr char kCollectLockName[] = "Global\\VelmoroDiagnosisCollect";
constexpr uint32_t kCollectLockSliceMs = 250;

class CrossProcessCollectLock {
 public:
  // Waits for the lock until it is free or the calling thread's stop is set. A name that
  // cannot be opened (another user's) guards nothing of ours: go on without it.
  // With `wait` false, only a lock that is free now is taken.
  explicit CrossProcessCollectLock(bool wait = true) {
    if (!mutex_.Open(kCollectLockName)) {
      acquired_ = true;
      return;
    }
    for (;;) {
      const platform::kobj::WaitResult r = mutex_.Lock(wait ? kCollectLockSliceMs : 0);
      if (r == platform::kobj::WaitResult::kSignaled || r == platform::kobj::WaitResult::kAbandoned) {
        held_ = acquired_ = true;
        return;
      }
      if (r == platform::kobj::WaitResult::kFailed || !wait || HttpStopRequested()) return;
    }
  }
  ~CrossProcessCollectLock() {
    if (held_) mutex_.Unlock();
  }
  CrossProcessCollectLock(const CrossProcessCollectLock&) = delete;
  CrossProcessCollectLock& operator=(const CrossProcessCollectLock&) = delete;
  // False when the wait was given up: the collection must not run.
  bool acquired() const { return acquired_; }

 private:
  platform::kobj::NamedMutex mutex_;
  bool held_ = false;
  bool acquired_ = false;
};

}  // namespace

void SetDiagnosisBudgetForTesting(uint64_t bytes) { g_budget.store(bytes ? bytes : kMaxDiagnosisBytes); }

bool IsLogFileName(const std::string& name) {
  return name.ends_with(".log") || name.ends_with(".xlog") || name.starts_with("logcatd") ||
         name.starts_with("tombstone") || name.starts_with("context_menu");
}

bool IsDottedVersion(const std::string& text) {
  // A scanner rather than a regular expression: the same language, without a matcher
  // whose recursion grows with the text.
  int runs = 0;
  size_t i = 0;
  while (true) {
    const size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == start) return false;
    ++runs;
    if (i == text.size()) return runs == 4;
    if (text[i] != '.' || runs == 4) return false;
    ++i;
  }
}

void CopyLogs(const std::string& prefix, const std::wstring& source, const std::wstring& w) {
  std::wstring parent;
  std::string name;
  if (!nf::SplitParent(source, &parent, &name)) return;
  const nf::Fd parent_dir = nf::OpenFolder(parent);
  if (!parent_dir.valid()) return;
  uint64_t size = 0;
  const nf::Kind kind = nf::KindAt(parent_dir.get(), name, &size);
  if (kind != nf::Kind::kFile && kind != nf::Kind::kFolder) return;
  WFolder out(w);
  if (!out.valid()) return;
  if (kind == nf::Kind::kFile) {
    TreatFile(out, parent_dir.get(), nf::Entry{name, kind, size}, prefix);
    return;
  }
  const nf::Fd dir = nf::OpenFolderAt(parent_dir.get(), name);
  if (dir.valid()) WalkLogs(out, dir.get(), prefix, 0);
}

void CollectSetupLogs(const std::wstring& w) {
  const std::wstring root = Join(ProductPaths::GetInstance().GetDataPath(), L"Component");
  const nf::Fd dir = nf::OpenFolder(root);
  if (dir.valid()) WalkSetupFolders(dir.get(), root, w, 0);
}

void CollectVersionLogs(const std::wstring& app_root, const std::wstring& w) {
  const nf::Fd dir = nf::OpenFolder(app_root);
  if (!dir.valid()) return;
  for (const nf::Entry& e : nf::List(dir.get())) {
    if (e.kind != nf::Kind::kFolder || !IsDottedVersion(e.name)) continue;
    const nf::Fd version = nf::OpenFolderAt(dir.get(), e.name);
    if (!version.valid() || nf::KindAt(version.get(), "logs") != nf::Kind::kFolder) continue;
    CopyLogs("[velmoro-" + e.name + "]", Join(Join(app_root, platform::Utf8ToWide(e.name)), L"logs"), w);
  }
}

void CollectTempLogs(const std::wstring& w) {
  static const std::pair<const wchar_t*, const char*> kFiles[] = {
      {L"uninstall.log", "[temp-uninstall]"},
      {L"launcher.log", "[temp-launcher]"},
      {L"velmoro_install.log", "[temp-install]"},
      {L"VelmoroStore_dxdiag.log", "[temp-dxdiag]"},
      {L"PC_LUMO_SDK.log", "[temp-PC_LUMO_SDK]"},
      {L"VelmoroVfs.exe.log", "[temp-vfs]"},
      {L"context_menu_ext.dll.log", "[temp-win10menu]"},
      {L"ZOzodeContextMenu.dll.log", "[temp-win11menu]"},
      {L"silent_process.log", "[temp-silent_process]"},
      {L"CEF_Velmoro.log", "[temp-cef]"},
      {L"CEF_VelmoroStore.log", "[temp-cef]"},
      {L"CEF_VelmoroAiAssistant.log", "[temp-cef]"},
  };
  const std::wstring temp = GetProductTempDir(kTempDirProduct);
  for (const auto& [file, prefix] : kFiles) CopyLogs(prefix, Join(temp, file), w);
}

void ExportEventLogs(const std::wstring& w) {
  static const wchar_t kQuery[] = L"Event[System[TimeCreated[timediff(@SystemTime) <= 259200000]]]";
  for (const wchar_t* channel : {L"Application", L"System"}) {
    // The exports count against W's budget like every file in it.
    const WFolder out(w);
    const uint32_t code = platform::eventlog::ExportLog(channel, kQuery, Join(w, std::wstring(channel) + L".evtx"),
                                                        platform::eventlog::kExportChannelPath, out.left());
    if (code != 0) {
      std::printf("EvtExportLog failed for initial export with %lu.\n", static_cast<unsigned long>(code));
      std::fflush(stdout);
    }
  }
}

bool Collect(const std::wstring& archive, const std::vector<std::wstring>& extra_files) {
  // Two runs into one folder would share one working folder.
  std::lock_guard lock(CollectMutex());
  const CrossProcessCollectLock others;
  if (!others.acquired()) return false;
  nf::Remove(archive);
  std::wstring folder;
  std::string archive_name;
  if (!nf::SplitParent(archive, &folder, &archive_name)) return false;
  const std::wstring w = WorkingFolder(folder);
  nf::Remove(w, RemovalKeepGoing());
  // Stopped while it cleared what an earlier one left: the rest goes at the next run's start.
  // Going on would only list that folder again for the last removal.
  if (HttpStopRequested()) return false;
  nf::OpenFolder(w, /*create=*/true);

  const ProductPaths& paths = ProductPaths::GetInstance();
  const std::wstring user_temp = platform::Machine::Current().TempPath();
  // Each step may take seconds; a stopped collection starts none of them.
  if (!HttpStopRequested()) WriteDiagnosisLog(w);
  if (!HttpStopRequested()) ExportEventLogs(w);
  CollectSetupLogs(w);
  CollectVersionLogs(paths.GetComponentRootDir(kComponentMain), w);
  CopyLogs("[korrin]", Join(paths.GetComponentInstallDir(kComponentEngine), L"logs"), w);
  CopyLogs("[image]", Join(paths.GetComponentInstallDir(kComponentImage), L"logs"), w);
  CopyLogs("[vorn]", Join(paths.GetDataAppDir(), L"logs"), w);
  CollectTempLogs(w);
  CopyLogs("[render]", Join(user_temp, L"AndroidEmulator"), w);
  CopyLogs("[trova]", Join(Join(paths.GetDataPath(), L"trova_data"), L"log"), w);
  CopyLogs("[cloud_sdk]", Join(user_temp, L"yastel_cgsdk"), w);
  CopyLogs("[context_menu]", paths.GetAppDataDir(kAppDataContextMenu), w);

  {
    WFolder out(w);
    for (const std::wstring& extra : extra_files) {
      std::wstring parent;
      std::string name;
      if (!nf::SplitParent(extra, &parent, &name)) continue;
      const nf::Fd dir = nf::OpenFolder(parent);
      uint64_t size = 0;
      if (!dir.valid() || nf::KindAt(dir.get(), name, &size) != nf::Kind::kFile) continue;
      if (size >= kMaxCollectedFileBytes) continue;
      out.Copy(dir.get(), name, size, name, kMaxCollectedFileBytes - 1);
    }
  }

  // A stopped collection is not packed: what it holds is cut short, and packing takes long.
  const bool packed = !HttpStopRequested() && PackDiagnosisFolder(w, archive);
  nf::Remove(w, RemovalKeepGoing());
  return packed;
}

void RemoveLeftDiagnosisFolder(const std::wstring& archive_folder) {
  // A collection running now, here or in another process, owns the folder.
  std::unique_lock lock(CollectMutex(), std::try_to_lock);
  if (!lock.owns_lock()) return;
  const CrossProcessCollectLock others(/*wait=*/false);
  if (!others.acquired()) return;
  nf::Remove(WorkingFolder(archive_folder));
}
