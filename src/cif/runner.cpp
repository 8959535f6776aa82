/*
 * Runs a periodic task on its caller's thread until a stop signal arrives. Each round waits for
 * either the signal or the next deadline; only a passed deadline leads to the check, which logs
 * and prints the process's thread count.
 */
#include "cif/runner.h"

#include <dirent.h>

#include <cstdio>
#include <memory>
#include <string>

#include "log/log.h"

namespace {

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

int LiveThreadCount() {
  int n = 0;
  if (std::unique_ptr<DIR, CloseDir> d{::opendir("/proc/self/task")}) {
    while (dirent* e = ::readdir(d.get())) {
      // The dot test passes over "." and "..", which are not threads.
      if (e->d_name[0] != '.') ++n;
    }
  }
  return n > 0 ? n : 1;
}

void cifCheck(const Configuration&) {
  Msg.Debug("CIF Task Started");
  std::string line = "Number of goroutines running:  " + std::to_string(LiveThreadCount()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void runBackgroundTask(const Configuration& cfg, StopSignal& stop) {
  using clock = std::chrono::steady_clock;
  constexpr auto period = std::chrono::seconds(10);
  auto next = clock::now() + period;
  for (;;) {
    if (stop.WaitUntil(next)) {
      Msg.Info("Background Ticker received STOP message, exiting");
      return;
    }
    cifCheck(cfg);
    // Ticks missed while busy are dropped; at most one is pending.
    auto now = clock::now();
    // Due at 10 s and done at 35 s: next goes to 20, then 30, so one late tick is pending and 40
    // follows.
    next += period;
    while (next + period <= now) next += period;
  }
}
