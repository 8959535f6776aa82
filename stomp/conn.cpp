#include "stomp/conn.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "base/digits.h"
#include "base/errno_text.h"
#include "base/unique_fd.h"
#include "stomp/queue.h"
#include "stomp/socket.h"

namespace stomp {

using std::chrono::milliseconds;

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Frames queued for the writer before Send waits.
constexpr size_t kWriteQueueCapacity = 64;
// Slack on both sides of the broker's heart-beat intervals, for network and scheduling delays.
constexpr milliseconds kHeartBeatGrace{5000};
// Heart-beat numbers beyond this (about 31 years) are taken as this, so deadlines cannot overflow.
constexpr long long kMaxHeartBeatMs = 1'000'000'000'000LL;

const char* const kConnectionClosed = "connection closed";
const char* const kForcedClose = "write channel closed";
const char* const kClosedUnexpectedly = "connection closed unexpectedly";

}  // namespace

struct SubEntry {
  std::string Id, Destination;
  std::shared_ptr<SubscriptionQueue> Queue;
};

// Everything the reader and writer threads share with the caller's threads. Lock order: Mu
// before any SubscriptionQueue::Mu.
struct ConnState {
  dyb::UniqueFd Fd;
  dyb::UniqueFd Wake;  // eventfd, made readable once when the connection ends, to wake both threads
  Version Ver = Version::V10;         // the negotiated one: set by Dial before the threads start
  milliseconds ReadTimeout{0};        // 0: reads never time out
  milliseconds HeartBeatInterval{0};  // 0: no heart-beats sent
  // The longest gap between completed writes that keeps the heart-beats agreed: the interval
  // plus the grace, which is sy itself when sy > 5 s. 0: no heart-beats agreed.
  milliseconds BeatAllowance{0};
  milliseconds ReceiptTimeout{0};
  std::function<void(const Diagnostic&)> OnDiagnostic;  // the reader thread's alone
  Decoder Dec;                                          // the reader thread's alone once started
  std::atomic<bool> Stop{false};

  std::mutex Mu;
  bool Ended = false;
  std::string Reason;
  Frame ErrorFrame;      // the broker's ERROR frame, when that ended the connection
  bool Closing = false;  // Disconnect has begun: no further frames are accepted
  uint64_t Counter = 1;  // subscription ids and receipts
  std::vector<SubEntry> Subs;
  // Encoded frames for the writer, which takes them all at once and sends them in one call.
  std::vector<std::string> Out;
  std::condition_variable WriteCv;  // the writer waits here for frames
  std::condition_variable RoomCv;   // Send and Ack wait here while Out is full
  // The writer sleeps on an empty Out: only then does queueing a frame need to wake it. While it
  // is sending, what is queued waits for its next round, which takes it with the rest.
  bool WriterWaiting = false;
  std::string AwaitedReceipt;
  bool ReceiptArrived = false;
  std::condition_variable ReceiptCv;
  int Running = 0;
  std::thread Reader, Writer;
  // When the last write was completed (bootTime), and whether one ever came later than
  // BeatAllowance after the one before.
  milliseconds WrittenAt{0};
  bool BeatsMissed = false;
};

namespace {

// CLOCK_BOOTTIME, which, unlike the steady clock, goes on while the machine is suspended: a
// suspended host is as silent to the broker as a frozen process.
milliseconds bootTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::duration_cast<milliseconds>(std::chrono::seconds(ts.tv_sec) +
                                                  std::chrono::nanoseconds(ts.tv_nsec));
}

// Whether the broker has gone longer than the allowance without a byte from this side, until
// now or before the last write. Needs s.Mu.
bool beatsMissedLocked(const ConnState& s, milliseconds now) {
  return s.BeatAllowance.count() > 0 && now - s.WrittenAt > s.BeatAllowance;
}

