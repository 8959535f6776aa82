// Signals and orderly shutdown of the service binary, with a real database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <regex>

#include "support/log_capture.h"
#include "support/service.h"

using namespace std::chrono_literals;

namespace {

// The line of the entry's caller, "src/main.cpp:64" giving "64".
std::string lineOf(const std::string& err, const std::string& message) {
  for (const LogEntry& e : ParseLogEntries(err)) {
    if (e.Message == message) return e.Caller.substr(e.Caller.rfind(':') + 1);
  }
  return "";
}

std::vector<std::string> startWithVstpOff(ChildProcess& child) {
  const MongoPeer& mongo = SharedMongo();
  StartService(child, ServiceEnv(mongo, nullptr));
  EXPECT_TRUE(child.WaitForOutput(Stream::Err, "Version up to date in Database", 40s))
      << child.Output(Stream::Err);
  return {};
}

}  // namespace

TEST(Lifecycle, SigtermWithVstpOffShutsDownInOrder) {
  ChildProcess child;
  startWithVstpOff(child);
  pid_t pid = child.Pid;
  ASSERT_TRUE(SignalService(child, SIGTERM));
  EXPECT_EQ(child.WaitExit(30s), 1);
  std::string err = child.Output(Stream::Err);
  auto msgs = LogMessages(err);
  int at = FindMessage(msgs, "Signal received: terminated");
  ASSERT_GE(at, 0) << err;
  for (const char* next :
       {"Cleaning up open connections", "Closing MongoDB Client", "MongoDB client disconnected.",
        "Signalling to other goroutines", "Program ready to exit"}) {
    int found = FindMessage(msgs, next, at + 1);
    ASSERT_GT(found, at) << next << "\n" << err;
    at = found;
  }
  EXPECT_EQ(err.find("STOMP"), std::string::npos);
  // The database driver's statistics file is not left behind by the exit.
  EXPECT_NE(::access(("/dev/shm/mongoc-" + std::to_string(pid)).c_str(), F_OK), 0);
  // The Warn entry's stack is the watcher's own frames, each a qualified name, then a tab, the
  // absolute path and the line; it ends at the function the thread was started with, without
  // the thread-start machinery below it and without the logger's frames above it.
  std::string warn;
  for (const LogEntry& e : ParseLogEntries(err)) {
    if (e.Message == "Signal received: terminated") warn = e.Stack;
  }
  EXPECT_EQ(warn,
            "(anonymous namespace)::handleSignals\n\t" SOURCE_DIR "/src/main.cpp:" +
                lineOf(err, "Signal received: terminated") +
                "\n(anonymous namespace)::startSignalWatcher::<lambda>::operator()\n\t" SOURCE_DIR
                "/src/main.cpp:" +
                warn.substr(warn.rfind(':') + 1))
      << err;
  // Debug level in this run: the cleanup's own Debug entry is in the log.
  EXPECT_NE(err.find("\x1b[35mDEBUG\x1b[0m\tsrc/main.cpp"), std::string::npos);
}

TEST(Lifecycle, SecondSignalDuringCleanupChangesNothing) {
  ChildProcess child;
  startWithVstpOff(child);
  ASSERT_TRUE(SignalService(child, SIGINT));
  ASSERT_TRUE(child.SendSignal(SIGINT));
  ASSERT_TRUE(child.SendSignal(SIGTERM));
  EXPECT_EQ(child.WaitExit(30s), 1);
  std::string err = child.Output(Stream::Err);
  EXPECT_EQ(CountOccurrences(err, "Signal received: "), 1) << err;
  // Signals sent together may be taken by different threads; whichever fills the slot wins.
  EXPECT_TRUE(err.find("Signal received: interrupt") != std::string::npos ||
              err.find("Signal received: terminated") != std::string::npos)
      << err;
  EXPECT_EQ(CountOccurrences(err, "Program ready to exit"), 1);
  EXPECT_EQ(CountOccurrences(err, "MongoDB client disconnected."), 1);
}

TEST(Lifecycle, SlowCifTaskTicksEveryTenSeconds) {
  ChildProcess child;
  auto started = std::chrono::steady_clock::now();
  startWithVstpOff(child);
  ASSERT_TRUE(child.WaitForOutput(Stream::Out, "Number of goroutines running:", 60s, 2));
  // Stop between the second and the third tick.
  std::this_thread::sleep_until(started + 25s);
  ASSERT_TRUE(SignalService(child, SIGTERM));
  EXPECT_EQ(child.WaitExit(30s), 1);
  std::string out = child.Output(Stream::Out);
  std::regex line("^Number of goroutines running:  [1-9][0-9]*$");
  int lines = 0;
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    std::string l = out.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 2) << out;
  EXPECT_EQ(CountOccurrences(child.Output(Stream::Err), "CIF Task Started"), 2);
}
