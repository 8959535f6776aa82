// A STOMP 1.0-1.2 client connection over plain TCP, with one reader and one writer thread.
//
// How a connection ends, and what its subscriptions then yield: each subscription gives the
// messages already queued, then exactly one error item, then nothing (Next returns nullopt).
// The error item's text is
//   - the broker's "message" header for an ERROR frame
//     ("ERROR frame, missing message header" when it has none);
//   - "connection closed" for a lost, unreadable (protocol error) or orderly-closed connection,
//     including after a successful Disconnect;
//   - "read timeout" when the broker asked for heart-beats and went quiet;
//   - "write channel closed" after MustDisconnect (or destroying the Conn while it was open).
//
// Heart-beats follow only the broker's CONNECTED "heart-beat:sx,sy" (absent or 0,0: none, and
// reads never time out). sx > 0: the connection ends with "read timeout" once nothing has
// arrived for 2 * sx ms + 5 s (a broker that beats only after a whole quiet interval leaves
// gaps of up to twice it). sy > 0: the writer sends "\n" whenever it has written nothing for
// sy ms - 5 s (sy itself when sy <= 5 s). A client that has gone longer than that interval
// plus 5 s without a completed write (sy itself when sy > 5 s) has missed its heart-beats: a
// frozen process, a starved writer, or a broker that stopped reading. The broker may then have
// dropped the connection without this side knowing yet, and handed its unacknowledged
// messages to another subscriber (Conn::MayBeDropped).
//
// Nothing the library does writes to stdout or stderr; every failure comes back as the text of
// a failed dyb::Result, and what no caller's call could return goes to
// ConnectOptions::OnDiagnostic.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "stomp/decoder.h"
#include "stomp/frame.h"

namespace stomp {

// What the reader reports beside the queues: the kind, for a caller that counts them, and a
// text for the log.
struct Diagnostic {
  enum class Kind {
    BrokenFrame,          // the decoder's reason; the connection then ends
    UnknownSubscription,  // a MESSAGE for no subscription of this connection, dropped
  };
  Kind What;
  std::string Text;
};

struct ConnectOptions {
  // The "host" header; empty means the numeric IP address actually connected to.
  std::string Host;
  // "login" and "passcode" are both left out when both are empty, and both sent otherwise.
  std::string Login, Passcode;
  // Sent as "heart-beat:<send>,<receive>". What the connection then does follows only the
  // broker's answer in CONNECTED.
  std::chrono::milliseconds HeartBeatSend{0}, HeartBeatReceive{0};
  // Headers appended after "accept-version", in this order (e.g. "client-id").
  std::vector<Header> Extra;
  // Bound on the wait for the broker's answer to CONNECT, so a broker that accepts the TCP
  // connection but never answers cannot hold the caller for ever.
  std::chrono::milliseconds ConnectedTimeout{30000};
  // Bound on the wait for the RECEIPT to DISCONNECT.
  std::chrono::milliseconds ReceiptTimeout{10000};
  // TCP keepalive (idle 60 s, interval 10 s, 6 probes, user timeout 2 min), so a broker that
  // vanished without a FIN ends the connection as "connection closed" within minutes even
  // without heart-beats (see socket.cpp).
  bool KeepAlive = true;
  // What the broker's frames may hold. With a full receive queue the client holds up to
  // kQueueCapacity + 1 bodies, so the body limit bounds its memory. A MESSAGE past a limit
  // whose end can still be found is read past and queued as skipped (Item::Skipped).
  DecoderLimits Limits;
  // Called on the reader thread with what the subscriptions' items cannot say: the decoder's
  // reason when a broken frame ends the connection (before the error items are queued), and a
  // MESSAGE for no subscription of this connection, which is dropped. It must not block for
  // long or call into the Conn. Empty: such diagnostics are dropped.
  std::function<void(const Diagnostic&)> OnDiagnostic;
};

// One entry of a subscription's queue: a MESSAGE frame, or the error that ended the connection
// (then Message holds the broker's ERROR frame, if that was the cause).
struct Item {
  bool IsError = false;
  std::string Error;
  Frame Message;
  // A MESSAGE past one of the decoder's limits, read past: Skipped names the first limit it
  // passed and SkippedSize gives its size in that limit's unit (see Decoder::SkippedSize).
  // Message keeps its command, the headers that could be kept (message-id, ack and
  // subscription among them, so it can be logged and acknowledged), and its body unless the
  // body was over the limit.
  Limit Skipped = Limit::None;
  size_t SkippedSize = 0;
  // The body of BodyLength bytes was over the limit: Message has an empty body.
  bool BodyDropped = false;
  size_t BodyLength = 0;
};

// Messages queued per subscription before the reader stops reading the socket; the final error
// item comes on top. Once the connection has ended nothing but that error item is queued.
inline constexpr size_t kQueueCapacity = 16;

struct SubscriptionQueue;
struct ConnState;

class Subscription {
 public:
  Subscription(std::string id, std::string destination, std::shared_ptr<SubscriptionQueue> q);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Blocks until the next item; nullopt once the error item has been taken.
  std::optional<Item> Next();
  // As Next, waiting at most timeout; on timeout gives nullopt and sets *timedOut (if given).
  std::optional<Item> NextFor(std::chrono::milliseconds timeout, bool* timedOut = nullptr);