// Ends the connection for the first reason given; later calls change nothing. Needs s.Mu.
void finishLocked(ConnState& s, const std::string& reason, Frame errorFrame = {}) {
  if (s.Ended) return;
  s.Ended = true;
  s.Reason = reason;
  s.ErrorFrame = std::move(errorFrame);
  s.Stop = true;
  if (s.Wake.Valid()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(s.Wake.Get(), &one, sizeof one);
  }
  if (s.Fd.Valid()) ::shutdown(s.Fd.Get(), SHUT_RDWR);
  s.WriteCv.notify_all();
  s.RoomCv.notify_all();
  s.ReceiptCv.notify_all();
  for (SubEntry& e : s.Subs) WakeReader(*e.Queue);
}

// Queues encoded frame bytes for the writer. True when the writer must be woken for them
// (notify WriteCv, best after letting go of s.Mu). Needs s.Mu.
bool queueLocked(ConnState& s, std::string bytes) {
  const bool wake = s.WriterWaiting && s.Out.empty();
  s.Out.push_back(std::move(bytes));
  return wake;
}

void finish(ConnState& s, const std::string& reason, Frame errorFrame = {}) {
  std::lock_guard lk(s.Mu);
  finishLocked(s, reason, std::move(errorFrame));
}

// The last thread out closes the descriptors, so no one uses them after close, and an ended
// connection does not hold them until the Conn goes.
void threadDoneLocked(ConnState& s) {
  if (--s.Running > 0) return;
  s.Fd.Reset();
  s.Wake.Reset();
}

// What an ERROR frame from the broker gives as the reason, in the handshake and after it.
std::string errorReason(const Frame& f) {
  const std::string* message = f.Get("message");
  return message ? *message : "ERROR frame, missing message header";
}

// Waits for bytes from the socket, at most until deadline and no longer than wakeFd (if >= 0)
// stays unreadable, and feeds them to the decoder. Done once some were fed; Failed when the
// broker closed the connection or the socket failed.
// Failed means the connection ended; *sysErr (when given) says how: 0 for the peer's close, else
// the errno of the failed recv.
IoResult receive(int fd, Clock::time_point deadline, int wakeFd, std::string& buf, Decoder& dec,
                 int* sysErr = nullptr) {
  for (;;) {
    IoResult w = waitReadable(fd, deadline, wakeFd);
    if (w != IoResult::Done) return w;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      dec.Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
      return IoResult::Done;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      if (sysErr) *sysErr = n == 0 ? 0 : errno;
      return IoResult::Failed;
    }
  }
}

// A frame the client builds, checked before it is sent: "invalid <COMMAND> frame: ..." when
// Encode could not carry it.
dyb::Result<> checkOutgoing(const Frame& f, Version v) {
  if (auto ok = CheckEncodable(f, v); !ok) {
    return dyb::Fail("invalid " + f.Command + " frame: " + ok.Error());
  }
  return {};
}

void diagnose(ConnState& s, Diagnostic::Kind kind, std::string text) {
  if (s.OnDiagnostic) s.OnDiagnostic(Diagnostic{kind, std::move(text)});
}

std::shared_ptr<SubscriptionQueue> route(ConnState& s, const Frame& f) {
  std::lock_guard lk(s.Mu);
  const std::string* id = f.Get("subscription");
  const std::string* dest = f.Get("destination");
  for (SubEntry& e : s.Subs) {
    if (id && e.Id == *id) return e.Queue;
  }
  // A 1.0 broker may leave out "subscription".
  if (!id) {
    for (SubEntry& e : s.Subs) {
      if (dest && e.Destination == *dest) return e.Queue;
    }
    if (s.Subs.size() == 1) return s.Subs.front().Queue;
  }
  return nullptr;
}

