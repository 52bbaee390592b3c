// velmoro-install-stage dirs
//   Prints the host folders of the main package's root and of the component archives in
//   the current machine (VELMORO_MACHINE_ROOT), one per line.
// velmoro-install-stage install VERSION NAME:TYPE...
//   Installs the listed components from their archives, then writes the desktop and
//   Start-menu links as a front-end does after a successful install. Exits with the
//   stage's code.
#include <iostream>
#include <string>

#include "common/logger.h"
#include "common/product_paths.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "config/global_config.h"
#include "src/impl/install_impl.h"
#include "src/impl/shortcuts.h"
#include "platform/host_path.h"

namespace {

class StageRun : public Install {
 public:
  using Install::Install;
  void SetComponents(std::vector<data::Component> c) { components_ = std::move(c); }
};

constexpr char kUsage[] =
    "usage: velmoro-install-stage dirs | install VERSION NAME:TYPE...\n"
    "  dirs     prints the host folders of the main package's root and of the component\n"
    "           archives in the machine VELMORO_MACHINE_ROOT names, one a line\n"
    "  install  installs the listed components (TYPE a digit) from their archives, then\n"
    "           makes the desktop and Start-menu links; exits with the stage's code\n"
    "A usage error makes nothing and exits 64.\n";

int Usage() {
  std::cerr << kUsage;
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string op = argv[1];
  if (op == "--help" || op == "-h") {
    std::cout << kUsage;
    return 0;
  }
  // The whole line is checked before the machine is opened: a usage error would otherwise
  // make the default root, a whole machine, for nothing.
  if (op != "dirs" && op != "install") return Usage();
  if (op == "dirs" && argc != 2) return Usage();
  if (op == "install" && (argc < 4 || argv[2][0] == '\0' || argv[2][0] == '-')) return Usage();
  std::vector<data::Component> components;
  for (int i = 3; op == "install" && i < argc; ++i) {
    const std::string arg = argv[i];
    const auto colon = arg.rfind(':');
    if (colon == std::string::npos || colon == 0 || arg[0] == '-') return Usage();
    data::Component c;
    c.name = arg.substr(0, colon);
    const std::string type = arg.substr(colon + 1);
    if (type.size() != 1 || type[0] < '0' || type[0] >= '0' + kComponentTypeCount) return Usage();
    c.type = static_cast<ComponentType>(type[0] - '0');
    components.push_back(c);
  }
  ProductPaths::GetInstance().Init(L"Velmoro");
  auto* g = GlobalConfig::GetInstance();
  g->InitInstallDir();
  auto& machine = platform::Machine::Current();
  if (op == "dirs") {
    std::cout << platform::ToHostPath(machine, g->install_dir + L"\\Application").string() << "\n"
              << platform::ToHostPath(machine, g->component_dir).string() << "\n";
    return 0;
  }
  g->install_config.velmoro_main_version = argv[2];
  Logger::GetInstance().Open("velmoro_install", std::ios::app);
  int code = 0;
  {
    StageRun run(std::weak_ptr<IInstallNotify>(), EngineServices::Default());
    run.SetComponents(components);
    code = run.InstallStage();
  }
  if (code == 0) {
    CreateSdkDesktopLink();
    CreateStoreLink(CreateStartMenuLink, kLinkSourceStartMenu);
  }
  Logger::GetInstance().Close();
  std::cout << "install stage: " << code << " (error message: \"" << g->error_message << "\")\n";
  return code;
}
