// The install stage is not part of this build yet: a run records that it got this far.
#include "src/impl/install_impl.h"

int Install::InstallStage() {
  install_stage_runs_.fetch_add(1);
  return 0;
}
