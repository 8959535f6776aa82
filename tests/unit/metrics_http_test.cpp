// The metrics listener's HTTP: what each request gets, and that no client holds another off.
#include "helpers/metrics_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/http_client.h"

using namespace std::chrono_literals;

namespace {

// Each row is the whole of what one client has sent so far, not a single read. Pending is the one
// result that asks for more bytes; the others settle the answer even if the client goes on
// sending.
TEST(MetricsRequestTest, EachRequestGetsItsAnswer) {
  struct Case {
    const char* Name;
    std::string Received;
    MetricsRequest Want;
  };
  // Exactly as long as the limit, so the row that adds one more "a" is a single byte over it. That
  // row has no newline at all and must still be refused, or a client could make the buffer grow
  // for ever.
  const std::string big(kMaxMetricsRequest, 'a');
  // A complete first line can settle the matter before the headers end: "GET /metrics" with a line
  // end is Bad at once, while the same line with a version waits for the blank line. The TLS row
  // passes its length, 12, because a plain C string would stop at the first NUL.
  const std::vector<Case> cases = {
      {"nothing yet", "", MetricsRequest::Pending},
      {"half a request line", "GET /metr", MetricsRequest::Pending},
      {"headers not ended", "GET /metrics HTTP/1.1\r\nHost: x\r\n", MetricsRequest::Pending},
      {"Prometheus's scrape",
       "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9464\r\nUser-Agent: Prometheus/2.42.0\r\n"
       "Accept: text/plain;version=0.0.4\r\nX-Prometheus-Scrape-Timeout-Seconds: 1\r\n\r\n",
       MetricsRequest::Metrics},
      {"HTTP/1.0, bare LF", "GET /metrics HTTP/1.0\n\n", MetricsRequest::Metrics},
      {"a query string", "GET /metrics?x=1 HTTP/1.1\r\n\r\n", MetricsRequest::Metrics},
      {"the root", "GET / HTTP/1.1\r\n\r\n", MetricsRequest::NotFound},
      {"under /metrics", "GET /metrics/other HTTP/1.1\r\n\r\n", MetricsRequest::NotFound},
      {"a longer name", "GET /metricsx HTTP/1.1\r\n\r\n", MetricsRequest::NotFound},
      {"POST", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", MetricsRequest::NotAllowed},
      {"HTTP/0.9 form, answered at once", "GET /metrics\r\n", MetricsRequest::Bad},
      {"HTTP/0.9 form, bare LF", "GET /metrics\n", MetricsRequest::Bad},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", MetricsRequest::Bad},
      {"not a version", "GET /metrics HTTX/1.1\r\n\r\n", MetricsRequest::Bad},
      {"two spaces", "GET  /metrics HTTP/1.1\r\n\r\n", MetricsRequest::Bad},
      {"absolute form", "GET http://h/metrics HTTP/1.1\r\n\r\n", MetricsRequest::Bad},
      {"a control character in the method", "G\x01T /metrics HTTP/1.1\r\n\r\n",
       MetricsRequest::Bad},
      {"TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\n", 12),
       MetricsRequest::Bad},
      {"a header without a colon", "GET /metrics HTTP/1.1\r\nHost\r\n\r\n", MetricsRequest::Bad},
      {"an endless request line", big + "a", MetricsRequest::Bad},
      {"endless headers", "GET /metrics HTTP/1.1\r\nX: " + big, MetricsRequest::Bad},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadMetricsRequest(c.Received), c.Want) << c.Name;
  }
}

