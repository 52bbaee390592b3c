// The one way to join the feedback group that the message boxes show.
#pragma once
#include "common/data/recall.h"

// Opens the group's join page.
void JoinKiwaGroup(const KiwaGroupCfg& group, bool diagnosis);
