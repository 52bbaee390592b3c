#include "src/tool/self_update.h"

// The downloader-policy request is not part of this build yet: never an update.
bool IsNeedSelfUpdate() { return false; }
bool Update() { return false; }
bool RunUpdatedInstaller() { return false; }