// Queues a MESSAGE, waiting while the queue is full: that wait is what stops the reader
// reading the socket, so TCP flow control holds the broker back and nothing is dropped.
void deliver(ConnState& s, Frame f, const Decoder* skipped) {
  std::shared_ptr<SubscriptionQueue> q = route(s, f);
  if (!q) {
    const std::string* sub = f.Get("subscription");
    const std::string* id = f.Get("message-id");
    diagnose(s, Diagnostic::Kind::UnknownSubscription,
             "MESSAGE for unknown subscription " + (sub ? "\"" + *sub + "\"" : "(none)") +
                 " dropped, message-id " + (id ? *id : "(none)"));
    return;
  }
  Item item;
  item.Message = std::move(f);
  if (skipped) {
    item.Skipped = skipped->SkippedLimit();
    item.SkippedSize = skipped->SkippedSize();
    item.BodyLength = skipped->SkippedLength();
    item.BodyDropped = item.BodyLength > 0;
  }
  PushMessage(*q, std::move(item), s.Stop);
}

// Acts on one frame from the broker (a MESSAGE past a limit when skipped, the decoder that
// read it past); false when it ended the connection.
bool dispatch(ConnState& s, Frame f, const Decoder* skipped) {
  if (s.Stop) return false;
  if (f.Command == "MESSAGE") {
    deliver(s, std::move(f), skipped);
  } else if (f.Command == "RECEIPT") {
    std::lock_guard lk(s.Mu);
    const std::string* id = f.Get("receipt-id");
    if (id && !s.AwaitedReceipt.empty() && *id == s.AwaitedReceipt) {
      s.ReceiptArrived = true;
      s.ReceiptCv.notify_all();
    }
  } else if (f.Command == "ERROR") {
    std::string reason = errorReason(f);
    finish(s, reason, std::move(f));
    return false;
  }
  // Anything else a broker might send is of no use to this client.
  return !s.Stop;
}

// Gives every subscription its one error item; after this nothing more is queued.
void endSubscriptions(ConnState& s) {
  std::vector<SubEntry> subs;
  std::string reason;
  Frame errorFrame;
  {
    std::lock_guard lk(s.Mu);
    subs = s.Subs;
    reason = s.Reason;
    errorFrame = s.ErrorFrame;
  }
  for (SubEntry& e : subs) {
    Item item;
    item.IsError = true;
    item.Error = reason;
    item.Message = errorFrame;
    PushEnd(*e.Queue, std::move(item));
  }
}

void readerLoop(ConnState& s) {
  std::string buf(kReadChunk, '\0');
  auto lastRead = Clock::now();
  for (;;) {
    Frame f;
    Decoder::Step r;
    bool stopped = false;
    while ((r = s.Dec.Next(&f)) == Decoder::Step::Frame || r == Decoder::Step::Skipped) {
      bool skipped = r == Decoder::Step::Skipped;
      if (!dispatch(s, std::move(f), skipped ? &s.Dec : nullptr)) {
        stopped = true;
        break;
      }
    }
    if (stopped) break;
    if (r == Decoder::Step::Error) {
      diagnose(s, Diagnostic::Kind::BrokenFrame, s.Dec.Error());
      finish(s, kConnectionClosed);
      break;
    }
    auto deadline = s.ReadTimeout.count() > 0 ? lastRead + s.ReadTimeout : Clock::time_point::max();
    IoResult got = receive(s.Fd.Get(), deadline, s.Wake.Get(), buf, s.Dec);
    if (got == IoResult::Stopped) break;
    if (got != IoResult::Done) {
      finish(s, got == IoResult::Timeout ? "read timeout" : kConnectionClosed);
      break;
    }
    lastRead = Clock::now();
  }
  endSubscriptions(s);
  std::lock_guard lk(s.Mu);
  threadDoneLocked(s);
}

