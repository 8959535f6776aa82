// The metrics listener's HTTP server: GET /metrics and nothing else, for Prometheus, on the
// process's small HTTP server (helpers/http_server.h).
//
// One thread polls every connection at once, so no client can hold a scrape off: a client
// that is idle or slow is dropped once it has had its time-out (from its connection until its
// answer is written), a request that cannot be HTTP/1.x gets 400 at once (also the bare
// HTTP/0.9 "GET /metrics" line, which has no end of headers to wait for), and each connection
// is closed after its one answer ("Connection: close", no keep-alive). When the connections
// are at their cap, the oldest is dropped for the newest, which is most likely the scrape.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

inline constexpr std::chrono::milliseconds kMetricsClientTimeout{5000};
inline constexpr size_t kMaxMetricsConnections = 256;
// A request line and headers larger than this are not a scrape.
inline constexpr size_t kMaxMetricsRequest = 8192;

enum class MetricsRequest {
  Pending,     // not all of it yet
  Metrics,     // GET /metrics (any query string): 200
  NotFound,    // another path: 404
  NotAllowed,  // another method: 405
  Bad,         // not an HTTP/1.x request: 400
};

// What the bytes received so far on one connection ask for. Pure, so each case is testable.
MetricsRequest ReadMetricsRequest(std::string_view received);

// The whole answer to a request that is not Pending: status line, headers, body. body() is
// called only for Metrics, on the server's thread.
std::string MetricsAnswer(MetricsRequest request, const std::function<std::string()>& body);

// Serves on listener (bound and listening) from a thread of its own for the rest of the
// process; render gives the exposition at each scrape. Fails only when the thread cannot start.
dyb::Result<> ServeMetrics(dyb::UniqueFd listener, std::function<std::string()> render,
                           std::chrono::milliseconds clientTimeout = kMetricsClientTimeout);
