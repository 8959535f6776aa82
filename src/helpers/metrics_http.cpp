#include "helpers/metrics_http.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// After its answer, a client has this long to close; what it still sends is read and dropped
// meanwhile, since closing with unread bytes would reset the connection and could lose the
// answer on the way.
constexpr std::chrono::milliseconds kLinger{1000};

bool isTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '+' || c == '\'' ||
         c == '#' || c == '$' || c == '%' || c == '&' || c == '^' || c == '`' || c == '|';
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// A request target in origin form: "/" then printable ASCII without spaces.
bool isTarget(std::string_view s) {
  return !s.empty() && s[0] == '/' &&
         std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::string_view withoutCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

struct Client {
  dyb::UniqueFd Fd;
  Clock::time_point Deadline;
  std::string In, Out;
  size_t Sent = 0;
  bool Answered = false;   // Out is the whole answer
  bool Lingering = false;  // answer sent and write side shut: reading until the client closes
};

void sendSome(Client& c) {
  while (c.Sent < c.Out.size()) {
    ssize_t n = ::send(c.Fd.Get(), c.Out.data() + c.Sent, c.Out.size() - c.Sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      c.Fd.Reset();  // the client went away
      return;
    }
    c.Sent += static_cast<size_t>(n);
  }
  ::shutdown(c.Fd.Get(), SHUT_WR);
  c.Lingering = true;
  c.Deadline = std::min(c.Deadline, Clock::now() + kLinger);
}

// Reads what has arrived; false when the client has closed or failed.
bool receiveSome(Client& c) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(c.Fd.Get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    // Past the cap the request is refused anyway; lingering, the bytes are dropped.
    if (!c.Lingering && c.In.size() <= kMaxMetricsRequest) c.In.append(buf, static_cast<size_t>(n));
  }
}

void serve(dyb::UniqueFd listener, const std::function<std::string()>& render,
           std::chrono::milliseconds clientTimeout) {
  std::list<Client> clients;  // oldest first
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({listener.Get(), POLLIN, 0});
    auto wake = Clock::time_point::max();
    for (Client& c : clients) {
      const bool writing = c.Answered && !c.Lingering;
      fds.push_back({c.Fd.Get(), static_cast<short>(writing ? POLLOUT : POLLIN), 0});
      wake = std::min(wake, c.Deadline);
    }
    int timeout = -1;
    if (wake != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
      timeout = static_cast<int>(std::max<long long>(0, left.count()));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;

    size_t i = 1;
    for (Client& c : clients) {
      const short got = fds[i++].revents;
      if (got == 0) continue;
      if (c.Answered && !c.Lingering) {
        sendSome(c);
        continue;
      }
      if (!receiveSome(c)) {
        c.Fd.Reset();
        continue;
      }
      if (c.Lingering) continue;
      MetricsRequest r = ReadMetricsRequest(c.In);
      if (r == MetricsRequest::Pending) continue;
      c.Out = MetricsAnswer(r, render);
      c.Answered = true;
      sendSome(c);
    }
    const auto now = Clock::now();
    clients.remove_if([&](const Client& c) { return !c.Fd.Valid() || c.Deadline <= now; });

    if (fds[0].revents != 0) {
      for (;;) {
        int fd = ::accept4(listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // Out of descriptors, the waiting connection would wake poll at once, for ever: the
        // oldest client makes room for it.
        if (fd < 0 && (errno == EMFILE || errno == ENFILE) && !clients.empty()) {
          clients.pop_front();
          continue;
        }
        if (fd < 0) break;  // none left, or a failure of that one connection
        if (clients.size() >= kMaxMetricsConnections) clients.pop_front();
        clients.push_back(Client{dyb::UniqueFd(fd), Clock::now() + clientTimeout, {}, {}});
      }
    }
  }
}

}  // namespace

MetricsRequest ReadMetricsRequest(std::string_view received) {
  const size_t lineEnd = received.find('\n');
  if (lineEnd == std::string_view::npos) {
    return received.size() > kMaxMetricsRequest ? MetricsRequest::Bad : MetricsRequest::Pending;
  }
  // "METHOD SP target SP HTTP/1.x"; the bare HTTP/0.9 form has no version and is refused.
  const std::string_view line = withoutCr(received.substr(0, lineEnd));
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return MetricsRequest::Bad;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method) || !isTarget(target) || (version != "HTTP/1.0" && version != "HTTP/1.1")) {
    return MetricsRequest::Bad;
  }

  // Then header lines, each "name: value", up to an empty line.
  size_t at = lineEnd + 1;
  for (;;) {
    const size_t end = received.find('\n', at);
    if (end == std::string_view::npos) {
      return received.size() > kMaxMetricsRequest ? MetricsRequest::Bad : MetricsRequest::Pending;
    }
    const std::string_view header = withoutCr(received.substr(at, end - at));
    if (header.empty()) break;
    const size_t colon = header.find(':');
    if (colon == std::string_view::npos || !isToken(header.substr(0, colon))) {
      return MetricsRequest::Bad;
    }
    at = end + 1;
  }
  if (received.size() > kMaxMetricsRequest) return MetricsRequest::Bad;
  if (method != "GET") return MetricsRequest::NotAllowed;
  const std::string_view path = target.substr(0, target.find('?'));
  return path == "/metrics" ? MetricsRequest::Metrics : MetricsRequest::NotFound;
}

std::string MetricsAnswer(MetricsRequest request, const std::function<std::string()>& body) {
  std::string status, type = "text/plain; charset=utf-8", extra, content;
  switch (request) {
    case MetricsRequest::Metrics:
      status = "200 OK";
      type = "text/plain; version=0.0.4; charset=utf-8";
      content = body();
      break;
    case MetricsRequest::NotFound:
      status = "404 Not Found";
      content = "Not Found\n";
      break;
    case MetricsRequest::NotAllowed:
      status = "405 Method Not Allowed";
      extra = "Allow: GET\r\n";
      content = "Method Not Allowed\n";
      break;
    case MetricsRequest::Pending:
    case MetricsRequest::Bad:
      status = "400 Bad Request";
      content = "Bad Request\n";
      break;
  }
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(content.size()) + "\r\n" + extra +
         "Connection: close\r\n\r\n" + content;
}

dyb::Result<> ServeMetrics(dyb::UniqueFd listener, std::function<std::string()> render,
                           std::chrono::milliseconds clientTimeout) {
  try {
    // Detached: it serves until the process exits, as the counters it reads live that long.
    std::thread(serve, std::move(listener), std::move(render), clientTimeout).detach();
  } catch (const std::system_error& e) {
    return dyb::Fail(std::string("cannot start the metrics thread: ") + e.what());
  }
  return {};
}
