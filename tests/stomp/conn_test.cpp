// An open connection: subscribing, the receive queue and how it ends, disconnecting, flow
// control and heart-beats.
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "helpers.h"

namespace {

const std::string kConnectBytes =
    "CONNECT\nhost:127.0.0.1\nheart-beat:0,0\naccept-version:1.0,1.1,1.2\n\n\0"s;

Subscribed subscribe(StompPeer& peer, stomp::ConnectOptions opts = {}) {
  return SubscribePeer(peer, opts);
}

TEST(StompSubscribe, FrameBytesAndIds) {
  StompPeer peer;
  Dialled d = DialPeer(peer);
  ASSERT_TRUE(d.Client) << d.Err;
  auto first = d.Client->Subscribe("/topic/VSTP_ALL", "auto",
                                   {{"activemq.subscriptionName", "alice-mq-client"}});
  ASSERT_TRUE(first) << first.Error();
  auto second = d.Client->Subscribe("/queue/a:b", "client", {});
  ASSERT_TRUE(second) << second.Error();
  EXPECT_EQ((*first)->Id(), "1");
  EXPECT_EQ((*second)->Id(), "2");
  // Escaped by the agreed version (the peer says 1.2).
  const std::string want = kConnectBytes +
                           "SUBSCRIBE\ndestination:/topic/VSTP_ALL\nack:auto\nid:1\n"
                           "activemq.subscriptionName:alice-mq-client\n\n\0"
                           "SUBSCRIBE\ndestination:/queue/a\\cb\nack:client\nid:2\n\n\0"s;
  EXPECT_TRUE(
      d.Broker->WaitReceived([&](const std::string& r) { return r.size() >= want.size(); }));
  EXPECT_EQ(d.Broker->Received(), want);
}

TEST(StompSubscribe, MessagesArriveInOrderWithHeadersAndBodies) {
  StompPeer peer;
  Subscribed s = subscribe(peer);
  ASSERT_TRUE(s.Sub);
  auto& broker = *s.D.Broker;
  broker.SendMessage("1", "/topic/VSTP_ALL", "{\"a\":1}", {{"k", "a:b\\c"}});
  broker.SendMessage("1", "/topic/VSTP_ALL", "with\0nul"s);
  broker.SendMessage("1", "/topic/VSTP_ALL", "");
  broker.SendMessage("99", "/topic/other", "not ours");
  broker.SendMessage("1", "/topic/VSTP_ALL", "last");
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    auto item = NextItem(*s.Sub);
    ASSERT_TRUE(item && !item->IsError);
    bodies.push_back(item->Message.Body);
    if (i == 0) {
      EXPECT_EQ(*item->Message.Get("k"), "a:b\\c");
    }
    EXPECT_EQ(item->Message.Command, "MESSAGE");
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"{\"a\":1}", "with\0nul"s, "", "last"}));
}

// How the connection ends, and the one error item the queue then yields.
struct EndCase {
  const char* Name;
  std::function<void(Subscribed&)> End;
  std::string Want;
  bool ClientCloses;  // the client must close its socket itself
};

