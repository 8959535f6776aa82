/*
 * Turns the handler's progress into messages to systemd. The handler stamps busySince when it
 * takes a message and clears it when done; the watchdog thread reads that stamp and holds back its
 * pings once one message has taken the whole limit.
 */
#include "helpers/notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// When the handler started on its current message, in Clock ticks; 0 while it waits.
std::atomic<Clock::rep> busySince{0};

bool underSystemd() {
  static const bool set = std::getenv("NOTIFY_SOCKET") != nullptr;
  return set;
}

void send(const std::string& state) {
  if (underSystemd()) sd_notify(0, state.c_str());
}

std::string handledStatus(uint64_t count) {
  return "STATUS=Messages handled: " + std::to_string(count);
}

bool handlerHealthy(std::chrono::microseconds limit) {
  Clock::rep since = busySince.load(std::memory_order_relaxed);
  return since == 0 || Clock::now() - Clock::time_point(Clock::duration(since)) < limit;
}

[[noreturn]] void pingWhileHealthy(std::chrono::microseconds limit) {
  // Two checks per limit: with 30 s it looks every 15 s, and a message already running for 30 s
  // gets no ping until NotifyHandled clears the stamp.
  const auto interval = limit / 2;
  for (;;) {
    std::this_thread::sleep_for(interval);
    if (handlerHealthy(limit)) send("WATCHDOG=1");
  }
}

}  // namespace

void NotifyReady() { send("READY=1\n" + handledStatus(0)); }

void NotifyStopping() { send("STOPPING=1\nSTATUS=Stopping"); }

void NotifyHandling() {
  // Never 0, which means waiting, even on a clock that starts at boot.
  busySince.store(std::max<Clock::rep>(Clock::now().time_since_epoch().count(), 1),
                  std::memory_order_relaxed);
}

void NotifyHandled(uint64_t count, bool caughtUp) {
  // Cleared before the early returns below, or a waiting handler would come to look stuck.
  busySince.store(0, std::memory_order_relaxed);
  if (!underSystemd()) return;
  // Only the handler thread comes here.
  static Clock::time_point lastStatus;
  Clock::time_point now = Clock::now();
  if (!caughtUp && now - lastStatus < std::chrono::seconds(1)) return;
  lastStatus = now;
  send(handledStatus(count));
}

void StartWatchdog() {
  uint64_t usec = 0;
  // A result of 0 means no watchdog is asked of this process, a negative one an error; neither
  // starts a thread.
  if (!underSystemd() || sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  std::thread([usec] { pingWhileHealthy(std::chrono::microseconds(usec)); }).detach();
}
