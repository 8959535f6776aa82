#pragma once

#include "helpers/config_loader.h"
#include "helpers/stop_signal.h"

// The task's body: a 10-second ticker that holds at most one pending tick.
void runBackgroundTask(const Configuration& cfg, StopSignal& stop);
// One tick's work.
void cifCheck(const Configuration& cfg);
// The number of threads the process has now, at least 1.
int LiveThreadCount();