TEST(StompSubscribe, QueueEndsWithOneErrorItem) {
  const std::vector<EndCase> cases = {
      {"broker closes (FIN)", [](Subscribed& s) { s.D.Broker->CloseWrite(); }, "connection closed",
       true},
      {"broker resets", [](Subscribed& s) { s.D.Broker->Reset(); }, "connection closed", false},
      {"ERROR frame",
       [](Subscribed& s) { s.D.Broker->SendError("Destination does not exist", "details"); },
       "Destination does not exist", true},
      {"ERROR frame without message", [](Subscribed& s) { s.D.Broker->SendError(std::nullopt); },
       "ERROR frame, missing message header", true},
      {"garbage from the broker", [](Subscribed& s) { s.D.Broker->SendRaw("\x01\x02garbage\n"); },
       "connection closed", true},
      {"header line over the limit in a frame that cannot be read past",
       [](Subscribed& s) {
         s.D.Broker->SendRaw("RECEIPT\nk:" + std::string(70 * 1024, 'v') + "\n\n\0"s);
       },
       "connection closed", true},
      {"forced close", [](Subscribed& s) { s.D.Client->MustDisconnect(); }, "write channel closed",
       true},
      {"orderly disconnect",
       [](Subscribed& s) { EXPECT_EQ(Outcome(s.D.Client->Disconnect()), "ok"); },
       "connection closed", true},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.Name);
    StompPeer peer;
    Subscribed s = subscribe(peer);
    ASSERT_TRUE(s.Sub);
    s.D.Broker->SendMessage("1", "/topic/VSTP_ALL", "m1");
    s.D.Broker->SendMessage("1", "/topic/VSTP_ALL", "m2");
    // Both are queued before the end, so they must come before the error item.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (s.Sub->Queued() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    c.End(s);
    for (const char* body : {"m1", "m2"}) {
      auto item = NextItem(*s.Sub);
      ASSERT_TRUE(item && !item->IsError);
      EXPECT_EQ(item->Message.Body, body);
    }
    EXPECT_EQ(EndingError(*s.Sub), c.Want);
    EXPECT_TRUE(s.D.Client->Ended());
    EXPECT_EQ(s.D.Client->EndReason(), c.Want);
    if (c.ClientCloses) {
      EXPECT_TRUE(s.D.Broker->WaitClientClosed()) << "socket left open";
    }
    EXPECT_EQ(Outcome(s.D.Client->Subscribe("/topic/x", "auto", {})),
              "failed: connection closed unexpectedly");
    EXPECT_EQ(Outcome(s.D.Client->Disconnect()), "ok")
        << "disconnecting an ended connection succeeds";
  }
}

TEST(StompSubscribe, ErrorItemCarriesTheErrorFrame) {
  StompPeer peer;
  Subscribed s = subscribe(peer);
  ASSERT_TRUE(s.Sub);
  s.D.Broker->SendError("bad", "the details");
  auto item = NextItem(*s.Sub);
  ASSERT_TRUE(item && item->IsError);
  EXPECT_EQ(item->Error, "bad");
  EXPECT_EQ(item->Message.Command, "ERROR");
  EXPECT_EQ(item->Message.Body, "the details");
}

TEST(StompDisconnect, SendsReceiptAfterSubscriptionIdAndEndsQueue) {
  for (bool brokerCloses : {true, false}) {
    SCOPED_TRACE(brokerCloses ? "broker closes after RECEIPT" : "broker keeps the socket open");
    StompPeerOptions po;
    po.CloseAfterDisconnect = brokerCloses;
    StompPeer peer(po);
    Subscribed s = subscribe(peer);
    ASSERT_TRUE(s.Sub);
    // A handler blocked in Next on its own thread while another thread disconnects.
    std::vector<stomp::Item> seen;
    std::thread handler([&] {
      while (auto item = s.Sub->Next()) seen.push_back(*item);
    });
    EXPECT_EQ(Outcome(s.D.Client->Disconnect()), "ok");
    handler.join();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].IsError);
    EXPECT_EQ(seen[0].Error, "connection closed");
    EXPECT_TRUE(s.D.Broker->WaitClientClosed());
    const std::string want = kConnectBytes +
                             "SUBSCRIBE\ndestination:/topic/VSTP_ALL\nack:auto\nid:1\n\n\0"
                             "DISCONNECT\nreceipt:2\n\n\0"s;
    EXPECT_EQ(s.D.Broker->Received(), want);
    EXPECT_EQ(Outcome(s.D.Client->Disconnect()), "ok") << "a second disconnect sends nothing";
    EXPECT_EQ(s.D.Broker->Received(), want);
  }
}

// A subscribed client whose broker answers no RECEIPT; the client waits 300 ms for one.
struct WithoutReceipts {
  StompPeer Peer{[] {
    StompPeerOptions po;
    po.AnswerReceipts = false;
    return po;
  }()};
  Subscribed S = subscribe(Peer, [] {
    stomp::ConnectOptions opts;
    opts.ReceiptTimeout = 300ms;
    return opts;
  }());
};

TEST(StompDisconnect, OnlyTheMatchingReceiptCounts) {
  WithoutReceipts w;
  Subscribed& s = w.S;
  ASSERT_TRUE(s.Sub);
  std::thread broker([&] {
    auto f = s.D.Broker->NextFrame();
    if (f && f->Command == "DISCONNECT") s.D.Broker->SendReceipt("1");  // the subscription's id
  });
  EXPECT_EQ(Outcome(s.D.Client->Disconnect()), "failed: timed out waiting for RECEIPT 2");
  broker.join();
  s.D.Client->MustDisconnect();
  EXPECT_EQ(EndingError(*s.Sub), "write channel closed");
}

