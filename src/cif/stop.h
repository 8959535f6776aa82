// Why a planwright-cif run is to end before its work is done: a SIGTERM or SIGINT (a systemd
// stop, the unit's time-out, Ctrl-C), or the run's own time limit. Process-wide: the signal
// watcher sets it, and the import (at each batch) and the downloads (as bytes arrive, and while
// they wait to try again) ask it, so that a run ends at a point where it can clean up.
#pragma once

#include <chrono>
#include <string>

enum class CifStopCause { None, Signal, TimeLimit, LeaseLost };

// The first cause given stays. Safe from any thread (not from a signal handler).
void RequestCifStop(CifStopCause cause);
// Sets the run's time limit: past it, CifStopRequested gives TimeLimit. Call before the run.
// 0 (the cif_run_limit setting's "no limit"): none.
void SetCifRunLimit(std::chrono::seconds limit);
// None while the run may go on.
CifStopCause CifStopRequested();
// Waits up to d; true when the run is to stop (at once when it already is).
bool WaitForCifStop(std::chrono::milliseconds d);
// One line for the log and the record of imports: "stopped by SIGTERM or SIGINT", "the run's
// time limit of 21600 s passed".
std::string CifStopText(CifStopCause cause);
// Back to no cause and no limit (tests).
void ResetCifStop();