void writerLoop(ConnState& s) {
  std::unique_lock lk(s.Mu);
  auto lastWrite = Clock::now();
  auto ready = [&] { return s.Ended || !s.Out.empty(); };
  // Swapped with Out, so both keep their room and a steady flow allocates no queue.
  std::vector<std::string> batch;
  while (!s.Ended) {
    if (!s.Out.empty()) {
      // Everything queued, in order, in one call: a burst of ACKs costs one send, not one each.
      batch.swap(s.Out);
      // Only a full queue can have callers waiting for room.
      if (batch.size() >= kWriteQueueCapacity) s.RoomCv.notify_all();
    } else if (s.HeartBeatInterval.count() > 0) {
      s.WriterWaiting = true;
      const bool woken = s.WriteCv.wait_until(lk, lastWrite + s.HeartBeatInterval, ready);
      s.WriterWaiting = false;
      if (woken) continue;
      batch.emplace_back("\n");
    } else {
      s.WriterWaiting = true;
      s.WriteCv.wait(lk, ready);
      s.WriterWaiting = false;
      continue;
    }
    lk.unlock();
    IoResult r = writeAllPieces(s.Fd.Get(), batch, Clock::time_point::max(), s.Wake.Get());
    batch.clear();
    lk.lock();
    if (r == IoResult::Stopped) break;
    if (r != IoResult::Done) {
      finishLocked(s, kConnectionClosed);
      break;
    }
    lastWrite = Clock::now();
    const milliseconds now = bootTime();
    if (beatsMissedLocked(s, now)) s.BeatsMissed = true;
    s.WrittenAt = now;
  }
  threadDoneLocked(s);
}

// Parses "sx,sy": two decimal numbers and a comma, nothing else.
bool parseHeartBeat(const std::string& text, long long* sx, long long* sy) {
  size_t comma = text.find(',');
  if (comma == std::string::npos) return false;
  std::string_view t = text;
  auto x = dyb::ParseDigits(t.substr(0, comma), kMaxHeartBeatMs);
  auto y = dyb::ParseDigits(t.substr(comma + 1), kMaxHeartBeatMs);
  if (!x || !y) return false;
  *sx = static_cast<long long>(*x);
  *sy = static_cast<long long>(*y);
  return true;
}

// What the broker's CONNECTED agreed to: the version and its "heart-beat:sx,sy" (0,0 if absent).
struct Agreed {
  Version Ver = Version::V10;
  long long Sx = 0, Sy = 0;
};

// Checks the broker's answer to CONNECT: a CONNECTED frame this client can use, or why not.
dyb::Result<Agreed> checkConnected(const Frame& f) {
  if (f.Command == "ERROR") return dyb::Fail(errorReason(f));
  if (f.Command != "CONNECTED") return dyb::Fail("Unexpected frame: " + f.Command);
  Agreed a;
  const std::string* version = f.Get("version");
  if (!version || version->empty() || *version == "1.0") {
    a.Ver = Version::V10;
  } else if (*version == "1.1") {
    a.Ver = Version::V11;
  } else if (*version == "1.2") {
    a.Ver = Version::V12;
  } else {
    return dyb::Fail("unsupported version");
  }
  const std::string* hb = f.Get("heart-beat");
  if (hb && !parseHeartBeat(*hb, &a.Sx, &a.Sy)) return dyb::Fail("invalid heart-beat");
  return a;
}

Frame connectFrame(const std::string& host, const ConnectOptions& opts) {
  Frame f;
  f.Command = "CONNECT";
  f.Headers.push_back({"host", host});
  f.Headers.push_back({"heart-beat", std::to_string(opts.HeartBeatSend.count()) + "," +
                                         std::to_string(opts.HeartBeatReceive.count())});
  if (!opts.Login.empty() || !opts.Passcode.empty()) {
    f.Headers.push_back({"login", opts.Login});
    f.Headers.push_back({"passcode", opts.Passcode});
  }
  f.Headers.push_back({"accept-version", "1.0,1.1,1.2"});
  for (const Header& h : opts.Extra) f.Headers.push_back(h);
  return f;
}

// Why a connection that ended before the broker's whole answer to CONNECT failed. A broker that
// refuses a login answers with an ERROR frame and closes, but ActiveMQ now and then closes before
// that frame is written, so the operator must learn that the reason was lost, not only that the
// socket went. The text starts "connection closed", as every lost connection's does.
std::string endedBeforeAnswer(const std::string& how) {
  return how +
         " before its answer to CONNECT, so the broker's reason was lost (a broker that refuses "
         "the login, such as for a wrong feed user name or password, may close the connection "
         "this way)";
}

