// The install flow of a first install and its download stage: the component list, the
// archive cache, and each archive's download with retries, a stall watchdog and a plain
// HTTP fallback.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cwctype>
#include <thread>

#include "common/http_request.h"
#include "common/logger.h"
#include "common/md5.h"
#include "common/text_encoding.h"
#include "common/win_util.h"
#include "ipc/ipc_query.h"
#include "platform/files.h"
#include "platform/named_objects.h"
#include "platform/nofollow_fs.h"
#include "config/global_config.h"
#include "src/impl/install_stage.h"
#include "src/impl/install_impl.h"
#include "src/impl/tessera_download.h"
#include "tessera/slice_manager.h"
#include "src/tool/client_update.h"

namespace {

constexpr int kMaxAttempts = 15;
constexpr int kAttemptPauseMs = 2000;
constexpr int kWatchdogPauseMs = 1000;
constexpr uint64_t kStopQueryTimeoutMs = 5000;
constexpr int32_t kErrorAccessDenied = 5;  // ERROR_ACCESS_DENIED
constexpr uint32_t kErrorWriteProtect = 19;  // ERROR_WRITE_PROTECT: a read-only drive
// Time-outs of the fallback download: it must neither hang on a dead peer nor on a
// stalled body (the receive time-out ends a transfer that stops moving).
constexpr HttpTimeouts kFallbackTimeouts{0, 30000, 30000, 60000};

// The watchdog's counters: one transfer at a time, only on the speed sampler's thread.
std::atomic<int32_t> g_zero_ticks{0};
std::atomic<int32_t> g_resumes{0};
std::atomic<int64_t> g_last_sample{0};

bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A component name becomes its unpack folder's name, the archive's file name and the names
// of the download engine's files beside the archive: all must be names Windows creates as
// given (nothing that leaves the folder, no device, none past the file-name limit in
// UTF-16 units or in the host's bytes), or the download fails attempt after attempt only
// once it has begun.
bool IsPlainFileName(const std::string& name) {
  const std::string archive = name + ".7z";
  const std::string index = archive + WideToUtf8(tessera::kIndexSuffix);
  for (const std::string& made : {name, archive, archive + WideToUtf8(tessera::kTempSuffix), index,
                                  index + WideToUtf8(tessera::kIndexPartSuffix)}) {
    if (!platform::nofollow::IsValidWindowsFileName(made)) return false;
  }
  return true;
}

bool Exists(const std::wstring& path) { return platform::files::KindOf(path) != platform::files::Kind::kMissing; }

void RemoveFile(const std::wstring& path) {
  const uint32_t error = platform::files::DeleteFile(path);
  if (error != 0 && error != platform::files::kErrorFileNotFound && error != platform::files::kErrorPathNotFound)
    LOG_WRITE("remove {} failed, error {}", WideToUtf8(path), error);
}

std::wstring FolderOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

void AddPercent(std::atomic<double>& value, double add) {
  double current = value.load();
  while (!value.compare_exchange_weak(current, current + add)) {
  }
}

template <typename F>
void WithErrorFields(F&& f) {
  std::lock_guard lock(ErrorFieldsMutex());
  if (ErrorFieldsFrozen()) return;
  f(*GlobalConfig::GetInstance());
}

// Two installers never write one archive at once: each holds the archive's machine-wide
// lock while it checks, downloads or verifies it.
class ArchiveLock {
 public:
  explicit ArchiveLock(const std::wstring& path) {
    std::wstring lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return std::towlower(c); });
    opened_ = mutex_.Open("Global\\velmoro_archive_" + Md5Hex(WideToUtf8(lower)));
  }
  ~ArchiveLock() {
    if (held_) mutex_.Unlock();
  }
  ArchiveLock(const ArchiveLock&) = delete;
  ArchiveLock& operator=(const ArchiveLock&) = delete;

  // Waits for the lock while `stopped` is false. Without the named object (it could not be
  // made) the archive is worked on unguarded, as before.
  bool Acquire(const std::function<bool()>& stopped) {
    if (!opened_) return !stopped();
    while (!stopped()) {
      const auto r = mutex_.Lock(250);
      if (r == platform::kobj::WaitResult::kSignaled || r == platform::kobj::WaitResult::kAbandoned) {
        held_ = true;
        return true;
      }
      if (r == platform::kobj::WaitResult::kFailed) return !stopped();
    }
    return false;
  }

 private:
  platform::kobj::NamedMutex mutex_;
  bool opened_ = false;
  bool held_ = false;
};

}  // namespace

