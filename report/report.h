// The installer's event reports.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using ReportParams = std::map<std::string, std::string>;

void InitReport();
void FillCommonReportParams(ReportParams& params);
void ReportError(ReportParams& params);
void ReportSelfUpdate(int update_step, bool result);
// The outcome of the download and of the install stage; a failed or cancelled run
// reports the stage its state was in (2 to 4 the download, else the install).
void ReportDownloadComplete();
void ReportInstallComplete();
void ReportInstallFailed(int install_state);
void ReportInstallCancelled(int install_state);
void ReportEngineInstallFailed(const std::string& message);

namespace velmoro_report {

class ReportWorker {
 public:
  ~ReportWorker();
};

class Reporter {
 public:
  static Reporter& GetInstance();
  void Report(const std::string& event, const ReportParams& params);
  // Empties the worker slot; later reports go straight to the report SDK.
  std::unique_ptr<ReportWorker> TakeWorker();
  void SetWorker(std::unique_ptr<ReportWorker> worker);

  // Every event reported in this process, in order (used by tests).
  std::vector<std::pair<std::string, ReportParams>> Sent();

 private:
  std::mutex mu_;
  std::unique_ptr<ReportWorker> worker_;
  std::vector<std::pair<std::string, ReportParams>> sent_;
};

}  // namespace velmoro_report

namespace MarletClient {
const std::string& MarletDeviceId();
}
