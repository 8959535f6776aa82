/*
 * Keeps one stop cause and one optional deadline for the whole process, both behind a single
 * mutex. A request stores its cause and wakes the waiters, while a passed deadline becomes a cause
 * only when a query or a wait looks at the clock. The clock is the steady one, so a change of the
 * system time does not move the deadline.
 */
#include "cif/stop.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;

struct StopState {
  std::mutex Lock;
  std::condition_variable Changed;
  CifStopCause Cause = CifStopCause::None;
  std::optional<Clock::time_point> Deadline;
  std::chrono::seconds Limit{0};
};

StopState& state() {
  static StopState s;
  return s;
}

// With the lock held.
CifStopCause causeLocked(StopState& s, Clock::time_point now) {
  // The result is stored, so a later request cannot replace it. A request made after the deadline
  // but before anyone asks still wins.
  if (s.Cause == CifStopCause::None && s.Deadline && now >= *s.Deadline) {
    s.Cause = CifStopCause::TimeLimit;
  }
  return s.Cause;
}

}  // namespace

void RequestCifStop(CifStopCause cause) {
  StopState& s = state();
  {
    std::lock_guard<std::mutex> g(s.Lock);
    if (s.Cause == CifStopCause::None) s.Cause = cause;
  }
  s.Changed.notify_all();
}

void SetCifRunLimit(std::chrono::seconds limit) {
  StopState& s = state();
  std::lock_guard<std::mutex> g(s.Lock);
  s.Limit = limit;
  s.Deadline.reset();
  if (limit.count() > 0) s.Deadline = Clock::now() + limit;
}

CifStopCause CifStopRequested() {
  StopState& s = state();
  std::lock_guard<std::mutex> g(s.Lock);
  return causeLocked(s, Clock::now());
}

bool WaitForCifStop(std::chrono::milliseconds d) {
  StopState& s = state();
  std::unique_lock<std::mutex> g(s.Lock);
  Clock::time_point until = Clock::now() + d;
  if (s.Deadline && *s.Deadline < until) until = *s.Deadline;
  // The predicate leaves the deadline out, as it only bounds the wait: with d at 5 s and 2 s left,
  // the wait ends after 2 s and the check below gives TimeLimit.
  s.Changed.wait_until(g, until, [&] { return s.Cause != CifStopCause::None; });
  return causeLocked(s, Clock::now()) != CifStopCause::None;
}

std::string CifStopText(CifStopCause cause) {
  switch (cause) {
    case CifStopCause::None:
      return "";
    case CifStopCause::Signal:
      return "stopped by SIGTERM or SIGINT";
    case CifStopCause::LeaseLost:
      return "the import lease was lost to another run";
    case CifStopCause::TimeLimit: {
      StopState& s = state();
      // Takes the state's lock itself, so it must not be called with that lock held.
      std::lock_guard<std::mutex> g(s.Lock);
      return "the run's time limit of " + std::to_string(s.Limit.count()) + " s passed";
    }
  }
  return "";
}

void ResetCifStop() {
  StopState& s = state();
  std::lock_guard<std::mutex> g(s.Lock);
  s.Cause = CifStopCause::None;
  s.Deadline.reset();
  s.Limit = std::chrono::seconds{0};
}
