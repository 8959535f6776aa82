// The receive queue between a connection's reader thread and one subscription's consumer.
//
// It holds up to kQueueCapacity messages, then the one final error item on top. A full queue
// stops the reader (and so the socket, and the broker through TCP flow control); nothing is
// dropped. Once full, the reader is woken again only when the consumer has brought the queue
// down to kQueueLowWater, so it refills several messages per wake-up rather than one message
// per taken message, and a consumer that keeps up with a full queue costs no wake-up at all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "stomp/conn.h"

namespace stomp {

inline constexpr size_t kQueueLowWater = kQueueCapacity / 2;

struct SubscriptionQueue {
  std::mutex Mu;
  std::condition_variable HasItems;  // the consumer waits here
  std::condition_variable HasRoom;   // the reader waits here while the queue is full
  std::deque<Item> Items;
  bool Ended = false;          // the error item is queued; nothing follows it
  bool Finished = false;       // the error item has been taken; PopFor gives nullopt
  bool Abandoned = false;      // the Subscription is gone; its messages are dropped
  bool ReaderWaiting = false;  // the reader is stopped on a full queue
  size_t HighWater = 0;
};

// The reader's side. Queues a MESSAGE item, waiting while the queue is full; false (nothing
// queued) when the subscription was abandoned or stop became true meanwhile.
bool PushMessage(SubscriptionQueue& q, Item item, const std::atomic<bool>& stop);
// Queues the final error item, whatever the queue holds; nothing is queued after it.
void PushEnd(SubscriptionQueue& q, Item error);
// Wakes a reader waiting in PushMessage, to look at stop again.
void WakeReader(SubscriptionQueue& q);

// The consumer's side. Takes the next item, waiting at most timeout; on timeout gives nullopt
// and sets *timedOut (if given). nullopt once the error item has been taken.
std::optional<Item> PopFor(SubscriptionQueue& q, std::chrono::milliseconds timeout, bool* timedOut);
// Drops what is queued and everything that would come: the consumer is gone.
void Abandon(SubscriptionQueue& q);
// Items waiting now, and the most message items that ever waited at once.
size_t Queued(SubscriptionQueue& q);
size_t HighWater(SubscriptionQueue& q);
// Whether the reader is stopped on a full queue now. Pushing is not waiting: a reader that finds
// room pushes without stopping, so only this tells that it will wait for the low-water mark.
bool ReaderWaiting(SubscriptionQueue& q);

}  // namespace stomp
