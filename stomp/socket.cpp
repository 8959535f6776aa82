#include "stomp/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include "base/errno_text.h"

namespace stomp {

namespace {

std::string numericAddress(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

std::string hostPort(const std::string& address, bool v6, uint16_t port) {
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

IoResult waitFor(int fd, short events, Clock::time_point deadline, int wakeFd) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int timeout = deadline == Clock::time_point::max() ? -1 : pollTimeout(deadline);
    int n = ::poll(p, wakeFd >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoResult::Failed;
    }
    if (wakeFd >= 0 && p[1].revents) return IoResult::Stopped;
    if (p[0].revents) return IoResult::Done;
    if (Clock::now() >= deadline) return IoResult::Timeout;
  }
}

// A blocking connect; 0 or the errno. A connect interrupted by a signal goes on in the
// background, so wait for it to finish rather than start it again.
int connectFd(int fd, const sockaddr* sa, socklen_t len) {
  if (::connect(fd, sa, len) == 0) return 0;
  if (errno != EINTR) return errno;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    int e = 0;
    socklen_t elen = sizeof e;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &elen) < 0) return errno;
    return e;
  }
}

// A failed system call as one failure: its name and what went wrong,
// "setsockopt TCP_NODELAY: bad file descriptor".
dyb::Failure callFailed(const char* call) {
  int e = errno;  // before anything else can change it
  return dyb::Fail(std::string(call) + ": " + dyb::ErrnoText(e));
}

struct SocketOption {
  int Level, Name, Value;
  const char* Call;
};

// Frames are written whole; waiting to coalesce them only delays receipts and heart-beats.
constexpr SocketOption kNoDelay{IPPROTO_TCP, TCP_NODELAY, 1, "setsockopt TCP_NODELAY"};

// Without heart-beats (a caller may ask for none, and a broker may grant none) a broker that
// vanished without a FIN or RST (host lost, NAT entry dropped, cable pulled) would leave the
// reader waiting for ever, and the caller would never learn that the connection is gone.
// Probing after 60 s of silence, every 10 s, 6 times, ends such a connection ("connection
// closed") after about two minutes. TCP_USER_TIMEOUT bounds the same for data sent but never
// acknowledged.
constexpr SocketOption kKeepAlive[] = {
    {SOL_SOCKET, SO_KEEPALIVE, 1, "setsockopt SO_KEEPALIVE"},
    {IPPROTO_TCP, TCP_KEEPIDLE, 60, "setsockopt TCP_KEEPIDLE"},
    {IPPROTO_TCP, TCP_KEEPINTVL, 10, "setsockopt TCP_KEEPINTVL"},
    {IPPROTO_TCP, TCP_KEEPCNT, 6, "setsockopt TCP_KEEPCNT"},
    {IPPROTO_TCP, TCP_USER_TIMEOUT, 120000, "setsockopt TCP_USER_TIMEOUT"},
};

bool setOption(int fd, const SocketOption& o) {
  return ::setsockopt(fd, o.Level, o.Name, &o.Value, sizeof o.Value) == 0;
}

}  // namespace

dyb::Result<TcpSocket> dialTcp(const std::string& host, uint16_t port, bool keepAlive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return dyb::Fail("dial tcp: lookup " + host + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  std::string firstError;
  for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    std::string addr = numericAddress(ai->ai_addr);
    dyb::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    int e = fd.Valid() ? connectFd(fd.Get(), ai->ai_addr, ai->ai_addrlen) : errno;
    if (e == 0) {
      if (auto set = setSocketOptions(fd.Get(), keepAlive); !set) return dyb::Fail(set.Error());
      return TcpSocket{std::move(fd), std::move(addr)};
    }
    // The first failure is usually the telling one (later addresses are fallbacks).
    if (firstError.empty()) {
      firstError =
          "dial tcp " + hostPort(addr, ai->ai_family == AF_INET6, port) + ": " + dyb::ErrnoText(e);
    }
  }
  return dyb::Fail(firstError.empty() ? "dial tcp: no address for " + host : firstError);
}

dyb::Result<> setSocketOptions(int fd, bool keepAlive) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return callFailed("fcntl F_GETFL");
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return callFailed("fcntl F_SETFL");
  if (!setOption(fd, kNoDelay)) return callFailed(kNoDelay.Call);
  if (!keepAlive) return {};
  for (const SocketOption& o : kKeepAlive) {
    if (!setOption(fd, o)) return callFailed(o.Call);
  }
  return {};
}

int pollTimeout(Clock::time_point deadline) {
  auto now = Clock::now();
  if (deadline <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

IoResult writeAll(int fd, std::string_view data, Clock::time_point deadline, int wakeFd) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      IoResult r = waitFor(fd, POLLOUT, deadline, wakeFd);
      if (r != IoResult::Done) return r;
      continue;
    }
    return IoResult::Failed;
  }
  return IoResult::Done;
}

IoResult writeAllPieces(int fd, std::span<const std::string> pieces, Clock::time_point deadline,
                        int wakeFd) {
  // Well under IOV_MAX; a queue rarely holds more.
  constexpr size_t kMaxPieces = 64;
  size_t first = 0;  // the first piece not wholly sent
  size_t done = 0;   // bytes of it already sent
  auto skipSent = [&] {
    while (first < pieces.size() && done == pieces[first].size()) {
      ++first;
      done = 0;
    }
  };
  skipSent();
  while (first < pieces.size()) {
    iovec iov[kMaxPieces];
    size_t count = 0;
    for (size_t i = first; i < pieces.size() && count < kMaxPieces; ++i) {
      const size_t skip = i == first ? done : 0;
      iov[count++] = {const_cast<char*>(pieces[i].data() + skip), pieces[i].size() - skip};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      for (auto left = static_cast<size_t>(n); left > 0;) {
        const size_t take = std::min(left, pieces[first].size() - done);
        done += take;
        left -= take;
        skipSent();
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      IoResult r = waitFor(fd, POLLOUT, deadline, wakeFd);
      if (r != IoResult::Done) return r;
      continue;
    }
    return IoResult::Failed;
  }
  return IoResult::Done;
}

IoResult waitReadable(int fd, Clock::time_point deadline, int wakeFd) {
  return waitFor(fd, POLLIN, deadline, wakeFd);
}

}  // namespace stomp
