#include "src/impl/install_impl.h"

// The install flow fills the component list before the install stage runs; the stage
// proceeds only with a list to install.
bool Install::PrepareComponents() { return !components_.empty(); }
