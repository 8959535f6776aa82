// Connecting: the CONNECT frame on the wire, the broker's possible answers, and the bound on
// waiting for one.
#include <future>
#include <thread>
#include <vector>

#include "helpers.h"

namespace {

// One row: the options given to Dial and the exact bytes CONNECT must then have on the wire. Want
// holds the frame's closing NUL, so its literals need the s suffix; read as a plain C string, they
// would end before that byte.
struct ConnectCase {
  const char* Name;
  std::string Login, Passcode, Host;
  std::chrono::milliseconds Send{0}, Receive{0};
  std::vector<stomp::Header> Extra;
  std::string Want;
};

// The rows pin down three choices. An empty Host is sent as the dialled address, 127.0.0.1. login
// and passcode go out as a pair as soon as one of them is set, so an empty user with "pw" gives
// "login:" and "passcode:pw". CONNECT values are not escaped: the colon and the backslash in p:w\c
// arrive as they are.
TEST(StompConnect, FrameBytesExactly) {
  const std::vector<ConnectCase> cases = {
      {"no credentials: login and passcode left out",
       "",
       "",
       "",
       0ms,
       0ms,
       {},
       "CONNECT\nhost:127.0.0.1\nheart-beat:0,0\naccept-version:1.0,1.1,1.2\n\n\0"s},
      {"empty user with a password sends both",
       "",
       "pw",
       "",
       0ms,
       0ms,
       {{"client-id", "-mq-client"}},
       "CONNECT\nhost:127.0.0.1\nheart-beat:0,0\nlogin:\npasscode:pw\n"
       "accept-version:1.0,1.1,1.2\nclient-id:-mq-client\n\n\0"s},
      {"user without password sends both",
       "alice",
       "",
       "",
       0ms,
       0ms,
       {},
       "CONNECT\nhost:127.0.0.1\nheart-beat:0,0\nlogin:alice\npasscode:\n"
       "accept-version:1.0,1.1,1.2\n\n\0"s},
      {"everything, extras in order, nothing escaped",
       "alice",
       "p:w\\c",
       "broker.example",
       1000ms,
       2500ms,
       {{"client-id", "alice-mq-client"}, {"x-b", "2"}, {"x-a", "1"}},
       "CONNECT\nhost:broker.example\nheart-beat:1000,2500\nlogin:alice\npasscode:p:w\\c\n"
       "accept-version:1.0,1.1,1.2\nclient-id:alice-mq-client\nx-b:2\nx-a:1\n\n\0"s},
  };
  // Each row gets a peer of its own, so Received() holds the bytes of that row's connection alone.
  for (const ConnectCase& c : cases) {
    StompPeer peer;
    stomp::ConnectOptions opts;
    opts.Login = c.Login;
    opts.Passcode = c.Passcode;
    opts.Host = c.Host;
    opts.HeartBeatSend = c.Send;
    opts.HeartBeatReceive = c.Receive;
    opts.Extra = c.Extra;
    Dialled d = DialPeer(peer, opts);
    ASSERT_TRUE(d.Client) << c.Name << ": " << d.Err;
    ASSERT_TRUE(d.Broker) << c.Name;
    EXPECT_EQ(d.Broker->Received(), c.Want) << c.Name;
    EXPECT_EQ(d.Client->ConnectedAddress(), "127.0.0.1");
  }
}

// As CONNECT values are sent unescaped, the line feed in this passcode would end its header and
// turn "passcode:other" into a header of its own. Dial has to refuse it, and its error names the
// header without showing the value.
TEST(StompConnect, HeaderThatWouldInjectLinesIsRefused) {
  StompPeer peer;
  stomp::ConnectOptions opts;
  opts.Login = "alice";
  opts.Passcode = "s3cret\npasscode:other";
  Dialled d = DialPeer(peer, opts);
  EXPECT_FALSE(d.Client);
  EXPECT_NE(d.Err.find("passcode"), std::string::npos) << d.Err;
  EXPECT_EQ(d.Err.find("s3cret"), std::string::npos) << "error text shows the password";
  // The refusal comes after the TCP connection is made, so the broker's side exists. The client
  // must close it again, and not one byte of a half-built frame may have been written.
  ASSERT_TRUE(d.Broker);
  EXPECT_TRUE(d.Broker->WaitClientClosed());
  EXPECT_EQ(d.Broker->Received(), "");
}

// A peer that leaves the answer to CONNECT to the test.
StompPeerOptions answerLeftToTest() {
  // With this off, Dial stays blocked until the test sends something, closes the connection or
  // lets the time limit pass. Tests that play the broker therefore run Dial on another thread.
  StompPeerOptions po;
  po.AnswerConnect = false;
  return po;
}

// What Dial says when the broker hangs up before a whole answer: a refused login can look like
// this, since ActiveMQ now and then closes before its ERROR frame is written.
const std::string kLostReason =
    " before its answer to CONNECT, so the broker's reason was lost (a broker that refuses the "
    "login, such as for a wrong feed user name or password, may close the connection this way)";
// Built from kLostReason, which has to stay defined above it: strings at namespace scope in one
// file are initialised in the order they are written.
const std::string kClosedBeforeAnswer = "connection closed by the broker" + kLostReason;

// One scripted answer and its result. Ver is checked only when Err is empty, so rows that must
// fail leave it at its default.
struct ReplyCase {
  const char* Name;
  std::string Reply;  // what the broker sends after CONNECT; "" = close without a word
  std::string Err;    // "" = the connection is accepted
  stomp::Version Ver = stomp::Version::V10;
};

// A missing or empty version counts as 1.0, and of two version headers the first one wins. A
// heart-beat header may be absent, but once present it needs two plain numbers: "10," and "1, 2"
// both refuse the connection.
TEST(StompConnect, BrokerAnswers) {
  const std::vector<ReplyCase> cases = {
      {"1.2", "CONNECTED\nversion:1.2\n\n\0\n"s, "", stomp::Version::V12},
      {"1.1", "CONNECTED\nversion:1.1\nheart-beat:0,0\n\n\0"s, "", stomp::Version::V11},
      {"1.0", "CONNECTED\nversion:1.0\n\n\0"s, "", stomp::Version::V10},
      {"no version means 1.0", "CONNECTED\nsession:x\n\n\0"s, "", stomp::Version::V10},
      {"empty version means 1.0", "CONNECTED\nversion:\n\n\0"s, "", stomp::Version::V10},
      {"CR LF and heart-beats first", "\n\r\nCONNECTED\r\nversion:1.2\r\n\r\n\0"s, "",
       stomp::Version::V12},
      {"first version header counts", "CONNECTED\nversion:1.1\nversion:9\n\n\0"s, "",
       stomp::Version::V11},
      {"unknown version", "CONNECTED\nversion:2.0\n\n\0"s, "unsupported version"},
      {"version list", "CONNECTED\nversion:1.1,1.2\n\n\0"s, "unsupported version"},
      {"heart-beats asked for", "CONNECTED\nversion:1.2\nheart-beat:10000,20000\n\n\0"s, "",
       stomp::Version::V12},
      {"heart-beat with one number", "CONNECTED\nversion:1.2\nheart-beat:1000\n\n\0"s,
       "invalid heart-beat"},
      {"heart-beat not numbers", "CONNECTED\nversion:1.2\nheart-beat:a,b\n\n\0"s,
       "invalid heart-beat"},
      {"heart-beat missing second", "CONNECTED\nversion:1.2\nheart-beat:10,\n\n\0"s,
       "invalid heart-beat"},
      {"heart-beat with spaces", "CONNECTED\nversion:1.2\nheart-beat:1, 2\n\n\0"s,
       "invalid heart-beat"},
      {"heart-beat negative", "CONNECTED\nversion:1.2\nheart-beat:-1,0\n\n\0"s,
       "invalid heart-beat"},
      {"heart-beat empty", "CONNECTED\nversion:1.2\nheart-beat:\n\n\0"s, "invalid heart-beat"},
      {"ERROR with message", "ERROR\nmessage:User name [alice] or password is invalid.\n\nbad\0\n"s,
       "User name [alice] or password is invalid."},
      {"ERROR without message", "ERROR\ncontent-type:text/plain\n\nwhy\0"s,
       "ERROR frame, missing message header"},
      {"another frame", "RECEIPT\nreceipt-id:1\n\n\0"s, "Unexpected frame: RECEIPT"},
      {"closed without a reply", "", kClosedBeforeAnswer},
      {"closed inside the reply", "CONNECTED\nversion:1.2\n", kClosedBeforeAnswer},
      {"not STOMP", "HTTP/1.1 400 Bad Request\r\n\r\n", "invalid frame: invalid command line"},
  };
  for (const ReplyCase& c : cases) {
    StompPeer peer(answerLeftToTest());
    stomp::ConnectOptions opts;
    // Bounds a row in which the client fails to see that the answer is complete or broken, so the
    // row fails after 5 seconds.
    opts.ConnectedTimeout = 5s;
    // The lambda uses peer and opts by reference. That holds even when an ASSERT leaves early,
    // because both are declared before pending, and the destructor of a future from std::async
    // waits for the call to end.
    auto pending =
        std::async(std::launch::async, [&] { return stomp::Dial("127.0.0.1", peer.Port(), opts); });
    auto broker = peer.Accept();
    ASSERT_TRUE(broker) << c.Name;
    // Taking the whole CONNECT first makes sure that the reply answers it and is not already
    // waiting when the client writes.
    auto connect = broker->NextFrame();
    ASSERT_TRUE(connect) << c.Name;
    EXPECT_EQ(connect->Command, "CONNECT");
    if (!c.Reply.empty()) broker->SendRaw(c.Reply);
    // For "closed inside the reply" this close is what ends the wait: half a frame alone would
    // leave Dial waiting until its timeout, with a different error. Accepted rows keep the
    // connection open.
    if (c.Reply.empty() || !c.Err.empty()) broker->CloseWrite();
    auto conn = pending.get();
    if (c.Err.empty()) {
      ASSERT_TRUE(conn) << c.Name << ": " << conn.Error();
      EXPECT_EQ((*conn)->NegotiatedVersion(), c.Ver) << c.Name;
    } else {
      // Outcome puts "failed: " in front, and the comparison is exact, so Err must be the whole
      // error text and not just a part of it.
      EXPECT_EQ(Outcome(conn), "failed: " + c.Err) << c.Name;
      EXPECT_TRUE(broker->WaitClientClosed()) << c.Name << ": socket left open";
    }
  }
}

// A reset in place of an answer says so, and that the reason was lost.
TEST(StompConnect, ResetBeforeTheAnswerSaysTheReasonWasLost) {
  StompPeer peer(answerLeftToTest());
  auto pending =
      std::async(std::launch::async, [&] { return stomp::Dial("127.0.0.1", peer.Port(), {}); });
  auto broker = peer.Accept();
  // Reading CONNECT first puts the reset into the client's wait for the answer. An earlier reset
  // could hit its write instead and give another text than the "read:" expected below.
  ASSERT_TRUE(broker && broker->NextFrame());
  broker->Reset();
  EXPECT_EQ(Outcome(pending.get()),
            "failed: connection closed (read: connection reset by peer)" + kLostReason);
}

// An ERROR whose "message" is empty still refuses the connection, with that empty reason.
TEST(StompConnect, ErrorWithAnEmptyMessageIsRefused) {
  StompPeer peer(answerLeftToTest());
  auto pending =
      std::async(std::launch::async, [&] { return stomp::Dial("127.0.0.1", peer.Port(), {}); });
  auto broker = peer.Accept();
  ASSERT_TRUE(broker && broker->NextFrame());
  // The broker does not close after this frame, so the client has to give up and close the socket
  // because of the ERROR alone. An empty message gives an empty reason, unlike a missing one,
  // which has a text of its own in BrokerAnswers.
  broker->SendRaw("ERROR\nmessage:\n\n\0"s);
  auto conn = pending.get();
  EXPECT_EQ(Outcome(conn), "failed: ");
  EXPECT_TRUE(broker->WaitClientClosed()) << "socket left open";
}

TEST(StompConnect, RefusedConnection) {
  // Outlives the block below, so the peer is gone before Dial uses its former port and nothing of
  // it can answer there.
  uint16_t port;
  {
    StompPeer peer;
    port = peer.Port();
    peer.StopListening();
  }
  EXPECT_EQ(Outcome(stomp::Dial("127.0.0.1", port, {})),
            "failed: dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused");
}

// Dial can run on the test's own thread here, since the broker's side has nothing to do for it to
// return.
TEST(StompConnect, SilentBrokerIsBounded) {
  StompPeer peer(answerLeftToTest());
  stomp::ConnectOptions opts;
  opts.ConnectedTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto conn = stomp::Dial("127.0.0.1", peer.Port(), opts);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(Outcome(conn), "failed: timed out waiting for CONNECTED frame");
  // The lower bound shows that Dial waited its full time and did not fail early for another
  // reason.
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 30s);  // far below the default bound, so the option was honoured
  // Accepting only now still yields the connection the client gave up, which is how the test sees
  // that the timeout closed the socket.
  auto broker = peer.Accept();
  ASSERT_TRUE(broker);
  EXPECT_TRUE(broker->WaitClientClosed());
}