TEST(StompUnsubscribe, SendsIdExtraAndReceiptThenWaitsForTheAnswer) {
  // How the broker answers the UNSUBSCRIBE, and what the call gives.
  struct Case {
    const char* Name;
    std::function<void(StompPeerConn&)> Answer;
    std::string Want;
    bool Ends;  // the connection has ended afterwards
  };
  const std::vector<Case> cases = {
      {"RECEIPT", [](StompPeerConn& b) { b.SendReceipt("2"); }, "ok", false},
      {"ERROR",
       [](StompPeerConn& b) { b.SendError("No durable subscription exists for clientID: x"); },
       "failed: No durable subscription exists for clientID: x", true},
      {"another receipt only", [](StompPeerConn& b) { b.SendReceipt("1"); },
       "failed: timed out waiting for RECEIPT 2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WithoutReceipts w;
    Subscribed& s = w.S;
    ASSERT_TRUE(s.Sub);
    std::thread broker([&] {
      auto f = s.D.Broker->NextFrame();
      if (f && f->Command == "UNSUBSCRIBE") c.Answer(*s.D.Broker);
    });
    EXPECT_EQ(
        Outcome(s.D.Client->Unsubscribe("1", {{"activemq.subscriptionName", "alice-mq-client"}})),
        c.Want);
    broker.join();
    EXPECT_TRUE(s.D.Broker->Received().ends_with(
        "UNSUBSCRIBE\nid:1\nactivemq.subscriptionName:alice-mq-client\nreceipt:2\n\n\0"s));
    EXPECT_EQ(s.D.Client->Ended(), c.Ends);
  }
}

TEST(StompUnsubscribe, EndedConnectionSendsNothing) {
  StompPeer peer;
  Subscribed s = subscribe(peer);
  ASSERT_TRUE(s.Sub);
  s.D.Client->MustDisconnect();
  EXPECT_EQ(Outcome(s.D.Client->Unsubscribe("1", {})), "failed: connection closed unexpectedly");
}

TEST(StompDisconnect, SilentBrokerIsBoundedThenForced) {
  WithoutReceipts w;
  Subscribed& s = w.S;
  ASSERT_TRUE(s.Sub);
  auto start = std::chrono::steady_clock::now();
  auto closed = s.D.Client->Disconnect();
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(Outcome(closed), "failed: timed out waiting for RECEIPT 2");
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 10s);  // well below the default bound, so the option was honoured
  auto frame = s.D.Broker->NextFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Command, "DISCONNECT");
  EXPECT_FALSE(s.D.Client->Ended()) << "the caller decides to force the close";
  EXPECT_FALSE(s.D.Client->Subscribe("/topic/x", "auto", {}));

  s.D.Client->MustDisconnect();
  EXPECT_EQ(EndingError(*s.Sub), "write channel closed");
  EXPECT_TRUE(s.D.Broker->WaitClientClosed());
}

TEST(StompDisconnect, ForcedCloseSendsNothingAndNeverBlocks) {
  // The broker stops reading, so the writer is stuck on a full socket when the close comes.
  StompPeer peer;
  Subscribed s = subscribe(peer);
  ASSERT_TRUE(s.Sub);
  s.D.Broker->StopReading();
  std::atomic<bool> sending{true};
  std::atomic<int> sent{0};
  std::thread publisher([&] {
    std::string body(64 * 1024, 'x');
    while (s.D.Client->Send("/queue/sink", body, {})) ++sent;
    sending = false;
  });
  // Sends pile up until the writer's queue and both socket buffers are full.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (sent < 100 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  auto before = s.D.Broker->Received().size();
  s.D.Client->MustDisconnect();
  publisher.join();
  EXPECT_FALSE(sending);
  EXPECT_EQ(EndingError(*s.Sub), "write channel closed");
  s.D.Broker->ResumeReading();
  EXPECT_TRUE(s.D.Broker->WaitClientClosed());
  EXPECT_EQ(s.D.Broker->Received().find("DISCONNECT", before), std::string::npos);
}

