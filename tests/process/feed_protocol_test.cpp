// What the service says to its broker and how it takes the answers, against a scripted broker
// that records every byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <thread>

#include "support/log_capture.h"
#include "support/service.h"
#include "support/stomp_peer.h"

using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

const std::string kSubscribe = "SUBSCRIBE\ndestination:/topic/VSTP_ALL\nack:auto\nid:1\n\n\0"s;

// The default mode asks for no heart-beats; the durable mode asks for them every 15 s.
std::string connectFrame(const std::string& loginLines, const std::string& clientId,
                         const std::string& heartBeat = "0,0") {
  return "CONNECT\nhost:127.0.0.1\nheart-beat:" + heartBeat + "\n" + loginLines +
         "accept-version:1.0,1.1,1.2\nclient-id:" + clientId + "\n\n\0"s;
}

struct ScriptedFeed {
  StompPeer peer;
  ChildProcess service;
  std::shared_ptr<StompPeerConn> conn;

  explicit ScriptedFeed(StompPeerOptions opts = {}, const std::string& user = "alice",
                        const std::string& pass = "secret", Environment extra = {})
      : peer(opts) {
    Environment env = ServiceEnvForFeed(SharedMongo(), peer.Port(), user, pass);
    for (const auto& [k, v] : extra) env[k] = v;
    StartService(service, env);
    // The service speaks first, with CONNECT. The port was picked free, and another test may
    // still reach it: a peer probing whether it is free (connects, closes without a byte), or a
    // database driver sent to a "closed" port. Such a connection is passed over.
    const std::string want = "CONNECT\n";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((conn = peer.Accept(60s))) {
      while (conn->Received().size() < want.size() && !conn->ClientClosed() &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      if (conn->Received().compare(0, want.size(), want) == 0) break;
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
  }
  std::string log() { return service.Output(Stream::Err); }
  bool subscribed() {
    return service.WaitForOutput(Stream::Err, "Subscription to VSTP topic successful, listening",
                                 30s);
  }
};

}  // namespace

TEST(FeedProtocol, ConnectAndSubscribeFramesByteForByte) {
  ScriptedFeed feed;
  ASSERT_TRUE(feed.conn) << feed.log();
  ASSERT_TRUE(feed.subscribed()) << feed.log();
  std::string want = connectFrame("login:alice\npasscode:secret\n", "alice-mq-client") + kSubscribe;
  ASSERT_TRUE(
      feed.conn->WaitReceived([&](const std::string& r) { return r.size() >= want.size(); }));
  EXPECT_EQ(feed.conn->Received(), want);
  EXPECT_NE(feed.log().find("Initialised STOMP Client"), std::string::npos);

  // An orderly stop sends DISCONNECT with the next number of the id counter as its receipt.
  ASSERT_TRUE(SignalService(feed.service, SIGINT));
  EXPECT_EQ(feed.service.WaitExit(30s), 1);
  EXPECT_EQ(feed.conn->Received(), want + "DISCONNECT\nreceipt:2\n\n\0"s);
  std::string l = feed.log();
  EXPECT_NE(l.find("Disconnected STOMP Client"), std::string::npos) << l;
  EXPECT_EQ(l.find("forced disconnect"), std::string::npos) << l;
}

TEST(FeedProtocol, LoginHeadersFollowTheCredentials) {
  struct Case {
    std::string user, pass, loginLines, clientId;
  };
  for (const Case& c : {Case{"", "secret", "login:\npasscode:secret\n", "-mq-client"},
                        Case{"bob", "", "login:bob\npasscode:\n", "bob-mq-client"},
                        Case{"", "", "", "-mq-client"}}) {
    SCOPED_TRACE("user '" + c.user + "' pass '" + c.pass + "'");
    ScriptedFeed feed({}, c.user, c.pass);
    ASSERT_TRUE(feed.conn);
    auto connect = feed.conn->NextFrame(30s);
    ASSERT_TRUE(connect);
    std::string want = connectFrame(c.loginLines, c.clientId);
    EXPECT_EQ(feed.conn->Received().substr(0, want.size()), want);
  }
}

TEST(FeedProtocol, ConnectedVariants) {
  struct Case {
    const char* name;
    std::optional<stomp::Frame> reply;  // nullopt: a plain ERROR frame without "message"
    std::string fatal;                  // empty: accepted
  };
  auto connected = [](const std::string& version, const std::string& hb) {
    return StompConnectedFrame(version, hb);
  };
  stomp::Frame error{"ERROR", {{"message", "Access refused for alice"}}, ""};
  stomp::Frame receipt{"RECEIPT", {{"receipt-id", "77"}}, ""};
  const std::vector<Case> cases = {
      {"1.2", connected("1.2", "0,0"), ""},
      {"1.1", connected("1.1", "0,0"), ""},
      {"no version header is 1.0", connected("", "0,0"), ""},
      {"no heart-beat header", connected("1.2", ""), ""},
      {"unsupported version", connected("2.0", "0,0"), "unsupported version"},
      {"bad heart-beat", connected("1.2", "soon"), "invalid heart-beat"},
      {"ERROR with message", error, "Access refused for alice"},
      {"ERROR without message", std::nullopt, "ERROR frame, missing message header"},
      {"another frame", receipt, "Unexpected frame: RECEIPT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StompPeerOptions opts;
    opts.AnswerConnect = false;
    ScriptedFeed feed(opts);
    ASSERT_TRUE(feed.conn);
    ASSERT_TRUE(feed.conn->NextFrame(30s));
    feed.conn->SendFrame(c.reply ? *c.reply : stomp::Frame{"ERROR", {}, "no header"});
    if (c.fatal.empty()) {
      EXPECT_TRUE(feed.subscribed()) << feed.log();
      feed.service.Kill();
      continue;
    }
    EXPECT_EQ(feed.service.WaitExit(30s), 1);
    std::string l = feed.log();
    EXPECT_NE(l.find("Unable to connect to STOMP Client: " + c.fatal), std::string::npos) << l;
    EXPECT_EQ(CountOccurrences(l, "FATAL"), 1) << l;
    EXPECT_EQ(l.find("Subscription to VSTP topic"), std::string::npos);
  }
}

TEST(FeedProtocol, ErrorAfterSubscribingEndsTheHandler) {
  ScriptedFeed feed;
  ASSERT_TRUE(feed.conn);
  ASSERT_TRUE(feed.subscribed());
  feed.conn->SendError(std::string("Queue limit reached"));
  EXPECT_EQ(feed.service.WaitExit(40s), 1);
  EXPECT_TRUE(MessagesInOrder(feed.log(), {"STOMP Message Error: Queue limit reached",
                                           "GOROUTINE: VSTP Message Handler Stopped",
                                           "GOROUTINE: VSTP Message Handler Failed"}))
      << feed.log();
  EXPECT_EQ(CountOccurrences(feed.log(), "STOMP Message Error: "), 1);
}

TEST(FeedProtocol, MissingReceiptForcesTheCloseWithinTheBound) {
  StompPeerOptions opts;
  opts.AnswerReceipts = false;
  ScriptedFeed feed(opts);
  ASSERT_TRUE(feed.conn);
  ASSERT_TRUE(feed.subscribed());
  ASSERT_TRUE(SignalService(feed.service, SIGTERM));
  EXPECT_EQ(feed.service.WaitExit(60s), 1);
  auto msgs = LogMessages(feed.log());
  int disc = FindMessage(msgs, "Disconnected STOMP Client");
  ASSERT_GE(disc, 0) << feed.log();
  int forced = FindMessage(msgs, "STOMP Disconnection failed, forced disconnect", disc + 1);
  ASSERT_GT(forced, disc) << feed.log();
  EXPECT_GT(FindMessage(msgs, "MongoDB client disconnected.", forced + 1), forced);
  EXPECT_GE(FindMessage(msgs, "Program ready to exit"), 0);
}

TEST(FeedProtocol, SlowBrokerThatNeverAnswersConnectIsFatal) {
  StompPeerOptions opts;
  opts.AnswerConnect = false;
  ScriptedFeed feed(opts);
  ASSERT_TRUE(feed.conn);
  EXPECT_EQ(feed.service.WaitExit(90s), 1);
  std::string l = feed.log();
  EXPECT_NE(l.find("Unable to connect to STOMP Client: "), std::string::npos) << l;
  EXPECT_EQ(CountOccurrences(l, "FATAL"), 1) << l;
}

// A broker that hangs up on CONNECT without a word, as ActiveMQ now and then does to a refused
// login: the one Fatal entry says that the broker's reason was lost and what can cause it.
TEST(FeedProtocol, BrokerThatClosesOnConnectIsFatalAndSaysTheReasonWasLost) {
  StompPeerOptions opts;
  opts.AnswerConnect = false;
  ScriptedFeed feed(opts);
  ASSERT_TRUE(feed.conn);
  feed.conn->CloseWrite();
  EXPECT_EQ(feed.service.WaitExit(30s), 1);
  std::string l = feed.log();
  EXPECT_EQ(CountOccurrences(l, "FATAL"), 1) << l;
  EXPECT_NE(l.find("Unable to connect to STOMP Client: connection closed by the broker before "
                   "its answer to CONNECT, so the broker's reason was lost (a broker that "
                   "refuses the login, such as for a wrong feed user name or password, may "
                   "close the connection this way)"),
            std::string::npos)
      << l;
}

TEST(FeedProtocol, MessagesFromTheBrokerAreHandledInOrder) {
  ScriptedFeed feed;
  ASSERT_TRUE(feed.conn);
  ASSERT_TRUE(feed.subscribed());
  ASSERT_TRUE(DropDaybrook(SharedMongo()));
  feed.conn->SendMessage("1", "/topic/VSTP_ALL", "{}");
  feed.conn->SendMessage("1", "/topic/VSTP_ALL", Fixture("vstp-create-speed.json"));
  feed.conn->SendMessage("1", "/topic/VSTP_ALL", Fixture("vstp-update.json"));
  // The last entry the order below looks for: "Messages since started: 3" comes just before
  // it, so waiting for that one could read the log a moment too early.
  ASSERT_TRUE(feed.service.WaitForOutput(Stream::Err,
                                         "Entry UPDATE requested for: C12345 - 1Z45 - SW", 30s));
  auto msgs = LogMessages(feed.log());
  int first = FindMessage(msgs, "Messages since started: 1");
  int unknown = FindMessage(msgs, "Unknown transaction type: ", first);
  int second = FindMessage(msgs, "Messages since started: 2", first);
  int created = FindMessage(msgs, "Entry Creation requested for: C12345 - 1Z45 - SW", second);
  int third = FindMessage(msgs, "Messages since started: 3", second);
  int update = FindMessage(msgs, "Entry UPDATE requested for: C12345 - 1Z45 - SW", third);
  EXPECT_TRUE(first >= 0 && first < unknown && unknown < second && second < created &&
              created < third && third < update)
      << feed.log();
  EXPECT_EQ(WaitForDocumentCount(SharedMongo().Uri, "timetable", "{}", 1, 30s), 1);
}

TEST(FeedProtocol, OversizedMessageIsDroppedAndTheFeedGoesOn) {
  ScriptedFeed feed;
  ASSERT_TRUE(feed.conn);
  ASSERT_TRUE(feed.subscribed());
  // Far beyond any VSTP message: the client reads past it without holding it.
  feed.conn->SendMessage("1", "/topic/VSTP_ALL", std::string(2 * 1024 * 1024, ' '));
  feed.conn->SendMessage("1", "/topic/VSTP_ALL", Fixture("vstp-update.json"));
  ASSERT_TRUE(feed.service.WaitForOutput(Stream::Err, "Entry UPDATE requested for: C12345", 30s))
      << feed.log();
  auto msgs = LogMessages(feed.log());
  int dropped = FindMessage(
      msgs, "STOMP message too large, dropped: message-id ID:stomp-peer-1:1, 2097152 bytes");
  ASSERT_GE(dropped, 0) << feed.log();
  EXPECT_GT(FindMessage(msgs, "Messages since started: 1", dropped + 1), dropped);
  EXPECT_EQ(feed.log().find("connection closed"), std::string::npos);
  // Default mode acknowledges nothing.
  EXPECT_EQ(feed.conn->Received().find("ACK\n"), std::string::npos);
  feed.service.Kill();
}

TEST(FeedProtocol, BrokenFrameIsLoggedWithItsReasonBeforeTheConnectionCloses) {
  ScriptedFeed feed;
  ASSERT_TRUE(feed.conn);
  ASSERT_TRUE(feed.subscribed());
  feed.conn->SendMessage("7", "/topic/VSTP_ALL", "{}");
  feed.conn->SendRaw("MESSAGE\nsubscription:1\ncontent-length:2\n\nabc\0"s);
  ASSERT_TRUE(
      feed.service.WaitForOutput(Stream::Err, "GOROUTINE: VSTP Message Handler Stopped", 30s))
      << feed.log();
  auto msgs = LogMessages(feed.log());
  int unknown = FindMessage(msgs,
                            "STOMP Client Error: MESSAGE for unknown subscription \"7\" "
                            "dropped, message-id ID:stomp-peer-1:1");
  int reason = FindMessage(
      msgs, "STOMP Client Error: invalid frame: body of content-length 2 not followed by NUL");
  int closed = FindMessage(msgs, "STOMP Message Error: connection closed");
  EXPECT_GE(unknown, 0) << feed.log();
  EXPECT_GE(reason, 0) << feed.log();
  EXPECT_GT(closed, reason) << feed.log();
  EXPECT_EQ(feed.log().find("Messages since started: "), std::string::npos);
  feed.service.Kill();
}

// The durable subscription against the scripted broker: the SUBSCRIBE it sends, and when it
// acknowledges.
struct DurableFeed : ScriptedFeed {
  explicit DurableFeed(Environment extra = {})
      : ScriptedFeed({}, "alice", "secret", withDurable(std::move(extra))) {}
  static Environment withDurable(Environment e) {
    e["DYB_NROD_DURABLE"] = "on";
    return e;
  }
  // The next ACK frame's "id", or "" when none comes in time.
  std::string nextAck(std::chrono::milliseconds timeout = 30s) {
    for (;;) {
      auto f = conn->NextFrame(timeout);
      if (!f) return "";
      if (f->Command == "ACK") return f->Get("id") ? *f->Get("id") : "<no id>";
    }
  }
};

TEST(FeedProtocol, DurableSubscribesForIndividualAcksAndAcksEachOutcome) {
  ASSERT_TRUE(DropDaybrook(SharedMongo()));
  DurableFeed feed;
  ASSERT_TRUE(feed.conn);
  ASSERT_TRUE(feed.subscribed()) << feed.log();
  const std::string subscribe =
      "SUBSCRIBE\ndestination:/topic/VSTP_ALL\nack:client-individual\nid:1\n"
      "activemq.subscriptionName:alice-mq-client\nactivemq.prefetchSize:16\n\n\0"s;
  const std::string want =
      connectFrame("login:alice\npasscode:secret\n", "alice-mq-client", "15000,15000");
  ASSERT_TRUE(feed.conn->WaitReceived(
      [&](const std::string& r) { return r.size() >= want.size() + subscribe.size(); }));
  EXPECT_EQ(feed.conn->Received(), want + subscribe);
  ASSERT_TRUE(feed.conn->NextFrame());  // CONNECT
  ASSERT_TRUE(feed.conn->NextFrame());  // SUBSCRIBE

  // Stored, unreadable, too large, only logged: each one is done with, so each is acknowledged,
  // in order. A message for another subscription is not ours to acknowledge.
  feed.conn->SendMessage("1", "/topic/VSTP_ALL", Fixture("vstp-create-speed.json"),
                         {{"ack", "a1"}});
  ASSERT_EQ(feed.nextAck(), "a1") << feed.log();
  // Acknowledged only once the insert has returned: the document is there already.
  EXPECT_EQ(WaitForDocumentCount(SharedMongo().Uri, "timetable", "{}", 1, 0ms), 1);
  feed.conn->SendMessage("9", "/topic/VSTP_ALL", "{}", {{"ack", "other"}});
  feed.conn->SendMessage("1", "/topic/VSTP_ALL", "not json", {{"ack", "a2"}});
  feed.conn->SendMessage("1", "/topic/VSTP_ALL", std::string(2 * 1024 * 1024, ' '),
                         {{"ack", "a3"}});
  feed.conn->SendMessage("1", "/topic/VSTP_ALL", Fixture("vstp-update.json"), {{"ack", "a4"}});
  feed.conn->SendMessage("1", "/topic/VSTP_ALL", Fixture("vstp-delete.json"), {{"ack", "a5"}});
  for (const char* id : {"a2", "a3", "a4", "a5"}) EXPECT_EQ(feed.nextAck(), id) << feed.log();
  EXPECT_EQ(WaitForDocumentCount(SharedMongo().Uri, "timetable", "{}", 0, 0ms), 0);
  EXPECT_EQ(feed.nextAck(1s), "");
  std::string l = feed.log();
  EXPECT_NE(l.find("STOMP message too large, dropped: message-id ID:stomp-peer-1:4"),
            std::string::npos)
      << l;
  EXPECT_NE(l.find("STOMP Client Error: MESSAGE for unknown subscription \"9\""),
            std::string::npos);
  EXPECT_EQ(l.find("connection closed"), std::string::npos) << l;
  feed.service.Kill();
}

TEST(FeedProtocol, DurableKillsBetweenADeadLetterAndItsAckLeaveOneLetter) {
  // The broker delivers the same message again after each kill, as ActiveMQ does an
  // unacknowledged one; the last run acknowledges it.
  const std::string id = "ID:redelivered-" + std::to_string(std::time(nullptr)) + "-" +
                         std::to_string(::getpid()) + ":1";
  constexpr int kKills = 5;
  for (int run = 0; run <= kKills; ++run) {
    SCOPED_TRACE(run);
    DurableFeed feed(Environment{{"DYB_DEAD_LETTERS", "on"}});
    ASSERT_TRUE(feed.conn);
    ASSERT_TRUE(feed.subscribed()) << feed.log();
    stomp::Frame m;
    m.Command = "MESSAGE";
    m.Headers = {{"subscription", "1"},
                 {"message-id", id},
                 {"destination", "/topic/VSTP_ALL"},
                 {"ack", "a" + std::to_string(run)}};
    m.Body = "not json";
    ASSERT_TRUE(feed.conn->SendFrame(m));
    ASSERT_TRUE(
        feed.service.WaitForOutput(Stream::Err, "Message kept in dead letters: unreadable", 30s))
        << feed.log();
    if (run == kKills) {
      EXPECT_EQ(feed.nextAck(), "a" + std::to_string(run)) << feed.log();
    }
    feed.service.Kill();
  }
  EXPECT_EQ(WaitForDocumentCount(SharedMongo().Uri, "deadLetters",
                                 R"({"messageId":")" + id + R"("})", 1, 0ms),
            1);
}

TEST(FeedProtocol, DurableFailedWriteIsNotAcknowledgedAndEndsTheHandler) {
  // A wrong database password: every write fails at once.
  DurableFeed feed(Environment{{"DYB_DB_PASS", "not-the-password"}});
  ASSERT_TRUE(feed.conn);
  ASSERT_TRUE(feed.subscribed()) << feed.log();
  feed.conn->SendMessage("1", "/topic/VSTP_ALL", Fixture("vstp-create.json"), {{"ack", "a1"}});
  feed.conn->SendMessage("1", "/topic/VSTP_ALL", Fixture("vstp-update.json"), {{"ack", "a2"}});
  ASSERT_TRUE(
      feed.service.WaitForOutput(Stream::Err, "GOROUTINE: VSTP Message Handler Stopped", 90s))
      << feed.log();
  EXPECT_TRUE(MessagesInOrder(
      feed.log(), {"Unable to insert to database: ", "Database entry failed, skipped service",
                   "GOROUTINE: VSTP Message Handler Stopped"}))
      << feed.log();
  // The later message is not taken first, and nothing is acknowledged.
  EXPECT_EQ(feed.log().find("Messages since started: 2"), std::string::npos) << feed.log();
  EXPECT_EQ(feed.service.WaitExit(30s), 1);
  EXPECT_NE(feed.log().find("GOROUTINE: VSTP Message Handler Failed"), std::string::npos);
  EXPECT_EQ(feed.conn->Received().find("ACK\n"), std::string::npos) << feed.conn->Received();
}

// Text from the broker and from a message cannot write entries of its own into the log, nor
// send control sequences to the operator's terminal: its control characters are escaped.
TEST(FeedProtocol, OutsideTextCannotForgeLogEntries) {
  const std::string forged = "1999-01-01T00:00:00.000Z\t\x1b[34mINFO\x1b[0m\tfake/forged.cpp:1\t";
  const std::string forgedEscaped =
      "\\n1999-01-01T00:00:00.000Z\\t\\x1b[34mINFO\\x1b[0m\\tfake/forged.cpp:1\\t";
  ScriptedFeed feed;
  ASSERT_TRUE(feed.conn);
  ASSERT_TRUE(feed.subscribed());
  std::string body = Fixture("vstp-delete.json");
  size_t uid = body.find("\"C12345\"");
  ASSERT_NE(uid, std::string::npos);
  // JSON escapes: a newline, a tab and the escape character inside the train UID.
  body.replace(uid, 8,
               "\"C1\\n1999-01-01T00:00:00.000Z\\t\\u001b[34mINFO\\u001b[0m\\tfake/forged.cpp:1\\t"
               "Database entry deleted\"");
  feed.conn->SendMessage("1", "/topic/VSTP_ALL", body);
  ASSERT_TRUE(feed.service.WaitForOutput(Stream::Err, "Messages since started: 1", 30s));
  feed.conn->SendError("Queue limit reached\n" + forged + "Program ready to exit\x1b[2J");
  // Each entry is one write, so once its start is there the whole entry is.
  ASSERT_TRUE(feed.service.WaitForOutput(Stream::Err, "STOMP Message Error: ", 30s));
  feed.service.Kill();

  std::string log = feed.log();
  for (const LogEntry& e : ParseLogEntries(log)) EXPECT_NE(e.Caller, "fake/forged.cpp:1") << log;
  EXPECT_EQ(log.find("\n1999-01-01T"), std::string::npos) << log;
  EXPECT_EQ(log.find("\x1b[2J"), std::string::npos) << log;
  EXPECT_NE(log.find("Entry DELETE requested for: C1" + forgedEscaped + "Database entry deleted"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("STOMP Message Error: Queue limit reached" + forgedEscaped +
                     "Program ready to exit\\x1b[2J"),
            std::string::npos)
      << log;
}
