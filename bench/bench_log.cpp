// The logger's own costs, printed as figures: the first call stack (CPU, wall time and the
// resident memory it adds), later call stacks, and an entry without a stack. Entries go to
// /dev/null, so each still costs its write(2).
//
// The service's whole core is linked in (see bench/CMakeLists.txt), so the debug information
// the first stack reads is the size of the service's own.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "log/log.h"

namespace {

double threadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double wallUs() {
  using namespace std::chrono;
  return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

// VmRSS or VmHWM in KiB.
long statusKb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

namespace work {
// A few real and inlined frames under the logging call, as in the service.
[[gnu::noinline]] void warnHere(int i) { Msg.Warn("Benchmark warning ", i); }
[[gnu::noinline]] void errorHere(int i) { Msg.Error("Benchmark error ", i); }
}  // namespace work

}  // namespace

int main() {
  int devnull = ::open("/dev/null", O_WRONLY);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(devnull, STDERR_FILENO);

  Msg.threshold = Level::Debug;
  Msg.Info("Benchmark start");  // sets the logger up, without a stack

  long rssBefore = statusKb("VmRSS");
  long hwmBefore = statusKb("VmHWM");
  double cpu0 = threadCpuUs(), wall0 = wallUs();
  work::warnHere(0);
  double firstCpu = threadCpuUs() - cpu0, firstWall = wallUs() - wall0;
  long rssAfter = statusKb("VmRSS");
  long hwmAfter = statusKb("VmHWM");

  // A call site not seen yet, in a unit already read.
  cpu0 = threadCpuUs();
  work::errorHere(0);
  double newSiteCpu = threadCpuUs() - cpu0;

  constexpr int kStacks = 2000;
  cpu0 = threadCpuUs();
  for (int i = 1; i <= kStacks; ++i) work::warnHere(i);
  double laterCpu = (threadCpuUs() - cpu0) / kStacks;

  // The same from a second thread: its stack ends at the thread's own function.
  double threadCpu = 0;
  std::thread([&threadCpu] {
    double c0 = threadCpuUs();
    for (int i = 0; i < kStacks; ++i) work::warnHere(i);
    threadCpu = (threadCpuUs() - c0) / kStacks;
  }).join();

  constexpr int kEntries = 500000;
  cpu0 = threadCpuUs();
  wall0 = wallUs();
  for (int i = 0; i < kEntries; ++i) Msg.Info("Messages since started: ", i);
  double entryCpu = (threadCpuUs() - cpu0) / kEntries;
  double entryWall = (wallUs() - wall0) / kEntries;

  cpu0 = threadCpuUs();
  for (int i = 0; i < kEntries; ++i) Msg.Debug("STOMP Message Received");
  double plainCpu = (threadCpuUs() - cpu0) / kEntries;

  char line[] = "2024-03-25T12:21:59.123Z\tINFO\tvstp/handler.cpp:42\tMessages since started: 1\n";
  cpu0 = threadCpuUs();
  for (int i = 0; i < kEntries; ++i) {
    if (::write(STDERR_FILENO, line, sizeof line - 1) < 0) break;
  }
  double writeCpu = (threadCpuUs() - cpu0) / kEntries;

  ::dup2(saved, STDERR_FILENO);
  std::printf("first stack: %.2f ms CPU, %.2f ms wall, RSS +%.1f MiB (peak +%.1f MiB)\n",
              firstCpu / 1e3, firstWall / 1e3, static_cast<double>(rssAfter - rssBefore) / 1024,
              static_cast<double>(hwmAfter - hwmBefore) / 1024);
  std::printf("later stack: %.2f us CPU per Warn entry (main thread), %.2f us (other thread)\n",
              laterCpu, threadCpu);
  std::printf("first stack at another call site of a unit already read: %.2f us CPU\n", newSiteCpu);
  std::printf("entry without a stack: %.3f us CPU, %.3f us wall (two pieces); %.3f us CPU (one)\n",
              entryCpu, entryWall, plainCpu);
  std::printf("bare write(2) of a log-sized line: %.3f us CPU\n", writeCpu);
  std::printf("resident after all: %.1f MiB\n", static_cast<double>(statusKb("VmRSS")) / 1024);
  return 0;
}
