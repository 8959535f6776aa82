// The durable subscription: with it on, ActiveMQ keeps what is published to the topic while the
// service is down and hands it over when the service subscribes again; with it off, that is
// lost.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "stomp/conn.h"
#include "support/service.h"

using namespace std::chrono_literals;

namespace {

// Published persistent, as the feed publishes, so nothing rests on how a broker treats
// non-persistent messages for a durable subscriber that is away.
void publishPersistent(const BrokerPeer& broker, const std::string& body) {
  std::string err;
  EXPECT_TRUE(PublishBodies(broker, {body}, &err, "/topic/VSTP_ALL", {{"persistent", "true"}}))
      << err;
}

struct Durable : ::testing::Test {
  const MongoPeer& mongo = SharedMongo();
  BrokerPeer broker;
  ChildProcess service;

  void SetUp() override {
    ASSERT_TRUE(DropDaybrook(mongo));
    std::string err;
    ASSERT_TRUE(StartBroker(broker, &err)) << err;
  }
  void TearDown() override {
    service.Kill();
    StopBroker(broker, SIGKILL);
    RemoveTempDir(broker.Dir);
  }
  std::string log() { return service.Output(Stream::Err); }

  Environment env(const std::string& durable) {
    Environment e = ServiceEnv(mongo, &broker);
    e["DYB_NROD_DURABLE"] = durable;
    return e;
  }

  // The broker may still hold the client id of the run before for a moment after its
  // disconnect and refuse the login; a refused start is retried until the deadline.
  void startSubscribed(const Environment& e) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      service.Kill();
      service = ChildProcess();
      StartService(service, e);
      if (service.WaitForOutput(Stream::Err, "Subscription to VSTP topic successful", 30s)) {
        return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << log();
      std::this_thread::sleep_for(200ms);
    }
  }

  void stopService() {
    ASSERT_TRUE(service.SendSignal(SIGTERM));
    ASSERT_EQ(service.WaitExit(30s), 1) << log();
  }
};

}  // namespace

TEST_F(Durable, OnKeepsWhatIsPublishedWhileTheServiceIsDown) {
  startSubscribed(env("on"));
  // The broker has the durable subscription once a probe comes through.
  ASSERT_TRUE(WaitUntilSubscribed(service, broker, 60s)) << log();
  stopService();

  publishPersistent(broker, Fixture("vstp-create-speed.json"));
  startSubscribed(env("on"));
  EXPECT_EQ(WaitForDocumentCount(mongo.Uri, "timetable", R"({"trainUid":"C12345"})", 1, 30s), 1)
      << log();
  EXPECT_TRUE(service.WaitForOutput(Stream::Err, "Database entry created", 10s));
}

TEST_F(Durable, OffLosesWhatIsPublishedWhileTheServiceIsDown) {
  for (const char* setting : {"", "On", "on\n"}) {
    SCOPED_TRACE(std::string("DYB_NROD_DURABLE '") + setting + "'");
    ASSERT_TRUE(DropDaybrook(mongo));
    startSubscribed(env(setting));
    ASSERT_TRUE(WaitUntilSubscribed(service, broker, 60s)) << log();
    stopService();

    publishPersistent(broker, Fixture("vstp-create-speed.json"));
    startSubscribed(env(setting));
    ASSERT_TRUE(WaitUntilSubscribed(service, broker, 60s)) << log();
    // Messages come in order: had the one from the downtime been kept, it would be in before
    // this one.
    publishPersistent(broker, Fixture("vstp-create.json"));
    ASSERT_EQ(WaitForDocumentCount(mongo.Uri, "timetable", "{}", 1, 30s), 1) << log();
    EXPECT_EQ(WaitForDocumentCount(mongo.Uri, "timetable", R"({"trainUid":"C12345"})", 0, 0ms), 0);
    EXPECT_EQ(log().find("Entry Creation requested for: C12345"), std::string::npos) << log();
    stopService();
  }
}
