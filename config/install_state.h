// Installation-state questions that shape a run. The installation ones are answered
// once per process, so every part of the run sees the same answers even while the run
// changes the installation.
#pragma once
#include <atomic>
#include <string>

// The product is installed: its main package has a version and its store and product
// executables exist in the versioned folder.
bool IsInstalled();
// The installation is a repair case: installed, brand code 10 in HKCU, and the store UI
// library missing from the main package's folder.
bool IsReinstall();
// Settles `already_installed` (once per process).
void CheckAlreadyInstalled();
// False until CheckAlreadyInstalled found a complete installation; keeps that first
// answer for the rest of the process.
extern std::atomic<bool> already_installed;

// The store UI library in the main package's current folder (created when missing).
std::wstring GetStoreUiDllPath();
// The store should open an app after the install.
bool IsNeedPullUpApp();
// The run was started by the partner SDK.
bool IsSdkSource();

namespace install_state {
// Uncached forms of the questions above, for the one-time initialisations.
bool ComputeInstalled();
bool ComputeAlreadyInstalled(bool installed);
}  // namespace install_state
