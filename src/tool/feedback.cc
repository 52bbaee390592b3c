#include "src/tool/feedback.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/component_type.h"
#include "common/http_transport.h"
#include "src/tool/recall.h"
#include "common/logger.h"
#include "common/machine_probes.h"
#include "common/process_util.h"
#include "common/product_paths.h"
#include "common/service_hosts.h"
#include "common/win_util.h"
#include "env/diagnosis_collect.h"
#include "env/diagnosis_pack.h"
#include "marlet_sdk/src/report/client/marlet_client.h"
#include "platform/clipboard.h"
#include "platform/display_devices.h"
#include "platform/machine.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "config/global_config.h"

namespace {

constexpr int64_t kTicksPerMinute = 600'000'000;
constexpr char kProductTag[] = "velmoro-install";
constexpr char kFeedbackProductId[] = "300815";

int64_t SystemTicks() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

struct Throttle {
  std::mutex mu;
  std::function<int64_t()> clock = SystemTicks;
  std::optional<int64_t> last_start;
  std::string last_remote_path;
};

Throttle& GetThrottle() {
  static auto* t = new Throttle();  // read by the UI thread until exit
  return *t;
}

// The owner of the upload threads: shutdown waits for them here; the machine they work on
// joins them before it goes away.
class DiagnosisUploads {
 public:
  void Start(std::string remote_path, std::wstring local_archive) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    std::thread worker([this, remote_path = std::move(remote_path), local_archive = std::move(local_archive)] {
      {
        // Shutdown's stop ends the transfer; the failure is logged as any other.
        HttpStopScope stop([this] { return stopping_.load(); });
        DiagnosisUploadThread(remote_path, local_archive);
      }
      std::lock_guard lock(mu_);
      --running_;
      done_.notify_all();
    });
    platform::Machine::Current().workers()->Adopt(std::move(worker));
  }

  bool Wait(int timeout_ms) {
    std::unique_lock lock(mu_);
    return done_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return running_ == 0; });
  }

  void StopTransfers() { stopping_.store(true); }
  void ClearStop() { stopping_.store(false); }

 private:
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable done_;
  int running_ = 0;
};

DiagnosisUploads& Uploads() {
  static auto* uploads = new DiagnosisUploads();  // threads may outlive main's statics
  return *uploads;
}

std::string LocalDate(int64_t ticks) {
  const std::time_t secs = static_cast<std::time_t>(ticks / 10'000'000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y/%m/%d", &tm);
  return buf;
}

std::string RemotePath(int64_t ticks) {
  return fmt::format("velmoro/diagnosis/{}/{}/{}.7z", LocalDate(ticks), MarletClient::MarletDeviceId(), ticks);
}

std::wstring LocalArchive(int64_t ticks) {
  return GetProductTempDir(kTempDirProduct) + platform::Utf8ToWide(fmt::format("{}-{}.7z", "VelmoroDiagnosis", ticks));
}

std::string OrNull(const std::string& text) { return text.empty() ? "null" : text; }

std::string DisplayAdapters() {
  std::set<std::string> names;
  for (const auto& device : platform::EnumDisplayDevices()) names.insert(device.name);
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ";") + name;
  return joined;
}

void OpenInBrowser(const std::string& url) { ShellExecuteOpen(platform::Utf8ToWide(url), L"", false, L"", 1); }

// A link from the recall service is opened only as a web page over TLS: another scheme
// could start a program or open a file.
bool IsHttpsLink(const std::string& link) {
  constexpr std::string_view kScheme = "https://";
  if (link.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(link[i])) != kScheme[i]) return false;
  for (unsigned char c : link)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

std::string UploadDiagnosis() {
  Throttle& t = GetThrottle();
  std::unique_lock lock(t.mu);
  const int64_t now = t.clock();
  if (!t.last_start || (now - *t.last_start) / kTicksPerMinute >= 1) {
    const int64_t start = t.clock();
    t.last_start = start;
    t.last_remote_path = RemotePath(start);
    const std::string remote = t.last_remote_path;
    lock.unlock();
    Uploads().Start(remote, LocalArchive(start));
    return remote;
  }
  // Within a minute of the last upload: its path, so what the user copies names an
  // archive that exists.
  return t.last_remote_path;
}

void DiagnosisUploadThread(const std::string& remote_path, const std::wstring& local_archive) {
  Collect(local_archive, {});
  Upload(remote_path, local_archive);
}

std::string ErrorCodeText() {
  const auto* config = GlobalConfig::GetInstance();
  return fmt::format("code-{}-d0-{}-d1-{}-d2-{}-d3-{}", config->error_code, config->detail_code_0,
                     config->detail_code_1, config->detail_code_2, config->detail_code_3);
}