// A client whose writer is stuck inside a SEND larger than the socket buffers hold (the broker
// has stopped reading), with ACKs queued behind it; the bytes from the SEND on are Want.
struct BusyWriter {
  StompPeer Peer;
  Subscribed S;
  size_t Before = 0;
  std::string Want;
  std::vector<std::string> AckIds;

  BusyWriter() {
    S = SubscribePeer(Peer, {}, "client-individual");
    if (!S.Sub) return;
    S.D.Broker->StopReading();
    Before = S.D.Broker->Received().size();
    std::string body(8 * 1024 * 1024, 'x');
    EXPECT_TRUE(S.D.Client->Send("/queue/sink", body, {}));
    Want = "SEND\ndestination:/queue/sink\ncontent-length:" + std::to_string(body.size()) + "\n\n" +
           body + '\0';
    for (int i = 0; i < 10; ++i) {
      AckIds.push_back("a" + std::to_string(i));
      EXPECT_TRUE(S.D.Client->Ack(stomp::Frame{"MESSAGE", {{"ack", AckIds.back()}}, ""}));
      Want += "ACK\nid:" + AckIds.back() + "\n\n" + '\0';
    }
  }
  std::string After() const { return S.D.Broker->Received().substr(Before); }
};

TEST(StompConn, FramesQueuedBehindABusyWriterLeaveInOrder) {
  BusyWriter w;
  ASSERT_TRUE(w.S.Sub);
  w.S.D.Broker->ResumeReading();
  ASSERT_TRUE(w.S.D.Broker->WaitReceived(
      [&](const std::string& r) { return r.size() >= w.Before + w.Want.size(); }, 20s));
  EXPECT_TRUE(w.After() == w.Want) << "the bytes differ from what was handed over";
  // And a lone frame once the queue is empty still leaves at once.
  EXPECT_TRUE(w.S.D.Client->Ack(stomp::Frame{"MESSAGE", {{"ack", "last"}}, ""}));
  EXPECT_TRUE(w.S.D.Broker->WaitReceived(
      [](const std::string& r) { return r.ends_with("ACK\nid:last\n\n\0"s); }));
}

TEST(StompConn, WriterStoppedWithFramesQueued) {
  // An orderly close sends what is queued, then DISCONNECT; a forced one sends nothing more.
  for (bool orderly : {true, false}) {
    SCOPED_TRACE(orderly ? "Disconnect" : "MustDisconnect");
    BusyWriter w;
    ASSERT_TRUE(w.S.Sub);
    if (orderly) {
      std::string closed;
      std::thread disconnecting([&] { closed = Outcome(w.S.D.Client->Disconnect()); });
      // Ack fails from the moment DISCONNECT is queued; those queued before it go first.
      for (int i = 0;; ++i) {
        std::string id = "p" + std::to_string(i);
        if (!w.S.D.Client->Ack(stomp::Frame{"MESSAGE", {{"ack", id}}, ""})) break;
        w.Want += "ACK\nid:" + id + "\n\n" + '\0';
      }
      w.S.D.Broker->ResumeReading();
      disconnecting.join();
      EXPECT_EQ(closed, "ok");
      EXPECT_TRUE(w.S.D.Broker->WaitClientClosed(20s));
      EXPECT_TRUE(w.After() == w.Want + "DISCONNECT\nreceipt:2\n\n\0"s)
          << "the bytes differ from what was handed over";
    } else {
      w.S.D.Client->MustDisconnect();
      EXPECT_EQ(Outcome(w.S.D.Client->Ack(stomp::Frame{"MESSAGE", {{"ack", "late"}}, ""})),
                "failed: connection closed unexpectedly");
      EXPECT_EQ(EndingError(*w.S.Sub), "write channel closed");
      w.S.D.Broker->ResumeReading();
      EXPECT_TRUE(w.S.D.Broker->WaitClientClosed(20s));
      EXPECT_EQ(w.After().find("ACK"), std::string::npos);
    }
  }
}

TEST(StompConn, DestroyingWakesABlockedHandler) {
  StompPeer peer;
  Subscribed s = subscribe(peer);
  ASSERT_TRUE(s.Sub);
  std::vector<std::string> errors;
  std::thread handler([&, sub = s.Sub] {
    while (auto item = sub->Next()) errors.push_back(item->Error);
  });
  s.D.Client.reset();  // the last reference: closes and joins its threads
  handler.join();
  EXPECT_EQ(errors, (std::vector<std::string>{"write channel closed"}));
  EXPECT_TRUE(s.D.Broker->WaitClientClosed());
}