// Sends CONNECT and reads the broker's answer, within the deadline.
dyb::Result<Frame> handshake(int fd, const std::string& connectBytes, Clock::time_point deadline,
                             Decoder& dec) {
  const char* const timeout = "timed out waiting for CONNECTED frame";
  IoResult w = writeAll(fd, connectBytes, deadline, -1);
  if (w == IoResult::Timeout) return dyb::Fail(timeout);
  if (w != IoResult::Done) {
    return dyb::Fail(endedBeforeAnswer("connection closed (write: " + dyb::ErrnoText(errno) + ")"));
  }
  std::string buf(kReadChunk, '\0');
  for (;;) {
    Frame reply;
    Decoder::Step r = dec.Next(&reply);
    if (r == Decoder::Step::Frame || r == Decoder::Step::Skipped) return reply;
    if (r == Decoder::Step::Error) return dyb::Fail(dec.Error());
    int sysErr = 0;
    IoResult got = receive(fd, deadline, -1, buf, dec, &sysErr);
    if (got == IoResult::Timeout) return dyb::Fail(timeout);
    if (got != IoResult::Done) {
      return dyb::Fail(endedBeforeAnswer(
          sysErr == 0 ? "connection closed by the broker"
                      : "connection closed (read: " + dyb::ErrnoText(sysErr) + ")"));
    }
  }
}

}  // namespace

Subscription::Subscription(std::string id, std::string destination,
                           std::shared_ptr<SubscriptionQueue> q)
    : id_(std::move(id)), destination_(std::move(destination)), q_(std::move(q)) {}

Subscription::~Subscription() { Abandon(*q_); }

std::optional<Item> Subscription::Next() {
  bool timedOut = false;
  std::optional<Item> item;
  do {
    item = NextFor(milliseconds(24 * 3600 * 1000), &timedOut);
  } while (timedOut);
  return item;
}

std::optional<Item> Subscription::NextFor(milliseconds timeout, bool* timedOut) {
  return PopFor(*q_, timeout, timedOut);
}

size_t Subscription::Queued() const { return stomp::Queued(*q_); }

size_t Subscription::HighWater() const { return stomp::HighWater(*q_); }

Conn::~Conn() {
  if (!s_) return;
  {
    std::lock_guard lk(s_->Mu);
    finishLocked(*s_, kForcedClose);
  }
  if (s_->Reader.joinable()) s_->Reader.join();
  if (s_->Writer.joinable()) s_->Writer.join();
}

dyb::Result<std::shared_ptr<Subscription>> Conn::Subscribe(const std::string& destination,
                                                           const std::string& ack,
                                                           const std::vector<Header>& extra) {
  std::lock_guard lk(s_->Mu);
  if (s_->Ended || s_->Closing) return dyb::Fail(kClosedUnexpectedly);
  std::string id = std::to_string(s_->Counter);
  Frame f;
  f.Command = "SUBSCRIBE";
  f.Headers = {{"destination", destination}, {"ack", ack}, {"id", id}};
  f.Headers.insert(f.Headers.end(), extra.begin(), extra.end());
  if (auto ok = checkOutgoing(f, s_->Ver); !ok) return dyb::Fail(ok.Error());
  ++s_->Counter;
  auto q = std::make_shared<SubscriptionQueue>();
  s_->Subs.push_back({id, destination, q});
  if (queueLocked(*s_, Encode(f, s_->Ver))) s_->WriteCv.notify_one();
  return std::make_shared<Subscription>(id, destination, q);
}

namespace {

// Queues a frame for the writer, waiting while its queue is full. The version is fixed before the
// threads start, so the frame is checked and encoded before taking the lock, which the handler
// then holds only to queue it.
dyb::Result<> enqueue(ConnState& s, const Frame& f) {
  if (auto ok = checkOutgoing(f, s.Ver); !ok) return ok;
  std::string bytes = Encode(f, s.Ver);
  std::unique_lock lk(s.Mu);
  s.RoomCv.wait(lk, [&] { return s.Ended || s.Closing || s.Out.size() < kWriteQueueCapacity; });
  if (s.Ended || s.Closing) return dyb::Fail(kClosedUnexpectedly);
  const bool wake = queueLocked(s, std::move(bytes));
  lk.unlock();
  // Outside the lock, so the woken writer does not block on it at once.
  if (wake) s.WriteCv.notify_one();
  return {};
}

}  // namespace

