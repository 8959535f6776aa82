// A bare HTTP client on loopback for the servers' tests: it sends exactly the bytes a test
// gives, at the pace the test sets, and reads until the server closes.
#pragma once

#include <chrono>
#include <string>

struct HttpTestClient {
  int Fd = -1;
  explicit HttpTestClient(int port);
  ~HttpTestClient();
  HttpTestClient(const HttpTestClient&) = delete;
  HttpTestClient& operator=(const HttpTestClient&) = delete;

  // False when the server has closed or reset the connection.
  bool Send(const std::string& bytes) const;
  // Everything until the server closes; "<no close>" when it has not closed within the wait.
  std::string ReadToClose(std::chrono::milliseconds wait = std::chrono::seconds(60)) const;
};

// One GET (or another method) with Connection: close; the whole answer, or "<no close>".
std::string HttpFetch(int port, const std::string& target, const std::string& method = "GET");
// The status code of an answer ("HTTP/1.1 404 ..." gives 404), 0 when it has none.
int HttpStatusOf(const std::string& answer);
// The body after the blank line, and one header's value ("" when it has none).
std::string HttpBodyOf(const std::string& answer);
std::string HttpHeaderOf(const std::string& answer, const std::string& name);
