/*
 * Answers metrics scrapes through the shared HTTP server. A request is first sorted into a
 * MetricsRequest and then turned into the bytes of a whole answer, with the page rendered only for
 * a GET of /metrics. ServeMetrics joins the two steps into the handler it gives to ServeHttp,
 * while ReadMetricsRequest sorts raw bytes by the same rules and the same size limit.
 */
#include "helpers/metrics_http.h"

#include <utility>

#include "helpers/http_server.h"

namespace {

MetricsRequest metricsRequestOf(const HttpRequest& r) {
  switch (r.State) {
    case HttpRead::Pending:
      return MetricsRequest::Pending;
    case HttpRead::Bad:
      return MetricsRequest::Bad;
    case HttpRead::Complete:
      break;
  }
  // Tested before the path, so a POST to "/other" gets 405, not 404; HEAD is refused too.
  if (r.Method != "GET") return MetricsRequest::NotAllowed;
  // "/metrics?x=1" becomes "/metrics". Without a '?', find gives npos and substr keeps the whole
  // target.
  const std::string_view path = r.Target.substr(0, r.Target.find('?'));
  return path == "/metrics" ? MetricsRequest::Metrics : MetricsRequest::NotFound;
}

}  // namespace

MetricsRequest ReadMetricsRequest(std::string_view received) {
  return metricsRequestOf(ReadHttpRequest(received, kMaxMetricsRequest));
}

std::string MetricsAnswer(MetricsRequest request, const std::function<std::string()>& body) {
  HttpAnswer a;
  switch (request) {
    case MetricsRequest::Metrics:
      a.Status = 200;
      a.Type = "text/plain; version=0.0.4; charset=utf-8";
      a.Body = body();
      break;
    case MetricsRequest::NotFound:
      a.Status = 404;
      a.Body = "Not Found\n";
      break;
    case MetricsRequest::NotAllowed:
      a.Status = 405;
      a.Headers = "Allow: GET\r\n";
      a.Body = "Method Not Allowed\n";
      break;
    case MetricsRequest::Pending:
    case MetricsRequest::Bad:
      a.Status = 400;
      a.Body = "Bad Request\n";
      break;
  }
  return HttpAnswerBytes(a);
}

dyb::Result<> ServeMetrics(dyb::UniqueFd listener, std::function<std::string()> render,
                           std::chrono::milliseconds clientTimeout) {
  HttpServerOptions options;
  options.ClientTimeout = clientTimeout;
  options.MaxConnections = kMaxMetricsConnections;
  options.MaxRequest = kMaxMetricsRequest;
  // Rendering takes no time, so the polling thread does it.
  options.Workers = 0;
  HttpHandler handler = [render = std::move(render)](const HttpRequest& r) {
    return MetricsAnswer(metricsRequestOf(r), render);
  };
  return ServeHttp(std::move(listener), std::move(handler), options);
}
