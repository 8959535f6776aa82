/*
 * Plays a STOMP broker on loopback whose behaviour a test can steer. The acceptor thread of
 * StompPeer wraps each accepted socket in a StompPeerConn, whose own reader thread stores the raw
 * bytes and decoded frames and answers handshakes and receipts. Tests wait for that shared state
 * on cv_ under mu_, while writeMu_ keeps writes from mixing; where both are needed, writeMu_ is
 * taken first. An eventfd gets each thread out of poll, so it can be stopped and joined before its
 * descriptors are closed.
 */
#include "support/stomp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// The eventfd keeps its count until it is read, so a wake sent just before the thread enters poll
// is not lost.
void wakeUp(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// One read resets the count to zero, so several wakes collapse into one. Without it poll would
// return at once forever.
void drain(int fd) {
  uint64_t value;
  [[maybe_unused]] ssize_t n = ::read(fd, &value, sizeof value);
}

// A missing version header means STOMP 1.0, which had none.
stomp::Version versionOf(const stomp::Frame& connected) {
  const std::string* v = connected.Get("version");
  if (v && *v == "1.1") return stomp::Version::V11;
  if (v && *v == "1.2") return stomp::Version::V12;
  return stomp::Version::V10;
}

}  // namespace

stomp::Frame StompConnectedFrame(const std::string& version, const std::string& heartBeat) {
  stomp::Frame f;
  f.Command = "CONNECTED";
  f.Headers.push_back({"server", "StompPeer/1.0"});
  if (!heartBeat.empty()) f.Headers.push_back({"heart-beat", heartBeat});
  f.Headers.push_back({"session", "ID:stomp-peer-1"});
  if (!version.empty()) f.Headers.push_back({"version", version});
  return f;
}

StompPeerConn::StompPeerConn(int fd, const StompPeerOptions& opts)
    : fd_(fd),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      opts_(opts),
      answerReceipts_(opts.AnswerReceipts) {
  if (wake_ < 0) throw std::runtime_error("eventfd failed");
  // Started in the body, once all members are initialised, because readLoop uses them at once.
  reader_ = std::thread([this] { readLoop(); });
}

StompPeerConn::~StompPeerConn() {
  // The shutdown also frees a thread blocked in send. The descriptors are closed only after the
  // join, so the reader never polls a number the system has given to something else.
  Close();
  stopReader();
  if (fd_ >= 0) ::close(fd_);
  ::close(wake_);
}

void StompPeerConn::stopReader() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // A paused reader waits on cv_ and a reading one in poll, so stopping needs both this and the
    // wake below.
    cv_.notify_all();
  }
  wakeUp(wake_);
  // A thread cannot join itself, hence the check on the id.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

void StompPeerConn::readLoop() {
  std::string buf(64 * 1024, '\0');
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !paused_ || stopping_; });
      if (stopping_) return;
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the socket, so a pause or stop takes effect before more data is read.
    if (p[1].revents) {
      drain(wake_);
      continue;
    }
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is an orderly close and a negative value an error such as a reset; both end the loop as
    // a closed client.
    if (n <= 0) break;
    std::vector<stomp::Frame> got;
    {
      // Bytes and frames are added under one lock, so a waiting test never sees a frame whose
      // bytes are not yet in received_.
      std::lock_guard lk(mu_);
      received_.append(buf.data(), static_cast<size_t>(n));
      decoder_.Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
      stomp::Frame f;
      while (decoder_.Next(&f) == stomp::Decoder::Step::Frame) {
        frames_.push_back(f);
        got.push_back(std::move(f));
        // The frames after CONNECTED are escaped by the agreed version.
        if (stomp::IsHandshakeCommand(got.back().Command) && opts_.AnswerConnect) {
          // Switched inside the loop because one recv can bring CONNECT and SUBSCRIBE together,
          // and the second must already be decoded by the new version.
          version_ = versionOf(opts_.Connected);
          decoder_.SetVersion(version_);
        }
      }
      cv_.notify_all();
    }
    // Done after mu_ is released, since onFrame and the send methods take it themselves. A test
    // can therefore see a frame before its answer has gone out.
    for (const stomp::Frame& f : got) onFrame(f);
  }
  std::lock_guard lk(mu_);
  // The return on stopping_ skips this; Reset sets the flag itself.
  clientClosed_ = true;
  cv_.notify_all();
}

void StompPeerConn::onFrame(const stomp::Frame& f) {
  if (f.Command == "CONNECT" || f.Command == "STOMP") {
    if (opts_.AnswerConnect) SendFrame(opts_.Connected);
    return;
  }
  bool answer;
  {
    std::lock_guard lk(mu_);
    answer = answerReceipts_;
  }
  const std::string* receipt = f.Get("receipt");
  if (!receipt || !answer) return;
  SendReceipt(*receipt);
  // The receipt is sent first, so the client reads it and then the end of the stream. A DISCONNECT
  // without a receipt header has returned above and closes nothing.
  if (f.Command == "DISCONNECT" && opts_.CloseAfterDisconnect) CloseWrite();
}

std::optional<stomp::Frame> StompPeerConn::NextFrame(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return !frames_.empty() || clientClosed_; });
  // Frames queued before the client closed are still handed out; nullopt comes only once the queue
  // is empty.
  if (frames_.empty()) return std::nullopt;
  stomp::Frame f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

std::string StompPeerConn::Received() const {
  std::lock_guard lk(mu_);
  return received_;
}

bool StompPeerConn::WaitReceived(const std::function<bool(const std::string&)>& pred,
                                 std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // pred runs with mu_ held, so it must not call this connection's methods. It sees the whole
  // stream so far, including frames NextFrame has taken.
  return cv_.wait_for(lk, timeout, [&] { return pred(received_); });
}