void ResetDownloadWatchdogForTesting() {
  g_zero_ticks = 0;
  g_resumes = 0;
  g_last_sample = 0;
}

void SetDownloadWatchdogForTesting(int32_t zero_ticks, int32_t resumes) {
  g_zero_ticks = zero_ticks;
  g_resumes = resumes;
  g_last_sample = 0;
}

void FilterComponents(std::vector<data::Component>& components, int32_t engine_type, int32_t client_type) {
  std::erase_if(components, [&](const data::Component& c) {
    switch (c.type) {
      case kComponentMain:
        return false;
      case kComponentEngine:
      case kComponentImage:
        return engine_type != 1;
      case kComponentTrova:
        return !(engine_type == 2 || client_type == 4);
      default:
        return true;
    }
  });
}

int Install::Run() {
  NotifyStart();
  switch (GlobalConfig::GetInstance()->install_action) {
    case 0:
      if (int code = DownloadStage()) return code;
      if (int code = InstallStage()) return code;
      break;
    case 1:
      if (int code = DownloadStage()) return code;
      break;
    case 2:
      if (int code = InstallStage()) return code;
      break;
    default:
      break;
  }
  NotifyComplete();
  return 0;
}

int Install::DownloadStage() {
  NotifyDownloadStart();
  if (!PrepareComponents()) return BadExit("request compinfo fail");
  LOG_WRITE("request compinfo success");
  const auto* g = GlobalConfig::GetInstance();
  if (g->install_action == 0 && !g->sdk_product.empty()) AskDownloaderToStop();
  if (CheckComponentCache() || Download()) {
    LOG_WRITE("download success");
    NotifyDownloadComplete();
    return 0;
  }
  // A cached list that cannot be downloaded is not offered to the next run.
  if (list_from_cache_ && GetErrorCode() != kInstallCancelled)
    oem_table_.Delete(oem::ClientUpdateInfoKey(g->install_config.channel_id.value_or(0)));
  return BadExit("download fail");
}

void Install::AskDownloaderToStop() {
  QueryStopDownload query{GlobalConfig::GetInstance()->install_config.channel_id};
  // The answer does not matter; only its wait (at most the time-out) does.
  ipc::IpcQuerier::Query<nlohmann::json, QueryStopDownload>(ipc::kInstallerDownloader, ipc::kQueryStopDownload,
                                                            query, kStopQueryTimeoutMs, true)
      .wait();
}

bool Install::PrepareComponents() {
  if (!components_.empty()) return true;
  auto* g = GlobalConfig::GetInstance();
  std::optional<data::ClientUpdateInfo> info;
  const InstallState phase = state_.load();
  if (phase == InstallState::kDownloadStart) {
    info = FetchClientUpdateInfo();
  } else if (phase == InstallState::kInstallStart) {
    if (g->sdk_product.empty()) return false;
    // The list a download-only run left, as it is: its archives are the ones on disk,
    // whatever the service announces by now (checked against it before they are unpacked).
    info = oem_table_.GetClientUpdateInfo(g->install_config.channel_id.value_or(0));
    if (info) from_oem_cache_ = true;
  } else {
    return false;
  }
  if (!info) {
    // A stop during the request ends the run as a stop during the download does.
    if (pause_state_.load() == kStopped) WithErrorFields([](GlobalConfig& g) { g.error_code = kInstallCancelled; });
    return false;
  }
  g->install_config.velmoro_main_version = info->version;
  std::vector<data::Component> list = std::move(info->components);
  // The list is made once per run, so each unknown component is logged once.
  for (const auto& c : list) {
    if (!IsKnownComponentType(c.type))
      LOG_WRITE("component {} has unknown type {}, {}", c.name, static_cast<int32_t>(c.type),
                g->full_install ? "kept by full install" : "left out");
  }
  if (!g->full_install) FilterComponents(list, g->engine_type, g->install_config.client_type.value_or(-1));
  // Refused before anything of the run is written.
  for (const auto& c : list) {
    if (IsPlainFileName(c.name)) continue;
    LOG_WRITE("component name is not a plain file name: {}", c.name);
    WithErrorFields([&](GlobalConfig& g) {
      g.error_code = kClientUpdateUnusable;
      g.current_component = c.name;
    });
    return false;
  }
  uint64_t total = 0;
  for (const auto& c : list) total += c.size;
  components_ = std::move(list);
  total_bytes_ = total;
  return true;
}

