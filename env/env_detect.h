// The environment record as the web requests send it.
#pragma once
#include "src/impl/env_info.h"

// Machine facts are gathered once per process; installation facts at every call. Never
// fails: what cannot be read keeps the record's default or the probe's fallback.
EnvInfo GetEnvInfo();
