// Self-update of the installer before it installs.
#pragma once

bool IsNeedSelfUpdate();
bool Update();
bool RunUpdatedInstaller();
