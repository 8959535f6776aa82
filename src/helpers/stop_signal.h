// A one-shot broadcast: closing it wakes every waiter at once and for good.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

struct StopSignal {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Closed = false;

  void Close() {
    {
      std::lock_guard<std::mutex> g(Lock);
      Closed = true;
    }
    Changed.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(Lock);
    Changed.wait(g, [&] { return Closed; });
  }
  // True when closed by the deadline.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> g(Lock);
    return Changed.wait_until(g, deadline, [&] { return Closed; });
  }
};
