#include "stomp/queue.h"

#include <utility>

namespace stomp {

bool PushMessage(SubscriptionQueue& q, Item item, const std::atomic<bool>& stop) {
  {
    std::unique_lock lk(q.Mu);
    if (q.Items.size() >= kQueueCapacity) {
      q.ReaderWaiting = true;
      q.HasRoom.wait(lk, [&] { return q.Items.size() <= kQueueLowWater || q.Abandoned || stop; });
      q.ReaderWaiting = false;
    }
    if (q.Abandoned || stop) return false;
    q.Items.push_back(std::move(item));
    if (q.Items.size() > q.HighWater) q.HighWater = q.Items.size();
  }
  // Outside the lock, so a woken consumer does not block on it at once.
  q.HasItems.notify_all();
  return true;
}

void PushEnd(SubscriptionQueue& q, Item error) {
  {
    std::lock_guard lk(q.Mu);
    q.Items.push_back(std::move(error));
    q.Ended = true;
  }
  q.HasItems.notify_all();
}

void WakeReader(SubscriptionQueue& q) {
  // Under the lock, so the reader cannot miss the change between its check and its wait.
  std::lock_guard lk(q.Mu);
  q.HasRoom.notify_all();
}

std::optional<Item> PopFor(SubscriptionQueue& q, std::chrono::milliseconds timeout,
                           bool* timedOut) {
  if (timedOut) *timedOut = false;
  bool wakeReader = false;
  std::optional<Item> item;
  {
    std::unique_lock lk(q.Mu);
    if (!q.HasItems.wait_for(lk, timeout, [&] { return !q.Items.empty() || q.Finished; })) {
      if (timedOut) *timedOut = true;
      return std::nullopt;
    }
    if (q.Items.empty()) return std::nullopt;
    item = std::move(q.Items.front());
    q.Items.pop_front();
    if (item->IsError) q.Finished = true;
    // A reader waiting for room waits for the low-water mark; every pop from a full queue
    // passes it exactly once.
    wakeReader = q.Items.size() == kQueueLowWater;
  }
  if (wakeReader) q.HasRoom.notify_all();
  return item;
}

void Abandon(SubscriptionQueue& q) {
  std::lock_guard lk(q.Mu);
  q.Abandoned = true;
  q.Items.clear();
  q.HasRoom.notify_all();
}

size_t Queued(SubscriptionQueue& q) {
  std::lock_guard lk(q.Mu);
  return q.Items.size();
}

size_t HighWater(SubscriptionQueue& q) {
  std::lock_guard lk(q.Mu);
  return q.HighWater;
}

bool ReaderWaiting(SubscriptionQueue& q) {
  std::lock_guard lk(q.Mu);
  return q.ReaderWaiting;
}

}  // namespace stomp
