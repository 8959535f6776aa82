/*
 * Talks HTTP/1.1 to a loopback port over a blocking socket and takes answers apart as plain text.
 * HttpFetch asks for Connection: close because the read ends only when the server closes. The
 * parsers accept "<no close>" too, giving 0 or an empty string.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

HttpTestClient::HttpTestClient(int port) {
  Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
}

HttpTestClient::~HttpTestClient() { ::close(Fd); }

bool HttpTestClient::Send(const std::string& bytes) const {
  // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE and end the test
  // process.
  return ::send(Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string HttpTestClient::ReadToClose(std::chrono::milliseconds wait) const {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    pollfd p{Fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // One deadline covers the whole answer, so a trickling server can't extend it; bytes already
    // read are dropped.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return "<no close>";
    }
    char buf[4096];
    ssize_t n = ::recv(Fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string HttpFetch(int port, const std::string& target, const std::string& method) {
  HttpTestClient c(port);
  c.Send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return c.ReadToClose();
}

int HttpStatusOf(const std::string& answer) {
  // "HTTP/1.1 " is 9 characters, so the code sits at 9 to 11 and needs 12.
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

std::string HttpBodyOf(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

std::string HttpHeaderOf(const std::string& answer, const std::string& name) {
  const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
  // The leading line break stops "Length" matching inside "Content-Length"; case must match.
  const std::string key = "\r\n" + name + ": ";
  const size_t at = head.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  // For the last header find gives npos, and substr stops at the end.
  return head.substr(from, head.find("\r\n", from) - from);
}