std::optional<data::ClientUpdateInfo> Install::FetchClientUpdateInfo() {
  const auto* g = GlobalConfig::GetInstance();
  const bool sdk = !g->sdk_product.empty();
  const uint64_t channel = g->install_config.channel_id.value_or(0);
  std::optional<data::ClientUpdateInfo> info;
  if (sdk) {
    if (auto cached = oem_table_.GetClientUpdateInfo(channel)) {
      if (IsProcessElevated()) {
        bool still_announced = false;
        info = ConfirmCachedList(*cached, &still_announced);
        if (!info) return std::nullopt;
        list_from_cache_ = still_announced;
      } else {
        list_from_cache_ = true;
        info = std::move(cached);
      }
    }
  }
  if (!info) info = RequestClientUpdateInfo(StopAwareSleep(), StopHook());
  if (sdk && info) oem_table_.SetClientUpdateInfo(channel, *info);
  return info;
}

std::optional<data::ClientUpdateInfo> Install::ConfirmCachedList(const data::ClientUpdateInfo& cached,
                                                                 bool* still_announced) {
  *still_announced = false;
  auto fresh = RequestClientUpdateInfo(StopAwareSleep(), StopHook());
  // Without an answer the cached list stays for a later run; the request left its own code.
  if (!fresh) return std::nullopt;
  for (const auto& c : cached.components) {
    const bool announced = std::any_of(fresh->components.begin(), fresh->components.end(), [&](const auto& f) {
      return f.name == c.name && EqualNoCase(f.md5, c.md5);
    });
    if (!announced) {
      // A newer version was published: the cached list would fail every later run of the
      // channel, so it goes and the service's current list is used.
      const uint64_t channel = GlobalConfig::GetInstance()->install_config.channel_id.value_or(0);
      oem_table_.Delete(oem::ClientUpdateInfoKey(channel));
      LOG_WRITE("cached component list of channel {} is out of date ({} md5 {} is no longer announced), removed; "
                "using the service's current list",
                channel, c.name, c.md5);
      return fresh;
    }
  }
  *still_announced = true;
  return cached;
}

std::function<bool()> Install::StopHook() {
  return [this] { return pause_state_.load() == kStopped; };
}

std::function<void(int)> Install::StopAwareSleep() {
  if (sleep_) return sleep_;
  return [this](int ms) {
    std::unique_lock lock(control_mutex_);
    control_cond_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return pause_state_.load() == kStopped; });
  };
}

