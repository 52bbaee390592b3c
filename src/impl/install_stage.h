// Helpers of the install stage that other flows share: the wait for files to land and
// the product's uninstall entry with its URL protocol.
#pragma once
#include <functional>
#include <string>
#include <vector>

// True when every path exists within about 5 s (five checks 1 s apart and a last one).
// Otherwise records code 9 with the first missing file's name, logs its whole path and
// returns false. `sleep_ms` replaces the real sleep.
bool WaitForFileLanded(const std::vector<std::wstring>& paths, const std::function<void(int)>& sleep_ms = {});

// The uninstall entry "Velmoro" and the URL protocol class, both pointing into the main
// package's root folder; outcomes are logged, not returned.
void RegisterUninstallAndProtocol(const std::wstring& version);

// The options every component's Setup.exe gets, as one Windows command-line tail.
std::wstring BuildSetupParameters(bool auto_start_market);
