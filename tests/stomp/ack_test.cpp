// Acknowledgements, messages over the body limit, and what the client reports beside its queue.
#include <mutex>
#include <vector>

#include "helpers.h"

namespace {

// What OnDiagnostic was given, safe to read from the test thread.
struct Diagnostics {
  // Guards both vectors: the callback appends under it, and the two Taken methods copy under it.
  std::mutex Mu;
  std::vector<std::string> Texts;
  std::vector<stomp::Diagnostic::Kind> Kinds;

  // Call this before the options go to subscribeAcking, which takes them by value. The callback
  // holds a pointer to this object, so the object has to outlive the connection; the tests declare
  // it before their Subscribed for that reason.
  void Attach(stomp::ConnectOptions& opts) {
    opts.OnDiagnostic = [this](const stomp::Diagnostic& d) {
      std::lock_guard lk(Mu);
      Texts.push_back(d.Text);
      Kinds.push_back(d.What);
    };
  }
  // The copy is made under the lock, so the caller can compare it while the callback goes on
  // appending.
  std::vector<std::string> Taken() {
    std::lock_guard lk(Mu);
    return Texts;
  }
  std::vector<stomp::Diagnostic::Kind> TakenKinds() {
    std::lock_guard lk(Mu);
    return Kinds;
  }
};

// In the "client-individual" mode an ACK covers just the message it names, so a test can tell from
// the bytes which message was acknowledged.
Subscribed subscribeAcking(StompPeer& peer, stomp::ConnectOptions opts = {}) {
  return SubscribePeer(peer, opts, "client-individual");
}

}  // namespace

