// Commands to the store in the product's own URL scheme: built from the install
// configuration, handed over IPC to a store that runs, else on the command line of a
// freshly started store. Any thread; blocks only for the send or the process start.
#pragma once
#include <string>

// Members of the install JSON as compact JSON text (a string keeps its quotes); empty
// when the JSON is empty, broken or has no such key.
std::string GetExtraInfo();
std::string GetReportInfo();
// "apk_channel" of the extra info when it is a JSON object holding a string there.
std::string GetApkChannel();

// The command URLs. Every query value is percent-encoded, so a value can neither end its
// own key nor add another.
std::string BuildInstallAndNoticeDownloaderUrl();
std::string BuildCallAppAutoAdaptiveEnvUrl();
std::string BuildWindowActiveUrl();

// The store program in the main package's versioned folder, and its command line for `url`.
std::wstring GetStoreProgramPath();
std::wstring BuildStoreCommandLine(const std::string& url);

// True when a running store accepted the URL over IPC or the store program was started.
bool LaunchMarketEx(const std::string& url);
bool LaunchMarketInstallAndNoticeDownloader();
// Write the URL they deliver into `url` for the caller's report.
bool LaunchMarketCallAppAutoAdaptiveEnv(std::string& url);
bool LaunchMarketWindowActive(std::string& url);