std::wstring Install::ArchivePath(const data::Component& component) const {
  std::wstring dir = GlobalConfig::GetInstance()->component_dir;
  if (!dir.empty() && dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
  return dir + Utf8ToWide(component.name) + L".7z";
}

void Install::Sleep(int ms) {
  if (sleep_) {
    sleep_(ms);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

bool Install::WaitBetweenAttempts() {
  if (sleep_) {
    sleep_(kAttemptPauseMs);
  } else {
    std::unique_lock lock(control_mutex_);
    control_cond_.wait_for(lock, std::chrono::milliseconds(kAttemptPauseMs),
                           [this] { return pause_state_.load() == kStopped; });
  }
  return pause_state_.load() != kStopped;
}

bool Install::CheckComponentCache() {
  bool result = true;
  const auto stopped = [this] { return pause_state_.load() == kStopped; };
  for (const auto& c : components_) {
    if (!IsPlainFileName(c.name)) {
      result = false;
      continue;
    }
    const std::wstring path = ArchivePath(c);
    ArchiveLock lock(path);
    if (!lock.Acquire(stopped)) return false;
    if (!Exists(path)) {
      result = false;
      continue;
    }
    const std::string md5 = FileMd5Hex(path);
    if (!EqualNoCase(md5, c.md5)) {
      RemoveFile(path);
      result = false;
      continue;
    }
    verified_archives_.insert(path);
    LOG_WRITE("{} already download md5 {}", c.name + ".7z", md5);
  }
  return result;
}

bool Install::VerifyArchivesForInstall() {
  const auto stopped = [this] { return pause_state_.load() == kStopped; };
  for (const auto& c : components_) {
    // A name that is no plain file name fails at its unpack, as in every run.
    if (!IsPlainFileName(c.name)) continue;
    const std::wstring path = ArchivePath(c);
    ArchiveLock lock(path);
    if (!lock.Acquire(stopped)) {
      WithErrorFields([](GlobalConfig& g) { g.error_code = kInstallCancelled; });
      return false;
    }
    const bool exists = Exists(path);
    const std::string md5 = exists ? FileMd5Hex(path) : std::string();
    if (exists && EqualNoCase(md5, c.md5)) continue;
    LOG_WRITE("compare md5 fail, local md5 {}, expect md5 {}", exists ? md5 : "none", c.md5);
    WithErrorFields([&](GlobalConfig& g) {
      g.error_code = kMd5Mismatch;
      g.detail_code_0 = exists ? 1 : 0;
      g.current_component = c.name;
      g.error_message = c.url;
      g.error_message_1 = md5;
    });
    return false;
  }
  return true;
}

bool Install::Download() {
  if (!tessera_) {
    tessera_ = std::make_shared<TesseraDownload>();
    SetDownloader(tessera_);
  }
  const unsigned n = std::thread::hardware_concurrency();
  if (!tessera_->HasTask() || tessera_->TaskState() == DownloadControl::kIdle) {
    if (n < 1) {
      tessera_->SetThreadNum(1);
    } else if (n <= 100) {
      tessera_->SetThreadNum(static_cast<int32_t>(n));
    }
  }
  const auto stopped = [this] { return pause_state_.load() == kStopped; };
  for (const auto& c : components_) {
    LOG_WRITE("start download {}", c.name);
    WithErrorFields([&](GlobalConfig& g) { g.current_component = c.name; });
    if (!IsPlainFileName(c.name)) {
      LOG_WRITE("component name is not a plain file name: {}", c.name);
      WithErrorFields([](GlobalConfig& g) { g.error_code = kClientUpdateUnusable; });
      return false;
    }
    const std::wstring path = ArchivePath(c);
    ArchiveLock lock(path);
    if (!lock.Acquire(stopped)) {
      WithErrorFields([](GlobalConfig& g) { g.error_code = kInstallCancelled; });
      return false;
    }
    if (Exists(path)) {
      // Present since the cache check: another installer fetched it while this one
      // waited for the lock, and it is taken only with the right MD5.
      if (verified_archives_.count(path) || EqualNoCase(FileMd5Hex(path), c.md5)) {
        NotifyDownloading(100, c.size, c.type);
        done_bytes_ += c.size;
        continue;
      }
      RemoveFile(path);
    }
    // Z: (the host's own files), a read-only drive or no drive path at all: never created,
    // written or removed.
    const uint32_t folder_error = platform::files::CreateDirectories(FolderOf(path));
    if (folder_error == platform::files::kErrorAccessDenied || folder_error == kErrorWriteProtect ||
        folder_error == platform::files::kErrorInvalidName) {
      LOG_WRITE("download folder is not writable: {}", WideToUtf8(path));
      WithErrorFields([](GlobalConfig& g) {
        g.error_code = kComponentDownloadFailed;
        g.detail_code_0 = kErrorAccessDenied;
      });
      return false;
    }
    if (!DoDownload(path, c)) return false;
    const std::string md5 = FileMd5Hex(path);
    if (!EqualNoCase(md5, c.md5)) {
      LOG_WRITE("compare md5 fail, local md5 {}, expect md5 {}", md5, c.md5);
      const bool exists = Exists(path);
      WithErrorFields([&](GlobalConfig& g) {
        g.error_code = kMd5Mismatch;
        g.detail_code_0 = exists ? 1 : 0;
        g.error_message = c.url;
        g.error_message_1 = md5;
      });
      return false;
    }
    done_bytes_ += c.size;
    LOG_WRITE("download success {}", c.name);
  }
  const std::string total = std::to_string(total_bytes_.load());
  SendAppStatus("active", 100.0f, total, total);
  WithErrorFields([](GlobalConfig& g) { g.current_component.clear(); });
  return true;
}

bool Install::DoDownload(const std::wstring& archive_path, const data::Component& component) {
  if (!WaitWhilePaused()) {
    WithErrorFields([](GlobalConfig& g) { g.error_code = kInstallCancelled; });
    return false;
  }
  const tessera::Result r = DownloadWithRetry(archive_path, component);
  const bool stopped = pause_state_.load() == kStopped;
  // A cancel that the watchdog's restart caused is a failed attempt, not the user's stop.
  if (stopped || (r == tessera::CANCELED && !last_attempt_restarted_)) {
    WithErrorFields([](GlobalConfig& g) { g.error_code = kInstallCancelled; });
    return false;
  }
  if (r != tessera::SUCCESSED) {
    WithErrorFields([&](GlobalConfig& g) {
      g.error_code = kComponentDownloadFailed;
      g.detail_code_0 = r;
    });
    LOG_WRITE("curl download error, code: {}", static_cast<int>(r));
    RemoveFile(archive_path);
    const HttpResponse response = WinHttpDownload(
        component.url, archive_path,
        [this, &component](double percent) { NotifyDownloading(percent, component.size, component.type); },
        kFallbackTimeouts, [this] { return pause_state_.load() == kStopped; });
    if (pause_state_.load() == kStopped) {
      RemoveFile(archive_path);
      WithErrorFields([](GlobalConfig& g) { g.error_code = kInstallCancelled; });
      return false;
    }
    if (response.http_code > 399 || response.error_code != 0) {
      WithErrorFields([&](GlobalConfig& g) {
        g.detail_code_1 = response.error_code;
        g.detail_code_2 = response.http_code;
      });
      LOG_WRITE("winhttp download error, httpcode {}, errorcode {}", response.http_code, response.error_code);
      // What answered (an error page) is no archive.
      RemoveFile(archive_path);
      return false;
    }
    WithErrorFields([](GlobalConfig& g) {
      g.error_code = kInstallSuccess;
      g.detail_code_0 = 0;
    });
  }
  return WaitForFileLanded({archive_path}, sleep_);
}

namespace {
// What the callbacks of one DownloadWithRetry call share with it.
struct AttemptState {
  std::atomic<int32_t> result{tessera::UNKNOWN_ERROR};
  std::atomic<bool> restarted{false};
  std::atomic<double> base_percent{0.0};
};
}  // namespace

tessera::Result Install::DownloadWithRetry(const std::wstring& archive_path, const data::Component& component) {
  auto shared = std::make_shared<AttemptState>();
  last_attempt_restarted_ = false;
  const uint64_t size = component.size;
  const ComponentType type = component.type;
  for (int attempt = 1;; ++attempt) {
    if (!WaitWhilePaused()) return tessera::CANCELED;
    auto task = tessera_->Start(
        component.url, archive_path, [shared](tessera::Result r) { shared->result = r; },
        [this, shared, size, type](int64_t total, int64_t done) {
          const auto state = tessera_->TaskState();
          if (state == DownloadControl::kDownloading) {
            // An unknown total shows only what the watchdog added.
            double d = total > 0 ? static_cast<double>(done) * 100.0 / static_cast<double>(total) : 0.0;
            d = std::clamp(d, 0.0, 100.0);
            const double base = shared->base_percent.load();
            NotifyDownloading(base + d > 98 ? d : base + d, size, type, d);
          } else if (state == DownloadControl::kPaused && pause_notice_pending_.exchange(false)) {
            SendAppStatus("paused");
          }
        },
        [this, shared](int64_t bytes) {
          if (SpeedBasedRetryStrategy(bytes, shared->base_percent)) shared->restarted = true;
        });
    // A stop that came between the check above and the start found no running task to stop.
    if (pause_state_.load() == kStopped) tessera_->StopTask();
    task.wait();
    const auto result = static_cast<tessera::Result>(shared->result.load());
    LOG_WRITE("download {} times, result {}\n", attempt, static_cast<int>(result));
    if (result == tessera::SUCCESSED) return result;
    const bool restarted = shared->restarted.exchange(false);
    if (result == tessera::CANCELED && !restarted) return result;
    tessera_->StopTask();
    const bool go_on = WaitBetweenAttempts();
    if (attempt == kMaxAttempts || !go_on) {
      last_attempt_restarted_ = restarted;
      return go_on ? result : tessera::CANCELED;
    }
  }
}

bool Install::SpeedBasedRetryStrategy(int64_t speed, std::atomic<double>& base_percent) {
  const auto d = downloader();
  // A transfer the user paused is no stall, and only the user resumes it.
  if (pause_state_.load() != kRunning || (d && d->TaskState() == DownloadControl::kPaused)) {
    g_zero_ticks = 0;
    g_last_sample = speed;
    return false;
  }
  if (speed != 0 || g_last_sample.load() != 0) {
    g_zero_ticks = 0;
  } else {
    const int32_t ticks = ++g_zero_ticks;
    if (ticks % 5 == 0) AddPercent(base_percent, 1.0);
    if (ticks > 30) {
      const int32_t resumes = ++g_resumes;
      if (resumes > 3) {
        LOG_WRITE("restart tessera");
        if (d) d->StopTask();
        g_resumes = 0;
        g_zero_ticks = 0;
        g_last_sample = speed;
        return true;
      }
      LOG_WRITE("resume tessera {} times", resumes);
      if (d) d->PauseTask();
      Sleep(kWatchdogPauseMs);
      // A pause the user asked for meanwhile stays.
      if (d && pause_state_.load() == kRunning) d->ResumeTask();
      g_zero_ticks = 0;
    }
  }
  g_last_sample = speed;
  return false;
}