TEST(StompAck, FrameBytesFollowTheVersion) {
  struct Case {
    const char* Version;
    std::string Want;
  };
  // The peer's message ids hold colons, which 1.1 and 1.2 escape.
  const std::vector<Case> cases = {
      {"1.0", "ACK\nmessage-id:ID:stomp-peer-1:1\nsubscription:1\n\n\0"s},
      {"1.1", "ACK\nmessage-id:ID\\cstomp-peer-1\\c1\nsubscription:1\n\n\0"s},
      {"1.2", "ACK\nid:ack\\c7\n\n\0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Version);
    StompPeerOptions popts;
    popts.Connected = StompConnectedFrame(c.Version);
    StompPeer peer(popts);
    Subscribed a = subscribeAcking(peer);
    ASSERT_TRUE(a.Sub);
    // Each version gets the same "ack" header, but just the 1.2 case expects it back, as "id". The
    // 1.0 and 1.1 cases expect the message-id and subscription instead.
    a.D.Broker->SendMessage("1", "/topic/VSTP_ALL", "m", {{"ack", "ack:7"}});
    auto item = NextItem(*a.Sub);
    ASSERT_TRUE(item && !item->IsError);
    // Taken before the ACK is sent, so that the substr below cuts off the handshake and SUBSCRIBE
    // bytes and leaves the ACK alone.
    const size_t before = a.D.Broker->Received().size();
    auto acked = a.D.Client->Ack(item->Message);
    ASSERT_TRUE(acked) << acked.Error();
    // The frame may arrive in several reads, so the wait is for its full length; the bytes
    // themselves are compared afterwards.
    ASSERT_TRUE(a.D.Broker->WaitReceived(
        [&](const std::string& r) { return r.size() >= before + c.Want.size(); }));
    EXPECT_EQ(a.D.Broker->Received().substr(before), c.Want);
  }
}

TEST(StompAck, MissingHeadersOrAnEndedConnectionFail) {
  StompPeer peer;  // 1.2
  Subscribed a = subscribeAcking(peer);
  ASSERT_TRUE(a.Sub);
  // A 1.2 ACK is built from the "ack" header, so a message-id and a subscription are not enough
  // here.
  stomp::Frame noAck{"MESSAGE", {{"message-id", "1"}, {"subscription", "1"}}, ""};
  EXPECT_EQ(Outcome(a.D.Client->Ack(noAck)), "failed: cannot acknowledge: MESSAGE has no \"ack\"");
  a.D.Client->MustDisconnect();
  // This frame does have its "ack", so the failure can come from the ended connection alone.
  stomp::Frame withAck{"MESSAGE", {{"ack", "1"}}, ""};
  EXPECT_EQ(Outcome(a.D.Client->Ack(withAck)), "failed: connection closed unexpectedly");
}

TEST(StompAck, OversizeMessageIsReadPastWithTheConnectionUp) {
  StompPeer peer;
  stomp::ConnectOptions opts;
  // Small enough that "before" and "after" fit, while the 2 MiB body between them is 2048 times
  // too long.
  opts.Limits.MaxBodyLength = 1024;
  Subscribed a = subscribeAcking(peer, opts);
  ASSERT_TRUE(a.Sub);
  a.D.Broker->SendMessage("1", "/topic/VSTP_ALL", "before");
  a.D.Broker->SendMessage("1", "/topic/VSTP_ALL", std::string(2 * 1024 * 1024, 'x'),
                          {{"ack", "big"}});
  a.D.Broker->SendMessage("1", "/topic/VSTP_ALL", "after");

  auto first = NextItem(*a.Sub);
  ASSERT_TRUE(first && !first->IsError);
  EXPECT_EQ(first->Message.Body, "before");
  EXPECT_FALSE(first->BodyDropped);
  auto big = NextItem(*a.Sub);
  ASSERT_TRUE(big && !big->IsError);
  EXPECT_TRUE(big->BodyDropped);
  // The body is the limit that was passed, so BodyLength and SkippedSize give the same number,
  // 2097152.
  EXPECT_EQ(big->BodyLength, 2u * 1024 * 1024);
  EXPECT_EQ(big->Skipped, stomp::Limit::Body);
  EXPECT_EQ(big->SkippedSize, 2u * 1024 * 1024);
  EXPECT_EQ(big->Message.Body, "");
  // The body is gone but the headers stay, which is what makes the ACK further down possible.
  EXPECT_EQ(*big->Message.Get("message-id"), "ID:stomp-peer-1:2");
  auto last = NextItem(*a.Sub);
  ASSERT_TRUE(last && !last->IsError);
  EXPECT_EQ(last->Message.Body, "after");
  EXPECT_FALSE(a.D.Client->Ended());

  // It can still be acknowledged.
  auto acked = a.D.Client->Ack(big->Message);
  ASSERT_TRUE(acked) << acked.Error();
  EXPECT_TRUE(a.D.Broker->WaitReceived(
      [](const std::string& r) { return r.ends_with("ACK\nid:big\n\n\0"s); }));
}

TEST(StompAck, MessagePastAHeaderLimitIsReadPastAndCanBeAcknowledged) {
  // The "ack" the broker puts after a publisher's headers, past the header limit or after an
  // over-long line, is still kept.
  std::vector<stomp::Header> many;
  for (int i = 0; i < 300; ++i) many.push_back({"x-" + std::to_string(i), "v"});
  // Put last on purpose: 300 headers come before it, so it lies beyond the default limit of 256.
  many.push_back({"ack", "late"});
  struct Case {
    const char* Name;
    std::vector<stomp::Header> Extra;
    stomp::Limit Want;
    // A count of header lines or a length in bytes, depending on the limit. The first case has 300
    // "x-" headers, the "ack" and 4 more from the peer, 305 in all; in the second, "x-long:" is 7
    // bytes before a value of 102400, which makes 102407.
    size_t Size;
  };
  const std::vector<Case> cases = {
      {"too many headers", many, stomp::Limit::Headers, 4 + 301},
      {"header line too long",
       {{"x-long", std::string(100 * 1024, 'v')}, {"ack", "late"}},
       stomp::Limit::HeaderLine,
       7 + 100 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    StompPeer peer;
    Subscribed a = subscribeAcking(peer);
    ASSERT_TRUE(a.Sub);
    a.D.Broker->SendMessage("1", "/topic/VSTP_ALL", "skipped", c.Extra);
    a.D.Broker->SendMessage("1", "/topic/VSTP_ALL", "after");
    auto skipped = NextItem(*a.Sub);
    ASSERT_TRUE(skipped && !skipped->IsError);
    EXPECT_EQ(skipped->Skipped, c.Want);
    EXPECT_EQ(skipped->SkippedSize, c.Size);
    // Passing a header limit does not cost the message its body.
    EXPECT_FALSE(skipped->BodyDropped);
    EXPECT_EQ(skipped->Message.Body, "skipped");
    EXPECT_EQ(*skipped->Message.Get("message-id"), "ID:stomp-peer-1:1");
    auto last = NextItem(*a.Sub);
    ASSERT_TRUE(last && !last->IsError);
    // What the first message passed must not carry over to the one behind it.
    EXPECT_EQ(last->Skipped, stomp::Limit::None);
    EXPECT_EQ(last->Message.Body, "after");
    EXPECT_FALSE(a.D.Client->Ended());
    auto acked = a.D.Client->Ack(skipped->Message);
    ASSERT_TRUE(acked) << acked.Error();
    EXPECT_TRUE(a.D.Broker->WaitReceived(
        [](const std::string& r) { return r.ends_with("ACK\nid:late\n\n\0"s); }));
  }
}

TEST(StompDiagnostics, BrokenFrameGivesTheDecodersReasonThenTheErrorItem) {
  struct Case {
    const char* Name;
    std::string Bytes;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"garbage", "\x01garbage\n", "invalid frame: invalid command line"},
      {"content-length not followed by NUL", "MESSAGE\nsubscription:1\ncontent-length:2\n\nabc\0"s,
       "invalid frame: body of content-length 2 not followed by NUL"},
      {"oversize ERROR body", "ERROR\ncontent-length:5000\n\n", "invalid frame: body too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    StompPeer peer;
    Diagnostics diag;
    stomp::ConnectOptions opts;
    // Matters to the ERROR case alone: its announced 5000 bytes are over 1024, and an oversize
    // body is read past for a MESSAGE but not for an ERROR.
    opts.Limits.MaxBodyLength = 1024;
    diag.Attach(opts);
    Subscribed a = subscribeAcking(peer, opts);
    ASSERT_TRUE(a.Sub);
    a.D.Broker->SendRaw(c.Bytes);
    EXPECT_EQ(EndingError(*a.Sub), "connection closed");
    // Read without a further wait, so the client has to report the reason before it ends the
    // subscription. The whole list is compared, so a second report would fail too.
    EXPECT_EQ(diag.Taken(), std::vector<std::string>{c.Want});
    EXPECT_EQ(diag.TakenKinds(), std::vector{stomp::Diagnostic::Kind::BrokenFrame});
  }
}

TEST(StompDiagnostics, MessageForAnUnknownSubscriptionIsReportedAndDropped) {
  StompPeer peer;
  Diagnostics diag;
  stomp::ConnectOptions opts;
  diag.Attach(opts);
  Subscribed a = subscribeAcking(peer, opts);
  ASSERT_TRUE(a.Sub);
  // Sent ahead of the message for subscription 1. Frames are handled in order, so once "ours" has
  // arrived this one has been dealt with and the diagnostics can be read without a wait.
  a.D.Broker->SendMessage("99", "/topic/other", "not ours");
  a.D.Broker->SendMessage("1", "/topic/VSTP_ALL", "ours");
  auto item = NextItem(*a.Sub);
  ASSERT_TRUE(item && !item->IsError);
  EXPECT_EQ(item->Message.Body, "ours");
  EXPECT_EQ(diag.Taken(), std::vector<std::string>{"MESSAGE for unknown subscription \"99\" "
                                                   "dropped, message-id ID:stomp-peer-1:1"});
  EXPECT_EQ(diag.TakenKinds(), std::vector{stomp::Diagnostic::Kind::UnknownSubscription});
  // Not acknowledged: nothing but CONNECT and SUBSCRIBE went out.
  EXPECT_EQ(a.D.Broker->Received().find("ACK"), std::string::npos);
}
