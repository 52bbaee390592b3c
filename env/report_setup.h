// Report set-up at start-up: the SDK configuration, the common parameter maps handed to
// the Reporter, and the one-off refresh of what the parameters read back.
#pragma once
#include "env/report_params.h"

// Once per process, from start-up's thread. `sources` replaces what the parameter maps
// read (start-up gives where the device id is kept).
void InitReport(const param::Sources& sources = {});
