// A road that meets a lost display: a quit box waits for an answer (the probe says
// "shown" on stdout once it is on the screen); the test then ends the X server. Once the
// box went with the display, the road tells of its failure in a second box, which nobody
// can answer either: it must end at once, and the probe with the run's failure code.
#include <cstdio>

#include "platform/ui/skin.h"
#include "platform/ui/window.h"
#include "platform/win.h"
#include "src/wrapper/message_box.h"

int main() {
  if (!ui::SetSkinArchive(platform::FindResourceData(L"ZIPRES", 102))) return 3;
  if (!ui::HasDisplay()) return 4;
  ui::PostTask([] {
    std::fputs("shown\n", stdout);
    std::fflush(stdout);
  });
  ShowTinyMessageBox(nullptr, "quit_install_card", "none_card", L"退出安装", L"确定要退出安装吗？", KiwaGroupCfg{},
                     L"退出", L"取消");
  if (!ui::DisplayLost()) return 5;
  ShowTinyMessageBox(nullptr, "quit_install_card", "none_card", L"安装失败", L"下载失败，请稍后重试。", KiwaGroupCfg{},
                     L"确定", L"");
  return 102;
}
