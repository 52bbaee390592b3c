// The platform's session end and interrupt: SIGTERM, SIGINT and SIGHUP, taken as requests
// to stop rather than as the end of the process.
#pragma once
#include <chrono>

namespace platform {

// From this call on, SIGTERM, SIGINT and SIGHUP no longer end the process: the handler only
// queues the signal's number on a pipe (async-signal-safe), for the rest of the process.
// The calling thread stops blocking the three (a parent may have left them blocked), so
// threads it starts later hear them too. Nothing else is touched: it may run before the
// program's static initialisation, as the installer's first code does. False when the
// pipes could not be made (the signals then keep their default action).
bool CatchTerminationSignals();
// The next queued signal's number, waiting at most `timeout` (a negative one: no bound); 0
// when none came, and at once once EndTerminationSignalWaits has run.
int WaitForTerminationSignal(std::chrono::milliseconds timeout);
// Wakes every wait, now and later, with 0: whoever watched for signals is no longer needed.
void EndTerminationSignalWaits();

}  // namespace platform