TEST(StompConnect, FramesRightAfterConnectedAreKept) {
  // CONNECTED and the next frame may arrive in one read; the next one is decoded with the
  // agreed version (1.1 here, so "\\c" is a colon).
  StompPeer peer(answerLeftToTest());
  auto pending =
      std::async(std::launch::async, [&] { return stomp::Dial("127.0.0.1", peer.Port(), {}); });
  auto broker = peer.Accept();
  ASSERT_TRUE(broker && broker->NextFrame());
  // Both frames go out in one send, with optional line ends after each NUL. If Dial dropped what
  // follows CONNECTED, the ERROR would be lost and the connection would never end; if it decoded
  // that frame as 1.0, the reason would keep its backslash.
  broker->SendRaw("CONNECTED\nversion:1.1\n\n\0\nERROR\nmessage:bye\\cnow\n\n\0\n"s);
  auto dialled = pending.get();
  ASSERT_TRUE(dialled) << dialled.Error();
  std::shared_ptr<stomp::Conn> conn = *dialled;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The ERROR may be handled after Dial has returned, so the end is polled for. Should it not come
  // within 5 seconds, the loop stops and the check of EndReason fails instead of the test hanging.
  while (!conn->Ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(conn->EndReason(), "bye:now");
  // A later call on the ended connection gets this general text; the broker's own reason is
  // available from EndReason only.
  EXPECT_EQ(Outcome(conn->Subscribe("/topic/x", "auto", {})),
            "failed: connection closed unexpectedly");
}

}  // namespace
