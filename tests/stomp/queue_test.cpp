// The receive queue on its own: what it holds, when the reader may go on, and how it ends.
#include "stomp/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

stomp::Item message(int i) {
  stomp::Item item;
  item.Message.Command = "MESSAGE";
  item.Message.Body = std::to_string(i);
  return item;
}

// Polls cond until it holds or 5 seconds pass.
template <class F>
bool eventually(F cond) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string popBody(stomp::SubscriptionQueue& q) {
  bool timedOut = false;
  auto item = stomp::PopFor(q, 5s, &timedOut);
  EXPECT_FALSE(timedOut);
  return item ? item->Message.Body : "<none>";
}

// A reader thread pushing messages 0..count-1; Pushed counts those queued.
struct Reader {
  stomp::SubscriptionQueue& Q;
  std::atomic<bool> Stop{false};
  std::atomic<int> Pushed{0};
  std::atomic<int> Refused{0};
  std::thread T;
  Reader(stomp::SubscriptionQueue& q, int count) : Q(q) {
    T = std::thread([this, count] {
      for (int i = 0; i < count; ++i) {
        if (!stomp::PushMessage(Q, message(i), Stop)) {
          ++Refused;
          return;
        }
        ++Pushed;
      }
    });
  }
  // Stops and wakes the thread first, so a test that failed with the reader blocked still ends.
  ~Reader() {
    Stop = true;
    stomp::WakeReader(Q);
    T.join();
  }
};

TEST(StompQueue, HoldsSixteenAndRefillsFromTheLowWaterMarkWithoutLoss) {
  constexpr int kCount = 100;
  stomp::SubscriptionQueue q;
  Reader reader(q, kCount);
  // Sixteen pushed is not yet stopped: a reader between two pushes would find room after a pop.
  ASSERT_TRUE(eventually([&] { return stomp::ReaderWaiting(q); }));
  EXPECT_EQ(reader.Pushed, int(stomp::kQueueCapacity));
  EXPECT_EQ(stomp::Queued(q), stomp::kQueueCapacity);

  // Taking one leaves room, but the reader sleeps on until the queue is down to half.
  int next = 0;
  for (; stomp::Queued(q) > stomp::kQueueLowWater + 1; ++next) {
    EXPECT_EQ(popBody(q), std::to_string(next));
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(reader.Pushed, int(stomp::kQueueCapacity));
  EXPECT_EQ(popBody(q), std::to_string(next++));
  ASSERT_TRUE(eventually([&] { return reader.Pushed > int(stomp::kQueueCapacity); }));

  for (; next < kCount; ++next) {
    EXPECT_LE(stomp::Queued(q), stomp::kQueueCapacity);
    ASSERT_EQ(popBody(q), std::to_string(next));
  }
  EXPECT_EQ(stomp::HighWater(q), stomp::kQueueCapacity);
  EXPECT_EQ(reader.Refused, 0);
}

// The refill point in plain numbers, so that a change to it shows here and not only as a
// different constant: 16 held stop the reader, and only the pop that leaves 8 wakes it.
TEST(StompQueue, ReaderBlockedAtSixteenIsWokenAtEight) {
  stomp::SubscriptionQueue q;
  Reader reader(q, 40);
  ASSERT_TRUE(eventually([&] { return stomp::ReaderWaiting(q); }));
  EXPECT_EQ(reader.Pushed, 16);
  EXPECT_EQ(stomp::Queued(q), 16u);

  int next = 0;
  for (; next < 7; ++next) ASSERT_EQ(popBody(q), std::to_string(next));
  // Nothing to wait for: a reader woken too early would have pushed by now.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stomp::Queued(q), 9u);
  EXPECT_EQ(reader.Pushed, 16);

  ASSERT_EQ(popBody(q), std::to_string(next++));
  // Woken at 8, the reader fills the queue up to 16 again in one go.
  EXPECT_TRUE(eventually([&] { return reader.Pushed == 24; }));
  EXPECT_EQ(stomp::Queued(q), 16u);
  EXPECT_EQ(reader.Refused, 0);
}

TEST(StompQueue, EndsWithOneErrorItemOnTopOfAFullQueue) {
  stomp::SubscriptionQueue q;
  std::atomic<bool> stop{false};
  for (int i = 0; i < int(stomp::kQueueCapacity); ++i) {
    ASSERT_TRUE(stomp::PushMessage(q, message(i), stop));
  }
  stomp::Item end;
  end.IsError = true;
  end.Error = "connection closed";
  stomp::PushEnd(q, end);
  EXPECT_EQ(stomp::Queued(q), stomp::kQueueCapacity + 1);

  for (int i = 0; i < int(stomp::kQueueCapacity); ++i) EXPECT_EQ(popBody(q), std::to_string(i));
  bool timedOut = true;
  auto item = stomp::PopFor(q, 5s, &timedOut);
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->IsError);
  EXPECT_EQ(item->Error, "connection closed");
  // Then nothing, at once rather than after the timeout.
  EXPECT_FALSE(stomp::PopFor(q, 1h, &timedOut));
  EXPECT_FALSE(timedOut);
}

TEST(StompQueue, WaitingConsumerWakesForTheNextItem) {
  stomp::SubscriptionQueue q;
  std::atomic<bool> stop{false};
  std::string got;
  std::thread consumer([&] { got = popBody(q); });
  ASSERT_TRUE(stomp::PushMessage(q, message(7), stop));
  consumer.join();
  EXPECT_EQ(got, "7");

  bool timedOut = false;
  EXPECT_FALSE(stomp::PopFor(q, 10ms, &timedOut));
  EXPECT_TRUE(timedOut);
}

// A full queue's reader must not stay asleep once the connection stops or the consumer leaves.
TEST(StompQueue, StopAndAbandonWakeABlockedReader) {
  for (bool abandon : {false, true}) {
    SCOPED_TRACE(abandon ? "abandoned" : "stopped");
    stomp::SubscriptionQueue q;
    Reader reader(q, int(stomp::kQueueCapacity) + 1);
    ASSERT_TRUE(eventually([&] { return reader.Pushed == int(stomp::kQueueCapacity); }));
    if (abandon) {
      stomp::Abandon(q);
    } else {
      reader.Stop = true;
      stomp::WakeReader(q);
    }
    ASSERT_TRUE(eventually([&] { return reader.Refused == 1; }));
    EXPECT_EQ(stomp::Queued(q), abandon ? 0u : stomp::kQueueCapacity);
  }
}

}  // namespace
