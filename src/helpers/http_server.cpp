#include "helpers/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/errno_text.h"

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

HttpRequest withState(HttpRead state) {
  HttpRequest r;
  r.State = state;
  return r;
}

struct Client {
  uint64_t Id = 0;
  dyb::UniqueFd Fd;
  Clock::time_point Deadline;
  std::string In, Out;
  size_t Sent = 0;
  bool Working = false;    // its answer is being made on a worker; its time does not run
  Clock::duration Left{};  // while Working: what was left of its time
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
bool receiveSome(Client& c, size_t maxRequest) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(c.Fd.Get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    // Past the cap the request is refused anyway; lingering or answering, the bytes are dropped.
    if (!c.Lingering && !c.Working && c.In.size() <= maxRequest) {
      c.In.append(buf, static_cast<size_t>(n));
    }
  }
}

// The requests waiting for a worker and the answers made, shared by the polling thread and the
// workers for the life of the process.
struct WorkQueue {
  std::mutex Mu;
  std::condition_variable Ready;
  struct Job {
    uint64_t Id;
    std::string Request;  // the bytes received: the request's views point into them
  };
  std::deque<Job> Jobs;
  std::vector<std::pair<uint64_t, std::string>> Done;
  dyb::UniqueFd Wake;  // an eventfd the workers write when an answer is done
};

void work(const std::shared_ptr<WorkQueue>& q, const HttpHandler& handler, size_t maxRequest) {
  for (;;) {
    WorkQueue::Job job;
    {
      std::unique_lock lk(q->Mu);
      q->Ready.wait(lk, [&] { return !q->Jobs.empty(); });
      job = std::move(q->Jobs.front());
      q->Jobs.pop_front();
    }
    std::string out = handler(ReadHttpRequest(job.Request, maxRequest));
    {
      const std::lock_guard lk(q->Mu);
      q->Done.emplace_back(job.Id, std::move(out));
    }
    const uint64_t one = 1;
    while (::write(q->Wake.Get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

class Server {
 public:
  Server(dyb::UniqueFd listener, HttpHandler handler, HttpServerOptions options,
         std::shared_ptr<WorkQueue> queue)
      : listener_(std::move(listener)),
        handler_(std::move(handler)),
        options_(std::move(options)),
        queue_(std::move(queue)) {}

  void Run() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({listener_.Get(), POLLIN, 0});
      fds.push_back({queue_ ? queue_->Wake.Get() : -1, POLLIN, 0});
      auto wake = Clock::time_point::max();
      for (Client& c : clients_) {
        const bool writing = c.Answered && !c.Lingering;
        fds.push_back({c.Fd.Get(), static_cast<short>(writing ? POLLOUT : POLLIN), 0});
        if (!c.Working) wake = std::min(wake, c.Deadline);
      }
      int timeout = -1;
      if (wake != Clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
        timeout = static_cast<int>(std::max<long long>(0, left.count()));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;

      size_t i = 2;
      for (Client& c : clients_) serveClient(c, fds[i++].revents);
      if (fds[1].revents != 0) takeAnswers();
      const auto now = Clock::now();
      clients_.remove_if([&](const Client& c) {
        const bool gone = !c.Fd.Valid() || (!c.Working && c.Deadline <= now);
        if (gone && c.Working) forget(c.Id);
        return gone;
      });
      if (fds[0].revents != 0) acceptAll();
    }
  }

 private:
  void serveClient(Client& c, short got) {
    if (got == 0) return;
    if (c.Answered && !c.Lingering) {
      sendSome(c);
      return;
    }
    if (!receiveSome(c, options_.MaxRequest)) {
      c.Fd.Reset();
      return;
    }
    if (c.Lingering || c.Working) return;
    const HttpRequest r = ReadHttpRequest(c.In, options_.MaxRequest);
    if (r.State == HttpRead::Pending) return;
    if (!queue_ || (options_.NeedsWorker && !options_.NeedsWorker(r))) {
      answer(c, handler_(r));
      return;
    }
    c.Working = true;
    c.Left = c.Deadline - Clock::now();
    {
      const std::lock_guard lk(queue_->Mu);
      queue_->Jobs.push_back({c.Id, c.In});
    }
    queue_->Ready.notify_one();
  }

  void answer(Client& c, std::string out) {
    c.Out = std::move(out);
    c.Answered = true;
    sendSome(c);
  }

  void takeAnswers() {
    uint64_t count = 0;
    while (::read(queue_->Wake.Get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::vector<std::pair<uint64_t, std::string>> done;
    {
      const std::lock_guard lk(queue_->Mu);
      done.swap(queue_->Done);
    }
    for (auto& [id, out] : done) {
      auto it = std::find_if(clients_.begin(), clients_.end(),
                             [id = id](const Client& c) { return c.Id == id; });
      if (it == clients_.end() || !it->Working) continue;  // dropped meanwhile
      it->Working = false;
      it->Deadline = Clock::now() + it->Left;
      answer(*it, std::move(out));
    }
  }

  // A dropped client's request, unless a worker has taken it already.
  void forget(uint64_t id) {
    const std::lock_guard lk(queue_->Mu);
    auto& jobs = queue_->Jobs;
    jobs.erase(std::remove_if(jobs.begin(), jobs.end(),
                              [id](const WorkQueue::Job& j) { return j.Id == id; }),
               jobs.end());
  }

  void dropOldest() {
    if (clients_.front().Working) forget(clients_.front().Id);
    clients_.pop_front();
  }

  void acceptAll() {
    for (;;) {
      int fd = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      // Out of descriptors, the waiting connection would wake poll at once, for ever: the
      // oldest client makes room for it.
      if (fd < 0 && (errno == EMFILE || errno == ENFILE) && !clients_.empty()) {
        dropOldest();
        continue;
      }
      if (fd < 0) break;  // none left, or a failure of that one connection
      if (clients_.size() >= options_.MaxConnections) dropOldest();
      Client c;
      c.Id = ++lastId_;
      c.Fd = dyb::UniqueFd(fd);
      c.Deadline = Clock::now() + options_.ClientTimeout;
      clients_.push_back(std::move(c));
    }
  }

  dyb::UniqueFd listener_;
  HttpHandler handler_;
  HttpServerOptions options_;
  std::shared_ptr<WorkQueue> queue_;  // none without workers
  std::list<Client> clients_;         // oldest first
  uint64_t lastId_ = 0;
};

}  // namespace

HttpRequest ReadHttpRequest(std::string_view received, size_t maxSize) {
  const size_t lineEnd = received.find('\n');
  if (lineEnd == std::string_view::npos) {
    return withState(received.size() > maxSize ? HttpRead::Bad : HttpRead::Pending);
  }
  // "METHOD SP target SP HTTP/1.x"; the bare HTTP/0.9 form has no version and is refused.
  const std::string_view line = withoutCr(received.substr(0, lineEnd));
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return withState(HttpRead::Bad);
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method) || !isTarget(target) || (version != "HTTP/1.0" && version != "HTTP/1.1")) {
    return withState(HttpRead::Bad);
  }

  // Then header lines, each "name: value", up to an empty line.
  size_t at = lineEnd + 1;
  for (;;) {
    const size_t end = received.find('\n', at);
    if (end == std::string_view::npos) {
      return withState(received.size() > maxSize ? HttpRead::Bad : HttpRead::Pending);
    }
    const std::string_view header = withoutCr(received.substr(at, end - at));
    if (header.empty()) break;
    const size_t colon = header.find(':');
    if (colon == std::string_view::npos || !isToken(header.substr(0, colon))) {
      return withState(HttpRead::Bad);
    }
    at = end + 1;
  }
  if (received.size() > maxSize) return withState(HttpRead::Bad);
  return {HttpRead::Complete, method, target};
}

std::string_view HttpReason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

std::string HttpAnswerBytes(const HttpAnswer& answer, HttpBody body) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.Status) + " ";
  out += HttpReason(answer.Status);
  out += "\r\nContent-Type: " + answer.Type +
         "\r\nContent-Length: " + std::to_string(answer.Body.size()) + "\r\n" + answer.Headers +
         "Connection: close\r\n\r\n";
  if (body == HttpBody::Send) out += answer.Body;
  return out;
}

