// A small HTTP/1.x server for the process's listeners (the metrics, the timetable's answers):
// GET-style requests with no body, one answer a connection.
//
// One thread polls every connection at once, so no client can hold another off: a client that
// is idle or slow is dropped once it has had its time-out (from its connection until its answer
// is written, less the time the server itself spends making the answer), a request that cannot
// be HTTP/1.x is handed to the answer at once as Bad (also the bare HTTP/0.9 "GET /path" line,
// which has no end of headers to wait for), and each connection is closed after its one answer
// ("Connection: close", no keep-alive). When the connections are at their cap, the oldest is
// dropped for the newest.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"
#include "helpers/listen_address.h"

enum class HttpRead {
  Pending,   // not all of the request line and headers yet
  Complete,  // a request line and headers up to the empty line
  Bad,       // not an HTTP/1.x request, or larger than allowed
};

// A request as far as a server without bodies reads it.
struct HttpRequest {
  HttpRead State = HttpRead::Pending;
  std::string_view Method;  // a token: "GET", "HEAD", ...
  std::string_view Target;  // origin form: "/" then printable ASCII, the query included
};

// What the bytes received so far on one connection are, the request line and headers together
// at most maxSize bytes. Pure, so each case is testable; the views point into received.
HttpRequest ReadHttpRequest(std::string_view received, size_t maxSize);

// An answer: the status code, Content-Type and any further header lines, each ending "\r\n".
struct HttpAnswer {
  int Status = 200;
  std::string Type = "text/plain; charset=utf-8";
  std::string Headers;
  std::string Body;
};

enum class HttpBody { Send, Omit };

// The whole answer on the wire: status line, Content-Type, Content-Length (the body's, also
// when it is omitted, as for HEAD), the further headers, "Connection: close", the body.
std::string HttpAnswerBytes(const HttpAnswer& answer, HttpBody body = HttpBody::Send);
// "OK", "Not Found", ... for the codes the servers give.
std::string_view HttpReason(int status);

struct HttpServerOptions {
  std::chrono::milliseconds ClientTimeout{5000};
  size_t MaxConnections = 256;
  size_t MaxRequest = 8192;  // request line and headers
  // 0: answers are made on the polling thread, for answers that take no time (the metrics);
  // else on this many threads of their own, for answers that wait on a database, while the
  // polling thread goes on serving the other connections.
  int Workers = 0;
  // With workers: whether a request's answer waits on them; the others (a static page, a
  // refusal) are made on the polling thread at once, even while every worker waits on a slow
  // answer. None: every answer waits on the workers.
  std::function<bool(const HttpRequest& request)> NeedsWorker;
};

// Makes the whole answer (HttpAnswerBytes) to a request that is Complete or Bad. With workers
// it is called on several threads at once.
using HttpHandler = std::function<std::string(const HttpRequest& request)>;

// Serves on listener (bound and listening) from threads of their own for the rest of the
// process. Fails only when a thread cannot start.
dyb::Result<> ServeHttp(dyb::UniqueFd listener, HttpHandler handler, HttpServerOptions options);

// A non-blocking listening socket on address, or why not (in use, not this host's, no
// permission). Port 0 takes a free port: BoundPort tells which.
dyb::Result<dyb::UniqueFd> BindListener(const ListenAddress& address);
uint16_t BoundPort(const dyb::UniqueFd& listener);