  const std::string& Id() const { return id_; }
  const std::string& Destination() const { return destination_; }
  // Items waiting now, and the most message items that ever waited at once.
  size_t Queued() const;
  size_t HighWater() const;

 private:
  std::string id_, destination_;
  std::shared_ptr<SubscriptionQueue> q_;
};

class Conn {
 public:
  // Forces the connection closed (as MustDisconnect) if still open, and joins its threads.
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends SUBSCRIBE ("destination", "ack", "id", then extra) without waiting for an answer.
  // Fails with "connection closed unexpectedly" once the connection has ended or is closing.
  dyb::Result<std::shared_ptr<Subscription>> Subscribe(const std::string& destination,
                                                       const std::string& ack,
                                                       const std::vector<Header>& extra);
  // Queues SEND ("destination", "content-length", then extra) for the writer; blocks while the
  // writer's queue is full. Succeeds once queued.
  dyb::Result<> Send(const std::string& destination, std::string_view body,
                     const std::vector<Header>& extra);
  // Queues the ACK for a MESSAGE received on a subscription with "client" or
  // "client-individual" ack, in the form of the agreed version: "id" from the MESSAGE's "ack"
  // header under 1.2; "message-id" and "subscription" under 1.0 and 1.1. Succeeds once queued.
  // Fails when the MESSAGE lacks those headers, or with "connection closed unexpectedly".
  dyb::Result<> Ack(const Frame& message);
  // Sends UNSUBSCRIBE ("id", then extra, then "receipt" with the next counter value) and waits
  // at most ReceiptTimeout for the RECEIPT; the broker then sends the subscription with that id
  // (if this connection has one) nothing more. Succeeds once the broker confirmed it. Otherwise
  // fails with the reason the connection ended while it waited (the subscriptions' error text,
  // such as the broker's ERROR "message"), "timed out waiting for RECEIPT <n>", "connection
  // closed unexpectedly" when it had ended or was closing already, or "a RECEIPT is already
  // awaited" while Disconnect or another Unsubscribe waits. With ActiveMQ, extra
  // "activemq.subscriptionName" removes that durable subscription of the connection's
  // client-id (no subscription of this connection needs that id).
  dyb::Result<> Unsubscribe(const std::string& id, const std::vector<Header>& extra);
  // Orderly close: DISCONNECT with a "receipt" (the next counter value), wait for the RECEIPT
  // with that "receipt-id" (at most ReceiptTimeout), then close the socket. Succeeds then, and
  // at once (sending nothing) when the connection has already ended. Otherwise it fails with
  // "timed out waiting for RECEIPT <n>", which leaves the connection open but closing (nothing
  // more is sent; follow it with MustDisconnect), or "connection ended before the RECEIPT
  // arrived: ...", which means it is already closed. A second call while one waits fails with
  // "disconnect already in progress". Safe to call while other threads wait in
  // Subscription::Next.
  dyb::Result<> Disconnect();
  // Forced close: sends nothing more, stops the writer and closes the socket. Never blocks on
  // the network.
  void MustDisconnect();

  Version NegotiatedVersion() const;
  // The numeric address of the broker actually connected to, e.g. "127.0.0.1".
  std::string ConnectedAddress() const { return address_; }
  // Whether the connection has ended, and why (the subscriptions' error text).
  bool Ended() const;
  // Whether the broker may have dropped the connection: it has ended, or heart-beats were
  // agreed and this side missed them at some time since CONNECTED (see the top of this file),
  // as a frozen process finds on waking before its reader has seen the broker's close. Once
  // true it stays true. Time is counted on CLOCK_BOOTTIME, so a suspended machine counts too.
  bool MayBeDropped() const;
  std::string EndReason() const;

 private:
  friend dyb::Result<std::shared_ptr<Conn>> Dial(const std::string&, uint16_t,
                                                 const ConnectOptions&);
  Conn() = default;

  std::unique_ptr<ConnState> s_;
  std::string address_;
};

// Connects to host:port (names resolved with getaddrinfo, addresses tried in order, with the
// operating system's connect time-out), sends CONNECT ("host", "heart-beat", "login",
// "passcode", "accept-version":"1.0,1.1,1.2", then Extra; never escaped) and waits at most
// ConnectedTimeout for the answer. Gives the connection, or fails with why: e.g.
// "dial tcp 127.0.0.1:61618: connection refused", the connection ending before a whole answer
// ("connection closed by the broker before its answer to CONNECT, so the broker's reason was
// lost (...)", or "connection closed (read: connection reset by peer) before ..."), the ERROR
// frame's "message" (or "ERROR frame, missing message header"), "Unexpected frame: <command>",
// "unsupported version", "invalid heart-beat", "timed out waiting for CONNECTED frame", or
// "invalid CONNECT frame: ..." for a header that cannot be sent (its value is never shown).
dyb::Result<std::shared_ptr<Conn>> Dial(const std::string& host, uint16_t port,
                                        const ConnectOptions& opts);

}  // namespace stomp
