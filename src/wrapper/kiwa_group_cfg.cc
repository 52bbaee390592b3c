/*
 * Forwards a group's configuration to the link-based join.
 */
#include "src/wrapper/kiwa_group_cfg.h"

#include "src/tool/feedback.h"

void JoinKiwaGroup(const KiwaGroupCfg& group, bool diagnosis) { JoinKiwaGroup(group.kiwa_group_link, diagnosis); }
