// Helpers shared by the STOMP client tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "stomp/conn.h"
#include "support/stomp_peer.h"

using namespace std::chrono_literals;
using namespace std::string_literals;

// What a call of the client gave, as one text to compare: "ok", or "failed: " and its text.
template <class T>
std::string Outcome(const dyb::Result<T>& r) {
  return r ? "ok" : "failed: " + r.Error();
}

struct Dialled {
  std::shared_ptr<stomp::Conn> Client;
  std::shared_ptr<StompPeerConn> Broker;
  std::string Err;
};

// Dials the peer (which answers CONNECT by itself unless told not to) and takes its side.
inline Dialled DialPeer(StompPeer& peer, stomp::ConnectOptions opts = {}) {
  Dialled d;
  auto dialled = stomp::Dial("127.0.0.1", peer.Port(), opts);
  if (dialled) {
    d.Client = *dialled;
  } else {
    d.Err = dialled.Error();
  }
  d.Broker = peer.Accept();
  return d;
}

// A connected client with one subscription to /topic/VSTP_ALL, and the broker's side.
struct Subscribed {
  Dialled D;
  std::shared_ptr<stomp::Subscription> Sub;
};

// Dials the peer and subscribes with the given ack mode; the broker's side has taken CONNECT
// and SUBSCRIBE.
inline Subscribed SubscribePeer(StompPeer& peer, stomp::ConnectOptions opts = {},
                                const std::string& ack = "auto") {
  Subscribed s;
  s.D = DialPeer(peer, opts);
  EXPECT_TRUE(s.D.Client) << s.D.Err;
  if (!s.D.Client || !s.D.Broker) return s;
  auto subscribed = s.D.Client->Subscribe("/topic/VSTP_ALL", ack, {});
  EXPECT_TRUE(subscribed) << subscribed.Error();
  if (subscribed) s.Sub = *subscribed;
  auto connect = s.D.Broker->NextFrame();
  auto frame = s.D.Broker->NextFrame();
  EXPECT_TRUE(connect && frame && frame->Command == "SUBSCRIBE");
  return s;
}

// The next item, failing the test rather than hanging when none comes.
inline std::optional<stomp::Item> NextItem(stomp::Subscription& sub,
                                           std::chrono::milliseconds timeout = 5s) {
  bool timedOut = false;
  auto item = sub.NextFor(timeout, &timedOut);
  EXPECT_FALSE(timedOut) << "no item within " << timeout.count() << " ms";
  return item;
}

// Takes the single error item that must end the queue, and checks that nothing follows it.
inline std::string EndingError(stomp::Subscription& sub) {
  auto item = NextItem(sub);
  if (!item) return "<queue ended without an error item>";
  if (!item->IsError) return "<message instead of an error: " + item->Message.Body + ">";
  bool timedOut = false;
  auto after = sub.NextFor(5s, &timedOut);
  EXPECT_FALSE(timedOut);
  EXPECT_FALSE(after.has_value()) << "something followed the error item";
  EXPECT_FALSE(sub.NextFor(0ms).has_value());
  return item->Error;
}
