/*
 * Runs the task on a detached thread, so cfg and stop, captured by reference, must outlive it.
 */
#include "cif/initialise.h"

#include <thread>

#include "cif/runner.h"

void InitBackgroundTask(const Configuration& cfg, StopSignal& stop) {
  std::thread([&cfg, &stop] { runBackgroundTask(cfg, stop); }).detach();
}
