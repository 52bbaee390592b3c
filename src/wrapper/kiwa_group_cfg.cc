#include "src/wrapper/kiwa_group_cfg.h"

#include "common/process_util.h"
#include "platform/text.h"

void JoinKiwaGroup(const KiwaGroupCfg& group, bool) {
  ShellExecuteOpen(platform::Utf8ToWide(group.kiwa_group_link), L"", false, L"", 1);
}
