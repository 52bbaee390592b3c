/*
 * Builds the single process-wide configuration. The constructor registers the typed options and
 * parses the command line. Init then fills install_config from the configuration block (or the
 * from-source text), chooses the install, data and component folders from the machine's drives,
 * applies command-line overrides on top, and extracts rid from the store command.
 * WriteChannelValues is a separate call that publishes the chosen channel and the source text to
 * the registry. The inherited error fields share a mutex that is never destroyed.
 */
#include "config/global_config.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "common/json_input.h"
#include "common/logger.h"
#include "common/machine_probes.h"
#include "common/product_paths.h"
#include "common/registry_util.h"
#include "platform/process.h"
#include "platform/text.h"
#include "config/config_block.h"
#include "config/install_state.h"
#include "config/parse_url.h"

namespace {
// The install folder goes to a solid-state volume only with more free space than this.
constexpr uint64_t kMinSsdFreeGib = 20;
using T = platform::OptionParser::Type;
struct OptionDef {
  const wchar_t* name;
  T type;
};
// Each option's type decides which getter ParseCmd uses; force-channel alone is 64-bit because it
// feeds channel_id.
constexpr OptionDef kOptions[] = {
    {L"force-channel", T::kUint64},       {L"mode", T::kInt32},
    {L"pullup-type", T::kInt32},          {L"show-install-tips", T::kInt32},
    {L"disable-self-update", T::kInt32},  {L"full-install", T::kInt32},
    {L"auto-start-market", T::kInt32},    {L"client-type", T::kInt32},
    {L"create-desktop-link", T::kInt32},  {L"create-start-menu-link", T::kInt32},
    {L"show-tray-icon", T::kInt32},       {L"engine-type", T::kInt32},
    {L"install-action", T::kInt32},       {L"install-ui", T::kInt32},
    {L"app-install-mode", T::kInt32},     {L"auto-authorize", T::kInt32},
    {L"app-id", T::kText},                {L"from-source", T::kText},
    {L"download-directory", T::kText},    {L"pseudo-protocol", T::kText},
    {L"sdk-product", T::kText},
};
}  // namespace

GlobalConfig* GlobalConfig::GetInstance() {
  static GlobalConfig instance;
  return &instance;
}

std::mutex& GlobalConfig::ErrorFieldsMutex() {
  static auto* mu = new std::mutex();  // used by detached threads until process exit
  return *mu;
}

GlobalConfig::GlobalConfig() {
  // Options must be registered before parsing so that the parser knows each option's type.
  RegisterOptions();
  cmd_parser.Parse(platform::SplitCommandLine(platform::CommandLineW()));
}

GlobalConfig::GlobalConfig(const std::vector<std::wstring>& argv) {
  RegisterOptions();
  cmd_parser.Parse(argv);
}

void GlobalConfig::RegisterOptions() {
  for (const auto& o : kOptions) cmd_parser.Add(o.name, o.type);
}

// The block is read first so that options can override it. InitInstallDir runs before ParseCmd so
// that a download-directory option replaces the default component_dir. ParseRid comes last because
// the pseudo-protocol option may have replaced the command.
void GlobalConfig::Init() {
  InitInstallConfig();
  InitInstallDir();
  ParseCmd();
  ParseRid();
  LOG_WRITE("install version: {}", install_config.version.value_or(""));
}

void GlobalConfig::WriteChannelValues() {
  if (!IsInstalled()) {
    const uint64_t channel = install_config.channel_id.value_or(0);
    LOG_WRITE("set channel id: {}", channel);
    const std::wstring key = ProductPaths::GetInstance().GetRegistryKey(0);
    // Only the low 32 bits are written: a channel of 4294969296 stores 2000.
    WriteRegistryQword(Hive::kLocalMachine, key, L"ChannelId", channel & 0xFFFFFFFFull);
    WriteRegistryString(Hive::kLocalMachine, key, L"InstallSource", platform::Utf8ToWide(install_json));
  }
}

void GlobalConfig::ParseCmd() {
  auto& p = cmd_parser;
  auto& c = install_config;
  // The block's channel is replaced whole; the old value only goes to the log line.
  if (auto v = p.GetUint64(L"force-channel")) {
    const uint64_t origin = c.channel_id.value_or(0);
    c.channel_id = *v;
    LOG_WRITE("[ForceChannel][Origin]:{} [Force]: {}", origin, *v);
  }
  auto int_opt = [&p](const wchar_t* name, std::optional<int32_t>& target) {
    if (auto v = p.GetInt32(name)) target = *v;
  };
  // Any nonzero value counts as true, so 2 sets the flag and 0 clears it.
  auto flag_opt = [&p](const wchar_t* name, bool& target) {
    if (auto v = p.GetInt32(name)) target = *v != 0;
  };
  // text_opt hands the wide value to a setter, so each target converts it as it needs: UTF-8 for
  // the config strings, kept wide for the folder.
  auto text_opt = [&p](const wchar_t* name, auto&& store) {
    if (auto v = p.GetText(name)) store(*v);
  };
  // plain_int serves members that are not optional; they keep their zero default when the option
  // is absent.
  auto plain_int = [&p](const wchar_t* name, int32_t& target) {
    if (auto v = p.GetInt32(name)) target = *v;
  };
  int_opt(L"pullup-type", c.pullup_type);
  int_opt(L"mode", c.install_mode);
  flag_opt(L"show-install-tips", show_install_tips);
  flag_opt(L"disable-self-update", disable_self_update);
  flag_opt(L"full-install", full_install);
  int_opt(L"auto-start-market", c.auto_start_market);
  int_opt(L"client-type", c.client_type);
  int_opt(L"create-desktop-link", c.create_desktop_link);
  int_opt(L"create-start-menu-link", c.create_start_menu_link);
  int_opt(L"show-tray-icon", c.show_tray_icon);
  text_opt(L"app-id", [&](const std::wstring& v) { c.app_id = platform::WideToUtf8(v); });
  int_opt(L"app-install-mode", c.install_priority);
  text_opt(L"pseudo-protocol", [&](const std::wstring& v) { c.client_pseudo_protocol = platform::WideToUtf8(v); });
  int_opt(L"auto-authorize", c.auto_authorize);
  text_opt(L"download-directory", [&](const std::wstring& v) { component_dir = v; });
  plain_int(L"engine-type", engine_type);
  plain_int(L"install-action", install_action);
  plain_int(L"install-ui", install_ui);
  text_opt(L"sdk-product", [&](const std::wstring& v) { sdk_product = platform::WideToUtf8(v); });
  LOG_WRITE("[PullupType]: {} [InstallMode]: {}", c.pullup_type.value_or(0), c.install_mode.value_or(0));
}