void CopyDiagnosisInfo(const std::string& diagnosis_path, const std::string& error_code_text) {
  using base::clipboard::ClipboardException;
  const std::string text =
      fmt::format("Diagnosis Path: {}\nChannel Id: {}\n{}", diagnosis_path,
                  static_cast<uint32_t>(ProductPaths::GetInstance().GetChannelId()), error_code_text);
  WinSystem& system = GetWinSystem();
  base::clipboard::ClipboardGuard guard;
  try {
    guard.opened = system.OpenClipboard();
    if (guard.opened == 0) throw ClipboardException("OpenClipboard fail", system.GetLastError());
    system.EmptyClipboard();
    guard.memory = system.GlobalAlloc(platform::kGmemMoveable | platform::kGmemZeroInit, text.size() + 1);
    if (!guard.memory) throw ClipboardException("GlobalAlloc fail", system.GetLastError());
    auto* bytes = static_cast<char*>(system.GlobalLock(guard.memory));
    if (!bytes) throw ClipboardException("GlobalLock fail", system.GetLastError());
    std::memcpy(bytes, text.c_str(), text.size() + 1);
    if (system.GlobalUnlock(guard.memory) == 0) {
      const uint32_t error = system.GetLastError();
      if (error != 0) throw ClipboardException("GlobalUnlock fail", error);
    }
    if (!system.SetClipboardData(platform::kCfText, guard.memory))
      throw ClipboardException("SetClipboardData fail", system.GetLastError());
    guard.memory = nullptr;  // the clipboard owns it now
  } catch (const ClipboardException&) {
    // Nothing to tell the user: the page opens all the same.
  }
}

void JoinKiwaGroup(const std::string& kiwa_group_link, bool with_diagnosis) {
  OpenInBrowser(IsHttpsLink(kiwa_group_link) ? kiwa_group_link : KiwaGroupCfg{}.kiwa_group_link);
  if (with_diagnosis) CopyDiagnosisInfo(UploadDiagnosis(), ErrorCodeText());
}

void OpenFeedbackForum(bool with_diagnosis) {
  std::string custom_info;
  if (with_diagnosis) {
    custom_info = UploadDiagnosis();
    CopyDiagnosisInfo(custom_info, ErrorCodeText());
  } else {
    custom_info = ErrorCodeText();
  }
  const std::string version = GlobalConfig::GetInstance()->install_config.version.value_or("");
  OpenInBrowser(BuildFeedbackPageUrl(MarletClient::MarletDeviceId(), kProductTag, custom_info, "", version));
}

std::string BuildFeedbackPageUrl(const std::string& device_id, const std::string& product_tag,
                                 const std::string& custom_info, const std::string& extra_info,
                                 const std::string& version) {
  const std::string site = ServiceBaseUrl(WebService::kFeedback, false);
  CpuVendor vendor = kCpuVendorUnknown;
  std::string brand;
  GetCpuVendorAndBrand(vendor, brand);
  std::string client_version = version;
  if (client_version.empty()) {
    const auto& paths = ProductPaths::GetInstance();
    client_version = fmt::format("{}|{}|{}", platform::WideToUtf8(paths.GetVersion()),
                                 platform::WideToUtf8(paths.GetComponentVersion(kComponentMain)), "Obrisk");
  }
  const std::pair<const char*, std::string> query[] = {
      {"nickname", "隐士" + device_id.substr(device_id.size() > 4 ? device_id.size() - 4 : 0)},
      {"avatar", "\"" + site + "/static/desktop/img/products/def-product-logo.png\""},
      {"openid", device_id},
      {"clientInfo", fmt::format("{}|{}|{}", brand, DisplayAdapters(), platform::TotalPhysicalMemory() >> 30)},
      {"clientVersion", client_version},
      {"osVersion", fmt::format("windows|{}", GetOsVersionString())},
      {"customInfo", fmt::format("{}|{}|{}|{}|{}|{}", OrNull(product_tag), OrNull(custom_info), OrNull(extra_info),
                                 "null", "null", 0)},
  };
  // Values are percent-encoded: a device id, a path or an adapter name holding "&", "#"
  // or a blank would otherwise end its value or the address.
  std::string url = fmt::format("{}/product/{}", site, kFeedbackProductId);
  char separator = '?';
  for (const auto& [key, value] : query) {
    url += fmt::format("{}{}={}", separator, key, UrlEncode(value));
    separator = '&';
  }
  return url;
}

bool WaitForDiagnosisUploads(int timeout_ms) { return Uploads().Wait(timeout_ms); }

bool FinishDiagnosisUploads(int timeout_ms) {
  if (Uploads().Wait(timeout_ms)) return true;
  Uploads().StopTransfers();
  return Uploads().Wait(kDiagnosisUploadStopWaitMs);
}

void SetFeedbackClockForTesting(std::function<int64_t()> clock) {
  Throttle& t = GetThrottle();
  std::lock_guard lock(t.mu);
  t.clock = clock ? std::move(clock) : std::function<int64_t()>(SystemTicks);
}

void ResetDiagnosisThrottleForTesting() {
  Throttle& t = GetThrottle();
  std::lock_guard lock(t.mu);
  t.last_start.reset();
  t.last_remote_path.clear();
  Uploads().ClearStop();
}
