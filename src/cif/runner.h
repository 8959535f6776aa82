#pragma once

#include "helpers/config_loader.h"
#include "helpers/stop_signal.h"

// The task's body: a 10-second ticker that holds at most one pending tick.
void runBackgroundTask(const Configuration& cfg, StopSignal& stop);
// One tick's work. It takes the configuration for the CIF work to come, and reads none of it yet.
void cifCheck(const Configuration& cfg);
// The number of threads the process has now, at least 1.
int LiveThreadCount();
