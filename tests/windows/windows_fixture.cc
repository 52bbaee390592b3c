#include "tests/windows/windows_fixture.h"

#include <fstream>
#include <iterator>

#include "platform/ui/skin.h"
#include "platform/win.h"
#include "config/global_config.h"

namespace windows_test {

void WindowsTest::SetUp() {
  auto skin = platform::FindResourceData(L"ZIPRES", 102);
  ASSERT_TRUE(ui::SetSkinArchive(skin));
  ui::SetClock(&clock);
  InstallWrapper::ResetExitOnceForTesting();
  auto* g = GlobalConfig::GetInstance();
  g->install_config = InstallConfig{};
  g->error_code = 0;
  g->duration = 0;
  g->install_ui = 0;
  g->authorize_checked = false;
  InstallUI::SetFeedbackFetcherForTesting([](const std::string&) { return KiwaGroupCfg{}; });  // no network
}

void WindowsTest::TearDown() {
  ui::SetClock(nullptr);
  ui::DiscardQueueForTesting();
  InstallUI::SetFeedbackFetcherForTesting([](const std::string&) { return KiwaGroupCfg{}; });  // no network
}

std::string WindowsTest::BrowserLog() const {
  std::ifstream in(machine.root() / "browser.log");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::filesystem::path WindowsTest::Artifacts() {
  const auto dir = std::filesystem::path(WINDOWS_ARTIFACTS);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace windows_test
