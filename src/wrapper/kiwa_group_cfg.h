// The one way to join the feedback group that the message boxes show.
#pragma once
#include "src/tool/recall.h"

// JoinKiwaGroup (src/tool/feedback.h) with the group's join link: opens it and, with
// diagnosis, starts the diagnosis upload and copies its details to the clipboard.
void JoinKiwaGroup(const KiwaGroupCfg& group, bool diagnosis);