void GlobalConfig::ParseRid() {
  const std::string& proto = install_config.client_pseudo_protocol.value_or(std::string());
  if (proto.empty()) return;
  const ParsedUrl url = ParseUrl(proto);
  const auto it = url.query.find("rid");
  // A protocol without a rid query parameter clears any earlier rid to empty.
  rid = it == url.query.end() ? std::string() : it->second;
}

void GlobalConfig::ReadInstallConfig() {
  // Both are cleared first, so every failing status below leaves them empty rather than holding an
  // earlier read.
  install_json.clear();
  report_data.clear();
  // The image that runs, not whatever its path names now: a copy replaced or removed after
  // start must still find its own configuration.
  const auto block = config_block::Read(platform::RunningImagePath());
  switch (block.status) {
    case config_block::ReadStatus::kOk:
      install_json = block.json;
      report_data = install_json;
      return;
    case config_block::ReadStatus::kNoSize: LOG_WRITE("GetFileSizeEx failed."); return;
    case config_block::ReadStatus::kNoTrailer: LOG_WRITE("ReadFile read magic block failed."); return;
    case config_block::ReadStatus::kBadTrailer: LOG_WRITE("compare magic failed."); return;
    case config_block::ReadStatus::kNoArea: LOG_WRITE("ReadFile failed."); return;
    case config_block::ReadStatus::kMd5Mismatch: LOG_WRITE("install json md5 mismatch"); return;
  }
}

void GlobalConfig::InitInstallConfig() {
  if (auto source = cmd_parser.GetText(L"from-source")) {
    install_json = platform::WideToUtf8(*source);
    report_data = install_json;
  } else {
    ReadInstallConfig();
  }
  LOG_WRITE("install source: {}", install_json);

  try {
    const auto j = ParseJsonInput(install_json);
    // The JSON is parsed into a fresh record and assigned only on success, so a type error leaves
    // install_config wholly at its previous values.
    InstallConfig parsed;
    from_json(j, parsed);
    install_config = parsed;
  } catch (const nlohmann::json::exception& e) {
    LOG_WRITE("parse install json failed: {} raw: {}", e.what(), install_json);
  }

  for (const auto& url : install_config.carousel_image_url.value_or(std::vector<std::string>())) {
    carousel_images.push_back(CarouselImage{false, url, std::wstring()});
  }

  // The store command must not reach the InstallSource value or the self-update request.
  const std::string& command = install_config.client_pseudo_protocol.value_or(std::string());
  if (!command.empty()) {
    // Only the first verbatim occurrence of the command text is removed, and report_data is copied
    // again so both carry the shortened text.
    if (const auto pos = install_json.find(command); pos != std::string::npos) {
      install_json.erase(pos, command.size());
      report_data = install_json;
    }
  }
}

void GlobalConfig::InitInstallDir() {
  DiskMap disks;
  const auto ssd = disks.FindBestSsdVolume(true);
  ssd_drives.clear();
  // ssd_drives is rebuilt on each call and keeps only solid-state letters that are not USB drives
  // and are NTFS or ReFS.
  for (wchar_t letter : disks.ssd_letters) {
    if (!IsUsbDrive(letter) && IsNtfsOrRefsVolume(letter)) ssd_drives.push_back(letter);
  }
  const MostFreeDrive most_free = FindDriveWithMostFreeSpace();
  wchar_t install_drive = most_free.letter;
  ssd_drive = 0;
  // The test is strictly greater: an SSD with exactly 20 GiB free is passed over in favour of the
  // most-free drive, and ssd_drive stays 0.
  if (ssd && ssd->free_gib > kMinSsdFreeGib) {
    install_drive = ssd->letter;
    ssd_drive = ssd->letter;
  }
  install_dir = fmt::format(L"{}:\\Program Files\\{}\\{}", install_drive, L"Obrisk", L"Velmoro");
  // Data always goes to the drive with the most free space, even when the install folder went to
  // the SSD.
  data_dir = fmt::format(L"{}:\\{}", most_free.letter, L"VelmoroData");
  component_dir = data_dir + L"\\Component";
}
