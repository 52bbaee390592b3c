// Page events of the installer's windows and message boxes: exposures of cards and
// their elements, clicks. Each function fills the caller's map in place with the page's
// parameters, read when called, and hands the event to the report thread, which adds the
// common parameters and reports it in order.
#pragma once
#include <string_view>

#include "report/report.h"

// The card a window shows, with the legacy flag its start and completion cards carry.
struct CurrentCard {
  std::string_view name;  // static text
  bool legacy = false;
};

void ReportExposure(bool begin, std::string_view card_id, std::string_view element_id, ReportParams& params);
void ReportExposureWithLegacy(bool begin, std::string_view card_id, std::string_view element_id, bool legacy,
                              ReportParams& params);
void ReportClick(std::string_view card_id, std::string_view element_id, ReportParams& params);
void ReportClickWithLegacy(std::string_view card_id, std::string_view element_id, bool legacy, ReportParams& params);
void ReportTitleButtonsExposure(bool begin, std::string_view card_id, bool legacy);
void ReportInstallStartCardExposure(bool begin, bool legacy);
void ReportCustomInstallCardExposure(bool begin);
void ReportInstallingCardExposure(bool begin);
void ReportInstallCompleteCardExposure(bool begin, bool legacy);
void ReportSdkInstallStartCardExposure(bool begin, bool legacy);
void ReportSdkInstallingCardExposure(bool begin);
void ReportCardExposureEnd(const CurrentCard& card);
void ReportMessageBoxCardExposure(bool begin, std::string_view card_id, std::string_view source_card_id);
void ReportMessageBoxClick(std::string_view card_id, std::string_view source_card_id, std::string_view element_id,
                           ReportParams& params);
