// The child-process runner, tried on /bin/sh and env: exact environment, separate output files,
// signals, exit status, and no child outliving its handle or its starter.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "support/process.h"

using namespace std::chrono_literals;

namespace {

// Fills ChildOptions by position, so the order of its fields matters here. With the default empty
// env the script sees only what the shell sets up for itself.
ChildOptions shell(const std::string& script, Environment env = {}) {
  return {"/bin/sh", {"-c", script}, std::move(env), false, "", ""};
}

// Polls every 10 ms. The state is checked before the clock, so even a zero timeout gets one look
// at the process.
bool goneWithin(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ProcessGone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

TEST(ProcessRunner, OneFilePerStreamInOrder) {
  ChildProcess child;
  std::string err;
  ASSERT_TRUE(
      child.Start(shell("echo out1; echo err1 >&2; echo out2; echo err2 >&2; echo err3 >&2"), &err))
      << err;
  // Output is compared after the exit, when the shell has written everything.
  EXPECT_EQ(child.WaitExit(10s), 0);
  EXPECT_EQ(child.Output(Stream::Out), "out1\nout2\n");
  EXPECT_EQ(child.Output(Stream::Err), "err1\nerr2\nerr3\n");
}

TEST(ProcessRunner, ExactEnvironment) {
  ChildProcess child;
  std::string err;
  ASSERT_TRUE(
      child.Start({"/usr/bin/env", {}, {{"DYB_X", "a b=c"}, {"EMPTY", ""}}, false, "", ""}, &err))
      << err;
  EXPECT_EQ(child.WaitExit(10s), 0);
  // An exact match, so one inherited variable would fail it. It also shows that a value may hold
  // spaces and "=", and that an empty value is still passed.
  EXPECT_EQ(child.Output(Stream::Out), "DYB_X=a b=c\nEMPTY=\n");
}

TEST(ProcessRunner, InheritsPathAndHomeOnlyWhenAsked) {
  ASSERT_NE(getenv("PATH"), nullptr);
  ChildOptions opts{"/usr/bin/env", {}, {{"HOME", "/nowhere"}}, true, "", ""};
  opts.InheritPathHome = true;
  ChildProcess child;
  std::string err;
  ASSERT_TRUE(child.Start(opts, &err)) << err;
  EXPECT_EQ(child.WaitExit(10s), 0);
  // HOME set by the caller wins over the inherited one, while PATH, which was not given, is copied
  // from the test's own environment.
  EXPECT_EQ(child.Output(Stream::Out), "HOME=/nowhere\nPATH=" + std::string(getenv("PATH")) + "\n");
}

TEST(ProcessRunner, WaitsForOutputThenSignalsAndReportsTheExit) {
  ChildProcess child;
  std::string err;
  // "ready" is echoed after the trap is set, so a signal sent on seeing it cannot arrive too
  // early. The shell runs a trap only between commands, hence the short sleeps.
  ASSERT_TRUE(child.Start(shell("trap 'echo stopping >&2; exit 3' TERM; echo ready >&2;"
                                "while :; do sleep 0.02; done"),
                          &err))
      << err;
  ASSERT_TRUE(child.WaitForOutput(Stream::Err, "ready", 10s)) << child.Output(Stream::Err);
  EXPECT_TRUE(child.Running());
  // A zero timeout only asks: -1 means the child has not ended yet.
  EXPECT_EQ(child.WaitExit(0ms), -1);
  ASSERT_TRUE(child.SendSignal(SIGTERM));
  EXPECT_EQ(child.WaitExit(10s), 3);
  EXPECT_EQ(child.Output(Stream::Err), "ready\nstopping\n");
  EXPECT_GT(child.PeakRssKb, 0);
  EXPECT_FALSE(child.SendSignal(SIGTERM));
}

TEST(ProcessRunner, WaitForOutputCountsAndGivesUpWhenTheChildHasExited) {
  ChildProcess child;
  std::string err;
  ASSERT_TRUE(child.Start(shell("echo tick; echo tick; echo tick"), &err)) << err;
  EXPECT_TRUE(child.WaitForOutput(Stream::Out, "tick", 10s, 3));
  auto start = std::chrono::steady_clock::now();
  // The fourth tick can't come. The call must return because the child has exited, long before its
  // 120 s are up.
  EXPECT_FALSE(child.WaitForOutput(Stream::Out, "tick", 120s, 4));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "waited on a finished child";
  EXPECT_FALSE(child.Running());
}

TEST(ProcessRunner, ExitStatusOfASignalledChild) {
  ChildProcess child;
  std::string err;
  ASSERT_TRUE(child.Start(shell("kill -KILL $$"), &err)) << err;
  // The shell convention for death by signal: 128 + 9 = 137.
  EXPECT_EQ(child.WaitExit(10s), 128 + SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(child.RawStatus));
}

TEST(ProcessRunner, FailedExecIsReported) {
  ChildProcess child;
  std::string err;
  EXPECT_FALSE(child.Start({"/nonexistent/planwright", {}, {}, false, "", ""}, &err));
  EXPECT_NE(err.find("No such file"), std::string::npos) << err;
  EXPECT_FALSE(child.Running());
}

TEST(ProcessRunner, DestroyingTheHandleKillsTheChildAndItsGroup) {
  pid_t pid = -1, grandchild = -1;
  {
    ChildProcess child;
    std::string err;
    ASSERT_TRUE(child.Start(shell("sleep 1000 & echo $!; wait"), &err)) << err;
    // Waiting for the newline ensures that the whole number has arrived before stoi reads it.
    ASSERT_TRUE(child.WaitForOutput(Stream::Out, "\n", 10s));
    pid = child.Pid;
    grandchild = std::stoi(child.Output(Stream::Out));
  }
  // The child must be gone once the destructor returns. The grandchild is not ours to reap, so it
  // gets some time.
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_TRUE(goneWithin(grandchild, 10s));
}

// What keeps a crashed test run from leaving peers behind: a child dies with its starter.
TEST(ProcessRunner, ChildDiesWhenItsStarterGoes) {
  ChildProcess child;
  std::string err;
  bool started = false;
  // The thread ends right after Start while the handle stays alive, so the destructor cannot be
  // what kills the child.
  std::thread starter([&] { started = child.Start(shell("exec sleep 1000"), &err); });
  starter.join();
  ASSERT_TRUE(started) << err;
  EXPECT_EQ(child.WaitExit(10s), 128 + SIGKILL);
}