// A server on a free loopback port; its body counts the scrapes.
struct Server {
  int Port = 0;
  explicit Server(std::chrono::milliseconds clientTimeout) {
    dyb::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Zeroed, so the port stays 0 and the kernel picks a free one at bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    // Listening starts before the constructor returns, so a test can connect straight away: the
    // kernel queues clients until the server's thread accepts them.
    EXPECT_EQ(::listen(fd.Get(), SOMAXCONN), 0);
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    // getsockname has overwritten the address with the one really bound, its port in network byte
    // order.
    Port = ntohs(a.sin_port);
    // The server's thread outlives the test, as in the service, so the counter it bumps is
    // never freed.
    auto* count = new std::atomic<int>(0);
    counter = count;
    // The lambda captures the counter's pointer by value and not the Server, which is destroyed at
    // the end of the test while the thread may still run.
    EXPECT_TRUE(ServeMetrics(
        std::move(fd), [count] { return "up " + std::to_string(++*count) + "\n"; }, clientTimeout));
  }
  // Counts bodies rendered, not connections: the first scrape gets "up 1", and a refused request
  // leaves the number as it was.
  int Served() const { return counter->load(); }
  std::atomic<int>* counter = nullptr;
};

// Asks for keep-alive on purpose, so that a closed connection is the server's decision and not the
// client's wish.
const std::string kScrape = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n";

TEST(MetricsServerTest, IdleAndHalfSentClientsHoldNoScrapeOff) {
  // Clients are never dropped for time here, so every answer below is the server's own doing.
  Server server(10min);
  std::vector<std::unique_ptr<HttpTestClient>> idle;
  for (int i = 0; i < 50; ++i) idle.push_back(std::make_unique<HttpTestClient>(server.Port));
  // The first 25 stop in the middle of a header and the other 25 send nothing, so both kinds of
  // waiting client stay connected until the test ends.
  for (int i = 0; i < 25; ++i) EXPECT_TRUE(idle[i]->Send("GET /metrics HTTP/1.1\r\nHost:"));

  // 50 scrapes at once, all opened before any is read.
  std::vector<std::unique_ptr<HttpTestClient>> scrapes;
  for (int i = 0; i < 50; ++i) {
    scrapes.push_back(std::make_unique<HttpTestClient>(server.Port));
    EXPECT_TRUE(scrapes.back()->Send(kScrape));
  }
  for (auto& c : scrapes) {
    std::string answer = c->ReadToClose();
    // One answer and the connection closed, keep-alive asked for or not.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
              std::string::npos)
        << answer;
  }
  // Exactly one body for each scrape; the half-sent requests, though they name /metrics, have
  // rendered none.
  EXPECT_EQ(server.Served(), 50);

  // The HTTP/0.9 form and the others are answered at once, with no body rendered.
  struct Case {
    const char* Request;
    const char* Status;
  };
  for (const Case& c : {Case{"GET /metrics\r\n", "400 Bad Request"},
                        Case{"GET /metrics/other HTTP/1.0\r\n\r\n", "404 Not Found"},
                        Case{"DELETE /metrics HTTP/1.1\r\n\r\n", "405 Method Not Allowed"}}) {
    HttpTestClient client(server.Port);
    EXPECT_TRUE(client.Send(c.Request));
    EXPECT_TRUE(client.ReadToClose().starts_with(std::string("HTTP/1.1 ") + c.Status + "\r\n"))
        << c.Request;
  }
  EXPECT_EQ(server.Served(), 50);
}

TEST(MetricsServerTest, IdleOrLaggingClientIsDroppedAfterItsTime) {
  Server server(200ms);
  HttpTestClient idle(server.Port), lagging(server.Port);
  // The request line is whole but the blank line never comes, so the request stays Pending until
  // the time runs out.
  EXPECT_TRUE(lagging.Send("GET /metrics HTTP/1.1\r\n"));
  // Dropped without an answer, and the server serves on.
  EXPECT_EQ(idle.ReadToClose(), "");
  EXPECT_EQ(lagging.ReadToClose(), "");
  // Connects only after both reads have seen their connections close, so its answer shows that
  // dropping clients did not stop the server.
  HttpTestClient late(server.Port);
  EXPECT_TRUE(late.Send(kScrape));
  EXPECT_TRUE(late.ReadToClose().starts_with("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
