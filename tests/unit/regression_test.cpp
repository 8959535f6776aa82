// Inputs and situations that once broke a sanitizer build, kept so they stay fixed.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "support/log_capture.h"

namespace {

// ThreadSanitizer reported a race when two threads wrote the process's first stacks at once:
// the call stack reader set itself up on one thread while the other read what it had set up.
// Each entry must come out whole, with its own stack.
TEST(LogStacks, FirstStacksFromSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  LogCapture log;
  {
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&start, i] {
        start.arrive_and_wait();
        Msg.Error("Concurrent entry ", i);
      });
    }
    for (std::thread& t : threads) t.join();
  }
  log.Stop();

  std::vector<LogEntry> entries = log.Entries();
  ASSERT_EQ(entries.size(), static_cast<size_t>(kThreads)) << log.Text();
  std::vector<bool> seen(kThreads, false);
  for (const LogEntry& e : entries) {
    EXPECT_EQ(e.Level, "ERROR");
    ASSERT_EQ(e.Message.rfind("Concurrent entry ", 0), 0u) << e.Message;
    int i = std::stoi(e.Message.substr(17));
    ASSERT_TRUE(i >= 0 && i < kThreads) << e.Message;
    EXPECT_FALSE(seen[i]) << "entry " << i << " twice";
    seen[i] = true;
    EXPECT_NE(e.Stack.find("regression_test.cpp:"), std::string::npos) << e.Stack;
  }
}

}  // namespace