bool StompPeerConn::WaitClientClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return clientClosed_; });
}

bool StompPeerConn::ClientClosed() const {
  std::lock_guard lk(mu_);
  return clientClosed_;
}

std::string StompPeerConn::DecodeError() const {
  std::lock_guard lk(mu_);
  return decoder_.Error();
}

bool StompPeerConn::SendRaw(std::string_view bytes) {
  // Held until all bytes are out, so a receipt from the reader cannot land inside a test's
  // message. mu_ is taken only briefly, which leaves the state readable while send blocks.
  std::lock_guard wlk(writeMu_);
  int fd;
  {
    std::lock_guard lk(mu_);
    fd = fd_;
  }
  if (fd < 0) return false;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. If 60 of 100 bytes are taken, the loop goes on with the other
    // 40.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
    // Counted per piece, so BytesSent moves even while a large message is stuck on a slow client.
    std::lock_guard lk(mu_);
    bytesSent_ += static_cast<uint64_t>(n);
  }
  return true;
}

bool StompPeerConn::SendFrame(const stomp::Frame& f) {
  stomp::Version v;
  {
    std::lock_guard lk(mu_);
    v = version_;
  }
  std::string bytes = stomp::Encode(f, v);
  if (opts_.NewlineAfterFrame) bytes += '\n';
  return SendRaw(bytes);
}

bool StompPeerConn::SendMessage(const std::string& subscription, const std::string& destination,
                                std::string_view body, const std::vector<stomp::Header>& extra) {
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = ++messageIds_;
  }
  stomp::Frame f;
  f.Command = "MESSAGE";
  f.Headers = {{"subscription", subscription},
               {"message-id", "ID:stomp-peer-1:" + std::to_string(id)},
               {"destination", destination},
               {"content-length", std::to_string(body.size())}};
  // Extra headers follow the fixed ones, so a repeated name appears second, and STOMP gives the
  // first one precedence.
  f.Headers.insert(f.Headers.end(), extra.begin(), extra.end());
  f.Body = body;
  return SendFrame(f);
}

bool StompPeerConn::SendError(const std::optional<std::string>& message, std::string_view body) {
  stomp::Frame f;
  f.Command = "ERROR";
  // nullopt leaves the header out, while an empty string sends it with no value.
  if (message) f.Headers.push_back({"message", *message});
  f.Headers.push_back({"content-length", std::to_string(body.size())});
  f.Body = body;
  return SendFrame(f);
}

bool StompPeerConn::SendReceipt(const std::string& receiptId) {
  stomp::Frame f;
  f.Command = "RECEIPT";
  f.Headers = {{"receipt-id", receiptId}};
  return SendFrame(f);
}

uint64_t StompPeerConn::BytesSent() const {
  std::lock_guard lk(mu_);
  return bytesSent_;
}

void StompPeerConn::SetAnswerReceipts(bool on) {
  std::lock_guard lk(mu_);
  answerReceipts_ = on;
}

void StompPeerConn::SetVersion(stomp::Version v) {
  std::lock_guard lk(mu_);
  // Changes both directions together: version_ for encoding, the decoder for what arrives.
  version_ = v;
  decoder_.SetVersion(v);
}

void StompPeerConn::StopReading() {
  {
    std::lock_guard lk(mu_);
    paused_ = true;
  }
  // The reader may be in poll and would otherwise take one more chunk first. Once paused, unread
  // data fills the socket buffers until the client's own sends stall.
  wakeUp(wake_);
}

void StompPeerConn::ResumeReading() {
  std::lock_guard lk(mu_);
  paused_ = false;
  cv_.notify_all();
}

void StompPeerConn::CloseWrite() {
  std::lock_guard lk(mu_);
  // Closes one direction only: the client sees the end of the stream, while the reader still takes
  // what it sends.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void StompPeerConn::Close() {
  std::lock_guard lk(mu_);
  // Only shuts down, so the descriptor stays valid for the reader, which then sees the end of the
  // stream.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void StompPeerConn::Reset() {
  stopReader();
  std::lock_guard lk(mu_);
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close drop unsent data and send a reset instead of an orderly
  // end.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
  clientClosed_ = true;
  cv_.notify_all();
}

StompPeer::StompPeer(StompPeerOptions opts) : opts_(std::move(opts)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listenFd_ < 0 || wake_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname then reads back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(listenFd_, 16) < 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    throw std::runtime_error(std::string("listen failed: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

StompPeer::~StompPeer() {
  // Joins the acceptor first, so no connection can be added after the list is swapped out.
  // Connections a test still holds stay alive as objects but are shut down.
  StopListening();
  std::vector<std::shared_ptr<StompPeerConn>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(all_);
    pending_.clear();
  }
  for (auto& c : all) c->Close();
  ::close(wake_);
}

void StompPeer::StopListening() {
  {
    std::lock_guard lk(mu_);
    // Makes a second call harmless, as when the destructor follows an explicit stop.
    if (stopped_) return;
    stopped_ = true;
  }
  wakeUp(wake_);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listenFd_);
  listenFd_ = -1;
}

void StompPeer::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake has one meaning here, to stop, so it is not drained.
    if (p[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto conn = std::make_shared<StompPeerConn>(fd, opts_);
    std::lock_guard lk(mu_);
    // pending_ is emptied by Accept, while all_ keeps each connection so the destructor can shut
    // down even those no test took.
    pending_.push_back(conn);
    all_.push_back(conn);
    cv_.notify_all();
  }
}

std::shared_ptr<StompPeerConn> StompPeer::Accept(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return !pending_.empty(); })) return nullptr;
  auto conn = pending_.front();
  pending_.pop_front();
  return conn;
}
