#include "src/install_state.h"

// Until the product-path checks exist nothing counts as installed.
bool IsInstalled() { return false; }
bool IsReinstall() { return false; }