dyb::Result<> Conn::Send(const std::string& destination, std::string_view body,
                         const std::vector<Header>& extra) {
  Frame f;
  f.Command = "SEND";
  f.Headers = {{"destination", destination}, {"content-length", std::to_string(body.size())}};
  f.Headers.insert(f.Headers.end(), extra.begin(), extra.end());
  f.Body = body;
  return enqueue(*s_, f);
}

dyb::Result<> Conn::Ack(const Frame& message) {
  Frame f;
  f.Command = "ACK";
  // The MESSAGE's headers that name it in the ACK, and the names they take there.
  struct Copy {
    const char* From;
    const char* As;
  };
  static constexpr Copy kV12[] = {{"ack", "id"}};
  static constexpr Copy kV10[] = {{"message-id", "message-id"}, {"subscription", "subscription"}};
  std::span<const Copy> copies = kV10;
  if (s_->Ver == Version::V12) copies = kV12;
  for (const Copy& c : copies) {
    const std::string* v = message.Get(c.From);
    if (!v) return dyb::Fail(std::string("cannot acknowledge: MESSAGE has no \"") + c.From + "\"");
    f.Headers.push_back({c.As, *v});
  }
  return enqueue(*s_, f);
}

dyb::Result<> Conn::Unsubscribe(const std::string& id, const std::vector<Header>& extra) {
  std::unique_lock lk(s_->Mu);
  if (s_->Ended || s_->Closing) return dyb::Fail(kClosedUnexpectedly);
  if (!s_->AwaitedReceipt.empty()) return dyb::Fail("a RECEIPT is already awaited");
  std::string receipt = std::to_string(s_->Counter);
  Frame f;
  f.Command = "UNSUBSCRIBE";
  f.Headers = {{"id", id}};
  f.Headers.insert(f.Headers.end(), extra.begin(), extra.end());
  f.Headers.push_back({"receipt", receipt});
  if (auto ok = checkOutgoing(f, s_->Ver); !ok) return ok;
  ++s_->Counter;
  // A subscription with that id keeps its queue, so the end of the connection still gives it
  // its error item; the broker sends it nothing more.
  s_->AwaitedReceipt = receipt;
  s_->ReceiptArrived = false;
  if (queueLocked(*s_, Encode(f, s_->Ver))) s_->WriteCv.notify_one();
  s_->ReceiptCv.wait_for(lk, s_->ReceiptTimeout, [&] { return s_->ReceiptArrived || s_->Ended; });
  s_->AwaitedReceipt.clear();
  if (s_->ReceiptArrived) return {};
  if (s_->Ended) return dyb::Fail(s_->Reason);
  return dyb::Fail("timed out waiting for RECEIPT " + receipt);
}

dyb::Result<> Conn::Disconnect() {
  std::unique_lock lk(s_->Mu);
  if (s_->Ended) return {};
  if (s_->Closing) return dyb::Fail("disconnect already in progress");
  s_->Closing = true;
  std::string receipt = std::to_string(s_->Counter++);
  s_->AwaitedReceipt = receipt;
  s_->ReceiptArrived = false;
  Frame f;
  f.Command = "DISCONNECT";
  f.Headers = {{"receipt", receipt}};
  if (queueLocked(*s_, Encode(f, s_->Ver))) s_->WriteCv.notify_one();
  // Callers waiting for room fail now, as Closing says.
  s_->RoomCv.notify_all();
  s_->ReceiptCv.wait_for(lk, s_->ReceiptTimeout, [&] { return s_->ReceiptArrived || s_->Ended; });
  if (s_->ReceiptArrived) {
    finishLocked(*s_, kConnectionClosed);
    return {};
  }
  if (s_->Ended) return dyb::Fail("connection ended before the RECEIPT arrived: " + s_->Reason);
  return dyb::Fail("timed out waiting for RECEIPT " + receipt);
}

