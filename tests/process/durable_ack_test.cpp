// In durable mode the acknowledgement follows the outcome: while the database holds a Create's
// insert unanswered, the broker hears nothing of that message; once the insert is done, its ACK
// comes. Against a scripted broker, which shows every frame, and a database of the test's own,
// frozen with SIGSTOP; and once the broker has gone, what is still queued is left for the
// broker to send again rather than stored unacknowledged. And the window of possible
// redeliveries after the SUBSCRIBE.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "messaging/wire.h"
#include "stomp/conn.h"
#include "support/service.h"
#include "support/stomp_peer.h"

using namespace std::chrono_literals;

namespace {

// The next ACK frame from the service, skipping other frames; nullopt when none comes in time.
std::optional<std::string> nextAck(StompPeerConn& conn, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto f = conn.NextFrame(left);
    if (!f) return std::nullopt;
    if (f->Command != "ACK") continue;
    const std::string* id = f->Get("id");
    return id ? *id : std::string();
  }
}

}  // namespace

TEST(FrozenDatabase, NoAckWhileTheInsertWaitsThenTheAckAndNothingOnceTheBrokerWent) {
  SKIP_IF_EXTERNAL_MONGO();
  MongoPeer mongo;
  std::string err;
  ASSERT_TRUE(StartMongo(mongo, &err)) << err;
  StompPeer peer;
  Environment env = ServiceEnvForFeed(mongo, peer.Port(), "alice", "secret");
  env["DYB_NROD_DURABLE"] = "on";
  ChildProcess service;
  StartService(service, env);
  auto conn = peer.Accept(60s);
  ASSERT_TRUE(conn) << service.Output(Stream::Err);
  ASSERT_TRUE(service.WaitForOutput(Stream::Err, "Subscription to VSTP topic successful", 30s))
      << service.Output(Stream::Err);

  // The first window after SUBSCRIBE may be redeliveries, whose Creates are looked up before
  // they are inserted: Updates fill it, so the Create below goes straight to its insert.
  const std::string update = Fixture("vstp-update.json");
  for (size_t i = 0; i < kPrefetchWindow; ++i) {
    const std::string id = "u" + std::to_string(i);
    ASSERT_TRUE(conn->SendMessage("1", "/topic/VSTP_ALL", update, {{"ack", id}}));
    ASSERT_EQ(nextAck(*conn, 30s), id) << service.Output(Stream::Err);
  }

  struct Resume {
    pid_t Pid;
    ~Resume() { ::kill(Pid, SIGCONT); }
  } resume{mongo.Pid};
  ASSERT_TRUE(FreezeMongo(mongo));
  ASSERT_TRUE(
      conn->SendMessage("1", "/topic/VSTP_ALL", Fixture("vstp-create.json"), {{"ack", "create"}}));
  ASSERT_TRUE(service.WaitForOutput(Stream::Err, "Entry Creation requested for: ", 30s))
      << service.Output(Stream::Err);
  // The handler is in the insert now. A few seconds of silence stand for "never": the ACK,
  // were it sent ahead of the outcome, would follow at once.
  EXPECT_EQ(nextAck(*conn, 3s), std::nullopt);
  EXPECT_EQ(CountOccurrences(service.Output(Stream::Err), "Database entry created"), 0);

  ASSERT_EQ(::kill(mongo.Pid, SIGCONT), 0);
  EXPECT_EQ(nextAck(*conn, 30s), "create") << service.Output(Stream::Err);
  EXPECT_EQ(WaitForDocumentCount(mongo.Uri, "timetable", "{}", 1, 30s), 1)
      << service.Output(Stream::Err);
  EXPECT_EQ(CountOccurrences(service.Output(Stream::Err), "Database entry created"), 1);

  // The broker goes while the next insert waits, with one more message queued behind it. That
  // one can no longer be acknowledged, so it is passed over: stored now, it would be stored
  // again when the broker sends it after the restart.
  ASSERT_TRUE(FreezeMongo(mongo));
  const std::string create = Fixture("vstp-create.json");
  ASSERT_TRUE(conn->SendMessage("1", "/topic/VSTP_ALL", create, {{"ack", "held"}}));
  ASSERT_TRUE(service.WaitForOutput(Stream::Err, "Entry Creation requested for: ", 30s, 2))
      << service.Output(Stream::Err);
  ASSERT_TRUE(conn->SendMessage("1", "/topic/VSTP_ALL", create, {{"ack", "queued"}}));
  conn->CloseWrite();
  // The service closes its side once it has read to the end, the queued message included.
  ASSERT_TRUE(conn->WaitClientClosed(30s)) << service.Output(Stream::Err);
  ASSERT_EQ(::kill(mongo.Pid, SIGCONT), 0);
  ASSERT_TRUE(service.WaitForOutput(Stream::Err, "GOROUTINE: VSTP Message Handler Stopped", 30s))
      << service.Output(Stream::Err);
  const std::string log = service.Output(Stream::Err);
  EXPECT_EQ(CountOccurrences(log, "Entry Creation requested for: "), 2) << log;
  EXPECT_EQ(WaitForDocumentCount(mongo.Uri, "timetable", "{}", 2, 0ms), 2) << log;
  service.Kill();
  StopMongo(mongo, SIGKILL);
}

// The broker may send again as many messages as its prefetch window holds, first after the
// SUBSCRIBE, so a Create among the first kPrefetchWindow messages is looked up before it is
// inserted: the last of them too.
TEST(RedeliveryWindow, TheWindowsLastMessageIsStillLookedUp) {
  SKIP_IF_EXTERNAL_MONGO();
  MongoPeer mongo;
  std::string err;
  ASSERT_TRUE(StartMongo(mongo, &err)) << err;
  StompPeer peer;
  Environment env = ServiceEnvForFeed(mongo, peer.Port(), "alice", "secret");
  env["DYB_NROD_DURABLE"] = "on";
  ChildProcess service;
  StartService(service, env);
  auto conn = peer.Accept(60s);
  ASSERT_TRUE(conn) << service.Output(Stream::Err);
  ASSERT_TRUE(service.WaitForOutput(Stream::Err, "Subscription to VSTP topic successful", 30s))
      << service.Output(Stream::Err);

  // The Create first, then Updates up to the window's last message, which is the Create again.
  const std::string create = Fixture("vstp-create.json");
  const std::string update = Fixture("vstp-update.json");
  for (size_t i = 0; i < kPrefetchWindow; ++i) {
    const bool isCreate = i == 0 || i + 1 == kPrefetchWindow;
    const std::string id = "m" + std::to_string(i);
    ASSERT_TRUE(
        conn->SendMessage("1", "/topic/VSTP_ALL", isCreate ? create : update, {{"ack", id}}));
    ASSERT_EQ(nextAck(*conn, 30s), id) << service.Output(Stream::Err);
  }
  const std::string log = service.Output(Stream::Err);
  EXPECT_EQ(CountOccurrences(log, "Database entry created"), 1) << log;
  EXPECT_EQ(CountOccurrences(log, "Database entry already stored"), 1) << log;
  EXPECT_EQ(WaitForDocumentCount(mongo.Uri, "timetable", "{}", 1, 5s), 1);
  service.Kill();
  StopMongo(mongo, SIGKILL);
}
