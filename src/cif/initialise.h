// The periodic CIF task: wakes every 10 seconds until the stop signal closes.
#pragma once

#include "helpers/config_loader.h"
#include "helpers/stop_signal.h"

// Starts the task on a thread of its own and returns at once.
void InitBackgroundTask(const Configuration& cfg, StopSignal& stop);
