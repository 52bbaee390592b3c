// Self-update of the installer before it installs: ask the downloader-policy service,
// download the newer installer, start it with self-update switched off. Start-up calls
// these once, in this order, on the main thread.
#pragma once
#include <string>

// True when the service asks for an update (need_update 1) with an https download address.
bool IsNeedSelfUpdate();
// Downloads the new installer into a fresh private folder; true when the whole file
// arrived over verified TLS and matches the hash the answer carried, if any.
bool Update();
// Starts the downloaded installer without waiting; true when it started.
bool RunUpdatedInstaller();

// Start-up's check: unless self-update is disabled, asks the service and hands over to a
// new installer, with its reports. True when the new installer runs and this process
// should end. The calling thread's stop (HttpStopScope) ends the request and the download
// at once; a download that is not handed over, for that or any reason, is removed with its
// folder.
bool HandOverToUpdatedInstaller();

// Bounds that keep a stalled service from holding start-up. Process-wide; tests shorten them.
struct SelfUpdateLimits {
  int policy_timeout_ms = 15000;   // the whole policy request, per transport
  int connect_timeout_ms = 10000;
  int download_stall_ms = 30000;   // a download that moves no byte for this long ends
};
void SetSelfUpdateLimits(const SelfUpdateLimits& limits);

// The address of the last policy answer and the path of the downloaded installer.
std::string SelfUpdateDownloadUrl();
std::wstring UpdatedInstallerPath();
