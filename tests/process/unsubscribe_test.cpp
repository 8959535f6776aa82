// Leaving the durable mode: `vstp-publish --unsubscribe-durable` against a real ActiveMQ removes
// the service's durable subscription, so what is published from then on is no longer kept for
// it, and a later durable start does not replay it.
#include <gtest/gtest.h>

#include <csignal>

#include "support/feed_fixture.h"

using namespace std::chrono_literals;

namespace {

struct ToolRun {
  int Status;
  std::string Out, Err;
};

struct LeavingDurable : FeedRigTest {
  ToolRun unsubscribe() {
    ChildProcess child;
    ChildOptions opts;
    opts.Binary = PUBLISH_BINARY;
    opts.Args = {"--port", std::to_string(Rig.Broker.Port), "--login", Rig.Broker.User,
                 "--unsubscribe-durable"};
    opts.Env = {{"VSTP_PUBLISH_PASSCODE", Rig.Broker.Password}};
    std::string err;
    EXPECT_TRUE(child.Start(opts, &err)) << err;
    int status = child.WaitExit(60s);
    return {status, child.Output(Stream::Out), child.Output(Stream::Err)};
  }
};

}  // namespace

TEST_F(LeavingDurable, UnsubscribeRemovesTheSubscriptionAndWhatItKept) {
  const std::string uri = Rig.Mongo->Uri;
  const std::string name = Rig.Broker.User + "-mq-client";
  // Nothing to remove yet: the broker's refusal, and a failure status.
  ToolRun none = unsubscribe();
  EXPECT_EQ(none.Status, 1) << none.Out << none.Err;
  EXPECT_NE(none.Err.find("vstp-publish: cannot remove the durable subscription " + name + ": "),
            std::string::npos)
      << none.Err;
  EXPECT_EQ(none.Out, "");

  const Environment durable = Rig.Env("on");
  ASSERT_TRUE(Rig.StartListening(durable)) << Rig.AllLogs();
  // Not while the service holds it.
  ToolRun busy = unsubscribe();
  EXPECT_EQ(busy.Status, 1) << busy.Out << busy.Err;
  EXPECT_NE(busy.Err.find("vstp-publish: cannot "), std::string::npos) << busy.Err;
  ASSERT_EQ(Rig.StopService(SIGTERM), 1) << Rig.Log();

  // Durable off: the subscription would keep this one for the next durable start.
  std::string err;
  ASSERT_TRUE(Rig.Publish({Fixture("vstp-create-speed.json")}, true, &err)) << err;
  ToolRun removed = unsubscribe();
  ASSERT_EQ(removed.Status, 0) << removed.Err;
  EXPECT_EQ(removed.Out, "removed the durable subscription " + name + "\n");

  ASSERT_TRUE(Rig.StartListening(durable)) << Rig.AllLogs();
  ASSERT_TRUE(Rig.Publish(DistinctCreates('U', 0, 1), true, &err)) << err;
  ASSERT_EQ(WaitForDocumentCount(uri, "timetable", R"({"trainUid":"U00000"})", 1, 30s), 1)
      << Rig.Log();
  // Messages come in order: had the one published while away been kept, it would be in first.
  EXPECT_EQ(WaitForDocumentCount(uri, "timetable", R"({"trainUid":"C12345"})", 0, 0ms), 0);
  EXPECT_EQ(Rig.Log().find("Entry Creation requested for: C12345"), std::string::npos) << Rig.Log();
}