dyb::Result<> ServeHttp(dyb::UniqueFd listener, HttpHandler handler, HttpServerOptions options) {
  std::shared_ptr<WorkQueue> queue;
  if (options.Workers > 0) {
    queue = std::make_shared<WorkQueue>();
    queue->Wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!queue->Wake.Valid()) return dyb::Fail("eventfd: " + dyb::ErrnoText(errno));
  }
  try {
    // Detached: they serve until the process exits, as what the answers read lives that long.
    for (int i = 0; i < options.Workers; ++i) {
      std::thread(work, queue, handler, options.MaxRequest).detach();
    }
    auto server = std::make_unique<Server>(std::move(listener), std::move(handler), options, queue);
    std::thread([s = std::move(server)] { s->Run(); }).detach();
  } catch (const std::system_error& e) {
    return dyb::Fail(std::string("cannot start the server's threads: ") + e.what());
  }
  return {};
}

dyb::Result<dyb::UniqueFd> BindListener(const ListenAddress& address) {
  const int family = address.V6 ? AF_INET6 : AF_INET;
  dyb::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return dyb::Fail("socket: " + dyb::ErrnoText(errno));
  int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage sa{};
  socklen_t len = 0;
  if (address.V6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.Port);
    ::inet_pton(AF_INET6, address.Host.c_str(), &in6->sin6_addr);
    ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    len = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&sa);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(address.Port);
    ::inet_pton(AF_INET, address.Host.c_str(), &in4->sin_addr);
    len = sizeof *in4;
  }
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
      ::listen(fd.Get(), SOMAXCONN) != 0) {
    return dyb::Fail("bind: " + dyb::ErrnoText(errno));
  }
  return fd;
}

uint16_t BoundPort(const dyb::UniqueFd& listener) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
}
