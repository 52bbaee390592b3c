// Answers the installation-state questions in a process of its own, on the machine
// VELMORO_MACHINE_ROOT names, after seeding it as the arguments say:
//   install_state_probe <versioned 0|1> <executables 0|1> <brand code or -> <library 0|1> <script>
// script "ask" asks once; "repair" and "fresh" also change the installation afterwards
// and ask again. The exit code carries the answers (1 installed, 2 already installed,
// 4 re-install; 64 when a later answer differed from the first).
#include <fstream>
#include <string>

#include "common/product_paths.h"
#include "common/registry_util.h"
#include "platform/machine.h"
#include "config/install_state.h"
#include "platform/host_path.h"

namespace {

void Touch(const std::wstring& windows_path) {
  std::ofstream(platform::ToHostPath(platform::Machine::Current(), windows_path)) << "x";
}

void Seed(bool versioned, bool executables, const std::string& brand, bool library) {
  auto& paths = ProductPaths::GetInstance();
  const std::wstring key = paths.GetRegistryKey(kComponentMain);
  if (versioned) {
    // The setup's version, then what the installer registers last.
    WriteRegistryString(Hive::kCurrentUser, key, L"Version", L"5.1.2.3");
    WriteRegistryString(Hive::kLocalMachine, paths.product_key, L"Version", L"5.1.2.3");
    WriteRegistryString(Hive::kLocalMachine, paths.GetUninstallKey(), L"UninstallString", L"\"Uninstall.exe\"");
  }
  if (brand != "-") WriteRegistryQword(Hive::kCurrentUser, key, L"BrandCode", std::stoull(brand));
  const std::wstring dir = paths.GetComponentInstallDir(kComponentMain);
  if (executables) {
    Touch(dir + L"\\VelmoroStore.exe");
    Touch(dir + L"\\Velmoro.exe");
  }
  if (library) Touch(dir + L"\\store_ui_dll.dll");
}

int Ask() {
  // IsReinstall first: it must not depend on CheckAlreadyInstalled having run.
  const bool reinstall = IsReinstall();
  return (IsInstalled() ? 1 : 0) | (already_installed ? 2 : 0) | (reinstall ? 4 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 100;
  ProductPaths::GetInstance().Init(L"Velmoro");
  Seed(argv[1][0] == '1', argv[2][0] == '1', argv[3], argv[4][0] == '1');
  const std::string script = argv[5];
  const int first = Ask();
  if (script == "ask") return first;
  if (script == "repair") Touch(GetStoreUiDllPath());  // what the repair run restores
  if (script == "fresh") Seed(true, true, "5", false);  // what a first install creates
  CheckAlreadyInstalled();
  return Ask() == first ? first : (64 | first);
}
