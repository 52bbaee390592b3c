#include "env/report_setup.h"

#include "env/report_environment.h"
#include "report/report.h"

void InitReport(const param::Sources& sources) {
  MarletConfig config;
  FillMarletConfig(config);
  param::StaticParams static_params;
  param::InitStaticParams(static_params, sources);
  param::VolatileParams getters;
  param::InitVolatileParams(getters, sources);
  velmoro_report::Reporter::GetInstance().Init(config, static_params, getters);
  ReportWebRequests();
  // Started once whatever the number of calls; joined when the process ends.
  ReportEnvironmentRefresh::GetInstance().Start();
}
