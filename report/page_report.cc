#include "report/page_report.h"

#include <mutex>
#include <string>

#include "config/global_config.h"

namespace {

const char* PageId() { return GlobalConfig::GetInstance()->install_ui == 1 ? "popup_sdk_install" : "popup_install"; }

std::string ErrorCode() { return std::to_string(GlobalConfig::GetInstance()->error_code.load()); }
// The install thread writes the duration as the run ends, maybe while a window exits.
std::string DurationMs() {
  std::lock_guard lock(GlobalConfig::ErrorFieldsMutex());
  return std::to_string(GlobalConfig::GetInstance()->duration / 10000);
}
const char* Setup(bool on) { return on ? "enable" : "disable"; }
const char* Flag(bool on) { return on ? "1" : "0"; }

void SendExposure(bool begin, std::string_view card, std::string_view element, ReportParams&& params) {
  ReportExposure(begin, card, element, params);
}

void SendExposureWithLegacy(bool begin, std::string_view card, std::string_view element, bool legacy,
                            ReportParams&& params = {}) {
  ReportExposureWithLegacy(begin, card, element, legacy, params);
}

}  // namespace

void ReportExposure(bool begin, std::string_view card_id, std::string_view element_id, ReportParams& p) {
  p["page_id"] = PageId();
  p["card_id"] = std::string(card_id);
  p["element_id"] = std::string(element_id);
  if (!begin && card_id == "installing_card") {
    p["error_code"] = ErrorCode();
    p["duration_time"] = DurationMs();
  }
  ReportWithCommonParams(begin ? "pexo_imp" : "pexo_imp_end", p);
}

void ReportExposureWithLegacy(bool begin, std::string_view card_id, std::string_view element_id, bool legacy,
                              ReportParams& p) {
  p["legacy"] = Flag(legacy);
  ReportExposure(begin, card_id, element_id, p);
}

void ReportClick(std::string_view card_id, std::string_view element_id, ReportParams& p) {
  p["page_id"] = PageId();
  p["card_id"] = std::string(card_id);
  p["element_id"] = std::string(element_id);
  ReportWithCommonParams("pexo_clck", p);
}

void ReportClickWithLegacy(std::string_view card_id, std::string_view element_id, bool legacy, ReportParams& p) {
  p["legacy"] = Flag(legacy);
  ReportClick(card_id, element_id, p);
}

void ReportTitleButtonsExposure(bool begin, std::string_view card_id, bool legacy) {
  SendExposureWithLegacy(begin, card_id, "close_btn", legacy);
  SendExposureWithLegacy(begin, card_id, "mini_btn", legacy);
}

void ReportInstallStartCardExposure(bool begin, bool legacy) {
  constexpr std::string_view card = "install_start_card";
  ReportTitleButtonsExposure(begin, card, legacy);
  SendExposureWithLegacy(begin, card, "install_btn", legacy);
  SendExposureWithLegacy(begin, card, "authorize_option", legacy,
                         {{"setup", Setup(GlobalConfig::GetInstance()->authorize_checked)}});
  SendExposureWithLegacy(begin, card, "terms_label", legacy);
  SendExposureWithLegacy(begin, card, "expand_btn", legacy);
}

void ReportCustomInstallCardExposure(bool begin) {
  constexpr std::string_view card = "custom_install_card";
  const auto& c = GlobalConfig::GetInstance()->install_config;
  SendExposure(begin, card, "browse_btn", {});
  SendExposure(begin, card, "start_menu_option", {{"setup", Setup(c.create_start_menu_link.value_or(1) != 0)}});
  SendExposure(begin, card, "desktop_link_option", {{"setup", Setup(c.create_desktop_link.value_or(1) != 0)}});
  SendExposure(begin, card, "auto_start_option", {{"setup", Setup(c.auto_start_market.value_or(1) != 0)}});
}

void ReportInstallingCardExposure(bool begin) {
  constexpr std::string_view card = "installing_card";
  ReportTitleButtonsExposure(begin, card, false);
  SendExposure(begin, card, "feedback_icon", {});
  SendExposure(begin, card, "feedback_label", {});
}

void ReportInstallCompleteCardExposure(bool begin, bool legacy) {
  constexpr std::string_view card = "install_complete_card";
  ReportTitleButtonsExposure(begin, card, legacy);
  SendExposureWithLegacy(begin, card, "complete_btn", legacy);
}

void ReportSdkInstallStartCardExposure(bool begin, bool legacy) {
  constexpr std::string_view card = "install_start_card";
  SendExposureWithLegacy(begin, card, "install_btn", legacy);
  SendExposureWithLegacy(begin, card, "cancel_btn", legacy);
  SendExposureWithLegacy(begin, card, "authorize_option", legacy,
                         {{"setup", Setup(GlobalConfig::GetInstance()->authorize_checked)}});
  SendExposureWithLegacy(begin, card, "terms_label", legacy);
  SendExposureWithLegacy(begin, card, "close_btn", legacy);
}

void ReportSdkInstallingCardExposure(bool begin) {
  constexpr std::string_view card = "installing_card";
  SendExposure(begin, card, "none_element", {});
  SendExposure(begin, card, "close_btn", {});
}

void ReportCardExposureEnd(const CurrentCard& card) {
  const std::string_view name = card.name;
  if (std::string_view(PageId()) == "popup_sdk_install") {
    if (name == "install_start_card") {
      ReportSdkInstallStartCardExposure(false, card.legacy);
    } else if (name == "installing_card") {
      ReportSdkInstallingCardExposure(false);
    }
    return;
  }
  if (name == "install_start_card") {
    ReportInstallStartCardExposure(false, card.legacy);
  } else if (name == "custom_install_card") {
    ReportCustomInstallCardExposure(false);
  } else if (name == "installing_card") {
    ReportInstallingCardExposure(false);
  } else if (name == "install_complete_card") {
    ReportInstallCompleteCardExposure(false, card.legacy);
  }
}

void ReportMessageBoxCardExposure(bool begin, std::string_view card_id, std::string_view source_card_id) {
  const bool feedback = card_id == "install_feedback_tip_card";
  const std::string_view elements[3] = {"close_btn", feedback ? "joinkiwa_btn" : "confirm_btn",
                                        feedback ? "forum_btn" : "cancel_btn"};
  for (std::string_view element : elements)
    SendExposure(begin, card_id, element, {{"source_card_id", std::string(source_card_id)}, {"error_code", ErrorCode()}});
}

void ReportMessageBoxClick(std::string_view card_id, std::string_view source_card_id, std::string_view element_id,
                           ReportParams& p) {
  p["source_card_id"] = std::string(source_card_id);
  p["error_code"] = ErrorCode();
  if (card_id == "quit_install_card" && element_id == "confirm_btn") p["duration_time"] = DurationMs();
  ReportClick(card_id, element_id, p);
}
