// VSTP end to end: the service against a real ActiveMQ broker and a real database.
#include <gtest/gtest.h>

#include <csignal>

#include "support/feed_fixture.h"

using namespace std::chrono_literals;

namespace {

const char* kC12345 = R"({"trainUid":"C12345","stpIndicator":"O"})";

// Each test starts with the service already listening to the broker, so a test body can publish at
// once.
struct Feed : FeedRigTest {
  // Binding here works because the base class, which holds Rig, is constructed before this member.
  ChildProcess& service = Rig.Service;
  std::string uri;

  void SetUp() override {
    FeedRigTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the next line could dereference a Mongo that was never set.
    if (HasFatalFailure()) return;
    uri = Rig.Mongo->Uri;
    ASSERT_TRUE(Rig.StartListening(Rig.Env())) << log();
  }
  // A failed assertion here leaves only this helper: the test is marked failed but carries on to
  // its next line.
  void publish(const std::vector<std::string>& bodies) {
    std::string err;
    ASSERT_TRUE(Rig.Publish(bodies, false, &err)) << err;
  }
  std::string log() { return Rig.Log(); }
};

}  // namespace

TEST_F(Feed, CreateUpdateDeleteReachTheTimetable) {
  publish({Fixture("vstp-create-speed.json"), Fixture("vstp-create.json")});
  // The empty filter counts the whole collection, so it must hold nothing before the publish.
  ASSERT_EQ(WaitForDocumentCount(uri, "timetable", "{}", 2, 30s), 2) << log();
  auto docs = FindDocuments(uri, "timetable", kC12345);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_NE(docs[0].find(R"("planSpeed" : 100)"), std::string::npos) << docs[0];
  EXPECT_NE(docs[0].find(R"("operator" : "SW")"), std::string::npos) << docs[0];
  EXPECT_TRUE(service.WaitForOutput(Stream::Err, "Database entry created", 10s, 2));

  publish({Fixture("vstp-update.json")});
  // Wait until the update has been logged, or the comparison below could pass before the message
  // arrived. The stored documents must then equal those read earlier: an update changes nothing.
  ASSERT_TRUE(service.WaitForOutput(Stream::Err, "Entry UPDATE requested for: C12345", 30s));
  EXPECT_EQ(FindDocuments(uri, "timetable", kC12345), docs);

  publish({Fixture("vstp-delete.json")});
  ASSERT_TRUE(service.WaitForOutput(Stream::Err, "Database entry deleted", 30s)) << log();
  EXPECT_EQ(WaitForDocumentCount(uri, "timetable", kC12345, 0, 10s), 0);
  // The other service stays.
  EXPECT_EQ(WaitForDocumentCount(uri, "timetable", "{}", 1, 10s), 1);
  EXPECT_EQ(log().find("\x1b[31mERROR\x1b[0m\tdbAccess"), std::string::npos) << log();
}

TEST_F(Feed, MessagesAreCountedWhateverTheirContent) {
  std::string before = log();
  // Start-up may already have logged counts, so the numbers are relative: with seen at 2, the wait
  // is for 5 lines and the loop checks 3, 4 and 5. The newline in the needle keeps 1 from matching
  // 12.
  int seen = CountOccurrences(before, "Messages since started: ");
  publish({"not json", "", Fixture("vstp-create.json")});
  ASSERT_TRUE(service.WaitForOutput(Stream::Err, "Messages since started: ", 30s, seen + 3));
  std::string l = log();
  for (int n = seen + 1; n <= seen + 3; ++n) {
    EXPECT_NE(l.find("Messages since started: " + std::to_string(n) + "\n"), std::string::npos);
  }
  EXPECT_NE(l.find("Unable to unmarshal message body: "), std::string::npos);
  EXPECT_NE(l.find("Unknown transaction type: \n"), std::string::npos);
  EXPECT_EQ(WaitForDocumentCount(uri, "timetable", "{}", 1, 30s), 1);
}

TEST_F(Feed, SigintDisconnectsFeedThenDatabase) {
  ASSERT_TRUE(SignalService(service, SIGINT));
  EXPECT_EQ(service.WaitExit(30s), 1);
  auto msgs = LogMessages(log());
  int at = FindMessage(msgs, "Signal received: interrupt");
  ASSERT_GE(at, 0) << log();
  // Each search starts just past the previous match, so a message logged out of order is not found
  // and fails the assertion.
  for (const char* next : {"Closing STOMP Client", "Disconnected STOMP Client",
                           "Closing MongoDB Client", "MongoDB client disconnected.",
                           "Signalling to other goroutines", "Program ready to exit"}) {
    int found = FindMessage(msgs, next, at + 1);
    ASSERT_GT(found, at) << next << "\n" << log();
    at = found;
  }
  EXPECT_EQ(log().find("STOMP Disconnection failed"), std::string::npos);
  EXPECT_EQ(log().find("GOROUTINE: VSTP Message Handler Failed"), std::string::npos);
}

TEST_F(Feed, LosingTheBrokerEndsTheProcessTenSecondsLater) {
  Rig.StopBroker(SIGTERM);
  ASSERT_TRUE(service.WaitForOutput(Stream::Err, "GOROUTINE: VSTP Message Handler Stopped", 30s))
      << log();
  auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(service.WaitExit(30s), 1);
  auto waited = std::chrono::steady_clock::now() - stopped;
  // The clock starts when the test notices the line, a little after it was written, so the
  // ten-second delay is checked with a second of slack.
  EXPECT_GE(waited, 9s);
  EXPECT_TRUE(MessagesInOrder(log(), kEndAfterLostConnection)) << log() << BrokerLog(Rig.Broker);
  // This exit skips the orderly shutdown that a signal brings, so its last message must be absent.
  EXPECT_EQ(log().find("Program ready to exit"), std::string::npos);
}

TEST(FeedStartup, RefusedLoginIsFatal) {
  const MongoPeer& mongo = SharedMongo();
  const BrokerPeer& broker = SharedBroker();
  Environment env = ServiceEnv(mongo, &broker);
  // Only the password is changed, so the refusal comes from the login and not from a missing
  // setting.
  env["DYB_NROD_PASS"] = "wrong-password";
  ChildProcess service;
  StartService(service, env);
  EXPECT_EQ(service.WaitExit(60s), 1);
  std::string l = service.Output(Stream::Err);
  EXPECT_EQ(CountOccurrences(l, "FATAL"), 1) << l;
  EXPECT_TRUE(ShowsRefusedLogin(l, "Unable to connect to STOMP Client: ", broker.User)) << l;
  EXPECT_EQ(l.find("wrong-password"), std::string::npos);
  EXPECT_EQ(service.Output(Stream::Out).find("wrong-password"), std::string::npos);
}
