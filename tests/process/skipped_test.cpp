// A message that the real ActiveMQ accepts and delivers, but that is past one of the client's
// limits, is dropped with an Error entry; it never ends the connection, so the messages behind
// it are stored, in the default mode and in the durable one (which acknowledges it, so it does
// not come again after a restart).
#include <gtest/gtest.h>

#include <csignal>

#include "support/feed_fixture.h"

using namespace std::chrono_literals;

namespace {

struct Skipped : FeedRigTest {};

// The publisher's own headers, more than the client keeps (256 in all).
std::vector<stomp::Header> manyHeaders() {
  std::vector<stomp::Header> h = {{"persistent", "true"}};
  for (int i = 0; i < 300; ++i) h.push_back({"x-extra-" + std::to_string(i), "v"});
  return h;
}

}  // namespace

TEST_F(Skipped, MessageWithTooManyHeadersIsDroppedAndTheTenBehindItAreStored) {
  const std::string uri = Rig.Mongo->Uri;
  for (const char* durable : {"", "on"}) {
    SCOPED_TRACE(std::string("DYB_NROD_DURABLE '") + durable + "'");
    ASSERT_TRUE(DropDaybrook(*Rig.Mongo));
    ASSERT_TRUE(Rig.StartListening(Rig.Env(durable))) << Rig.AllLogs();

    std::string err;
    ASSERT_TRUE(PublishBodies(Rig.Broker, {Fixture("vstp-create-speed.json")}, &err,
                              "/topic/VSTP_ALL", manyHeaders()))
        << err;
    const char prefix = *durable ? 'M' : 'N';
    ASSERT_TRUE(Rig.Publish(DistinctCreates(prefix, 0, 10), true, &err)) << err;
    EXPECT_EQ(WaitForDocumentCount(uri, "timetable", "{}", 10, 60s), 10) << Rig.Log();
    const std::string log = Rig.Log();
    EXPECT_NE(log.find("STOMP message with too many headers, dropped: message-id ID:"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("invalid frame"), std::string::npos) << log;
    EXPECT_EQ(WaitForDocumentCount(uri, "timetable", R"({"trainUid":"C12345"})", 0, 0ms), 0);
    EXPECT_TRUE(Rig.Service.Running()) << log;
    EXPECT_EQ(Rig.StopService(SIGTERM), 1) << log;
  }
  // Acknowledged: the durable subscription does not hand it over again.
  ASSERT_TRUE(Rig.StartListening(Rig.Env("on"))) << Rig.AllLogs();
  std::string err;
  ASSERT_TRUE(Rig.Publish(DistinctCreates('M', 10, 1), true, &err)) << err;
  EXPECT_EQ(WaitForDocumentCount(uri, "timetable", "{}", 11, 30s), 11) << Rig.Log();
  EXPECT_EQ(Rig.Log().find("too many headers"), std::string::npos) << Rig.Log();
}