TEST(StompConn, DroppedSubscriptionDoesNotStallTheReader) {
  StompPeer peer;
  Subscribed s = subscribe(peer);
  ASSERT_TRUE(s.Sub);
  s.Sub.reset();
  for (int i = 0; i < 50; ++i) s.D.Broker->SendMessage("1", "/topic/VSTP_ALL", "unread");
  // The reader must still get to the RECEIPT behind those messages.
  EXPECT_EQ(Outcome(s.D.Client->Disconnect()), "ok");
}

TEST(StompConn, SendFrameBytes) {
  StompPeer peer;
  Dialled d = DialPeer(peer);
  ASSERT_TRUE(d.Client) << d.Err;
  auto sent = d.Client->Send("/queue/a", "he\0lo"s, {{"persistent", "true"}});
  ASSERT_TRUE(sent) << sent.Error();
  const std::string want =
      kConnectBytes + "SEND\ndestination:/queue/a\ncontent-length:5\npersistent:true\n\nhe\0lo\0"s;
  EXPECT_TRUE(
      d.Broker->WaitReceived([&](const std::string& r) { return r.size() >= want.size(); }));
  EXPECT_EQ(d.Broker->Received(), want);
  auto f = d.Broker->NextFrame();  // CONNECT
  f = d.Broker->NextFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Body, "he\0lo"s);
  // 1.2 escapes line breaks, but nothing can carry a NUL in a header.
  auto refused = d.Client->Send("/queue/a", "x", {{"bad\0name"s, "v"}});
  EXPECT_FALSE(refused);
  EXPECT_FALSE(refused.Error().empty());
}

TEST(StompConn, LaggingConsumerHoldsBackTheBrokerWithoutLoss) {
  // 200 messages of 256 KiB, far more than the socket buffers hold, while nobody consumes.
  constexpr int kCount = 200;
  StompPeer peer;
  Subscribed s = subscribe(peer);
  ASSERT_TRUE(s.Sub);
  auto body = [](int i) { return std::to_string(i) + ":" + std::string(256 * 1024, 'a' + i % 26); };
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 0; i < kCount; ++i) {
      if (!s.D.Broker->SendMessage("1", "/topic/VSTP_ALL", body(i))) return;
      ++sent;
    }
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (s.Sub->Queued() < stomp::kQueueCapacity && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(s.Sub->Queued(), stomp::kQueueCapacity);
  // With the queue full the reader stopped reading, so the broker cannot have sent them all.
  EXPECT_LT(sent.load(), kCount);

  for (int i = 0; i < kCount; ++i) {
    EXPECT_LE(s.Sub->Queued(), stomp::kQueueCapacity);
    auto item = NextItem(*s.Sub);
    ASSERT_TRUE(item && !item->IsError) << "message " << i;
    ASSERT_EQ(item->Message.Body, body(i)) << "message " << i;
    if (i % 20 == 0) std::this_thread::sleep_for(2ms);  // a consumer slower than the broker
  }
  sender.join();
  EXPECT_EQ(sent.load(), kCount);
  EXPECT_EQ(s.Sub->HighWater(), stomp::kQueueCapacity);
  EXPECT_EQ(Outcome(s.D.Client->Disconnect()), "ok");
}

TEST(StompHeartBeat, ClientWritesNewlinesWhenBrokerAsks) {
  // A newline after sy - 5 s without writes, or after sy itself when sy is 5 s or less; both
  // cases here come to 50 ms, so three newlines must show up well within the wait.
  for (const char* hb : {"0,50", "0,5050"}) {
    SCOPED_TRACE(hb);
    StompPeerOptions po;
    po.Connected = StompConnectedFrame("1.2", hb);
    StompPeer peer(po);
    Dialled d = DialPeer(peer);
    ASSERT_TRUE(d.Client) << d.Err;
    EXPECT_TRUE(d.Broker->WaitReceived(
        [](const std::string& r) { return r.size() >= kConnectBytes.size() + 3; }, 3s));
    std::string after = d.Broker->Received().substr(kConnectBytes.size());
    EXPECT_EQ(after, std::string(after.size(), '\n'));
    EXPECT_FALSE(d.Client->Ended());
  }
}