void Conn::MustDisconnect() {
  std::lock_guard lk(s_->Mu);
  finishLocked(*s_, kForcedClose);
}

Version Conn::NegotiatedVersion() const { return s_->Ver; }

bool Conn::Ended() const {
  std::lock_guard lk(s_->Mu);
  return s_->Ended;
}

bool Conn::MayBeDropped() const {
  std::lock_guard lk(s_->Mu);
  // The writer may not have run yet since the process woke: the gap until now counts as well.
  return s_->Ended || s_->BeatsMissed || beatsMissedLocked(*s_, bootTime());
}

std::string Conn::EndReason() const {
  std::lock_guard lk(s_->Mu);
  return s_->Reason;
}

dyb::Result<std::shared_ptr<Conn>> Dial(const std::string& host, uint16_t port,
                                        const ConnectOptions& opts) {
  auto tcp = dialTcp(host, port, opts.KeepAlive);
  if (!tcp) return dyb::Fail(tcp.Error());
  dyb::UniqueFd& fd = tcp->Fd;

  Frame connect = connectFrame(opts.Host.empty() ? tcp->Address : opts.Host, opts);
  if (auto ok = checkOutgoing(connect, Version::V12); !ok) return dyb::Fail(ok.Error());
  Decoder dec(opts.Limits);
  auto reply =
      handshake(fd.Get(), Encode(connect, Version::V12), Clock::now() + opts.ConnectedTimeout, dec);
  if (!reply) return dyb::Fail(reply.Error());
  auto agreed = checkConnected(*reply);
  if (!agreed) return dyb::Fail(agreed.Error());
  dyb::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return dyb::Fail("eventfd: " + std::system_category().message(errno));

  std::shared_ptr<Conn> conn(new Conn());
  const Version v = agreed->Ver;
  const long long sx = agreed->Sx, sy = agreed->Sy;
  conn->address_ = tcp->Address;
  conn->s_ = std::make_unique<ConnState>();
  ConnState& s = *conn->s_;
  s.Fd = std::move(fd);
  s.Wake = std::move(wake);
  s.Ver = v;
  s.ReceiptTimeout = opts.ReceiptTimeout;
  s.OnDiagnostic = opts.OnDiagnostic;
  // A broker may beat only when a whole interval has passed without its writing (ActiveMQ
  // checks once per interval), so a quiet connection can go twice sx between beats: ActiveMQ's
  // first comes 2 * sx after CONNECTED. A bound of sx alone would drop every idle connection.
  if (sx > 0) s.ReadTimeout = 2 * milliseconds(sx) + kHeartBeatGrace;
  if (sy > 0) {
    s.HeartBeatInterval =
        milliseconds(sy) > kHeartBeatGrace ? milliseconds(sy) - kHeartBeatGrace : milliseconds(sy);
    s.BeatAllowance = s.HeartBeatInterval + kHeartBeatGrace;
  }
  s.WrittenAt = bootTime();  // CONNECT was the last write
  s.Dec = std::move(dec);    // may already hold what the broker sent after CONNECTED
  s.Dec.SetVersion(v);
  s.Running = 2;
  // On a failure below, destroying conn ends the connection, joins what was started and
  // closes the descriptors.
  try {
    s.Reader = std::thread(readerLoop, std::ref(s));
  } catch (const std::system_error& e) {
    s.Running = 0;
    return dyb::Fail(std::string("cannot start the reader thread: ") + e.what());
  }
  try {
    s.Writer = std::thread(writerLoop, std::ref(s));
  } catch (const std::system_error& e) {
    {
      std::lock_guard lk(s.Mu);
      --s.Running;
      finishLocked(s, kConnectionClosed);
    }
    return dyb::Fail(std::string("cannot start the writer thread: ") + e.what());
  }
  return conn;
}

}  // namespace stomp