TEST(StompHeartBeat, NoHeartBeatsMeansNoneSent) {
  // heart-beat 0,0 or no header at all: the client writes nothing but its frames.
  for (const char* hb : {"0,0", ""}) {
    StompPeerOptions po;
    po.Connected = StompConnectedFrame("1.2", hb);
    StompPeer peer(po);
    Subscribed s = subscribe(peer);
    ASSERT_TRUE(s.Sub);
    EXPECT_EQ(Outcome(s.D.Client->Disconnect()), "ok");
    EXPECT_EQ(s.D.Broker->Received(),
              kConnectBytes +
                  "SUBSCRIBE\ndestination:/topic/VSTP_ALL\nack:auto\nid:1\n\n\0"
                  "DISCONNECT\nreceipt:2\n\n\0"s);
  }
}

// Polls until the client says the broker may have dropped it; false at the timeout.
bool waitMayBeDropped(const stomp::Conn& client, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!client.MayBeDropped()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(StompHeartBeat, MissedBeatsMeanTheBrokerMayHaveDroppedTheConnectionSlow) {
  // sy of 50 ms: a newline every 50 ms, and the beats are missed once no write has been
  // completed for 50 ms + 5 s.
  StompPeerOptions po;
  po.Connected = StompConnectedFrame("1.2", "0,50");
  StompPeer peer(po);
  Dialled d = DialPeer(peer);
  ASSERT_TRUE(d.Client) << d.Err;
  // Beats on time for longer than that allowance.
  ASSERT_TRUE(d.Broker->WaitReceived(
      [](const std::string& r) { return std::count(r.begin(), r.end(), '\n') >= 150; }, 60s));
  EXPECT_FALSE(d.Client->MayBeDropped());

  // The broker stops reading: the writer is stuck in a SEND larger than the socket buffers.
  d.Broker->StopReading();
  const size_t before = d.Broker->Received().size();
  const std::string body(16 * 1024 * 1024, 'x');
  ASSERT_TRUE(d.Client->Send("/queue/sink", body, {}));
  EXPECT_TRUE(waitMayBeDropped(*d.Client, 60s));
  // Once the write is done it stays missed: the broker may have given up on it meanwhile.
  d.Broker->ResumeReading();
  ASSERT_TRUE(d.Broker->WaitReceived(
      [&](const std::string& r) { return r.size() >= before + body.size(); }, 60s));
  EXPECT_FALSE(d.Client->Ended());
  EXPECT_TRUE(d.Client->MayBeDropped());
}

TEST(StompHeartBeat, WithoutHeartBeatsOnlyTheEndMeansDropped) {
  StompPeer peer;  // heart-beat 0,0
  Subscribed s = subscribe(peer);
  ASSERT_TRUE(s.Sub);
  EXPECT_FALSE(s.D.Client->MayBeDropped());
  s.D.Broker->CloseWrite();
  EXPECT_EQ(EndingError(*s.Sub), "connection closed");
  EXPECT_TRUE(s.D.Client->MayBeDropped());
}

TEST(StompHeartBeat, ReadTimeoutSlow) {
  // sx of 1 ms: the connection ends when nothing arrives for 2 ms + 5 s. The broker's own
  // heart-beats keep it alive first.
  StompPeerOptions po;
  po.Connected = StompConnectedFrame("1.2", "1,0");
  StompPeer peer(po);
  Subscribed s = subscribe(peer);
  ASSERT_TRUE(s.Sub);
  auto start = std::chrono::steady_clock::now();
  auto lastBeat = start;
  while (std::chrono::steady_clock::now() - start < 7s) {
    lastBeat = std::chrono::steady_clock::now();
    s.D.Broker->SendRaw("\n");
    std::this_thread::sleep_for(500ms);  // pacing the broker's heart-beats
  }
  EXPECT_FALSE(s.D.Client->Ended()) << s.D.Client->EndReason();
  auto item = NextItem(*s.Sub, 15s);
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->IsError);
  EXPECT_EQ(item->Error, "read timeout");
  // The client read the last heart-beat after it was sent, so the bound runs from later still.
  EXPECT_GE(std::chrono::steady_clock::now() - lastBeat, 5001ms);
  EXPECT_TRUE(s.D.Broker->WaitClientClosed());
}

}  // namespace
