/*
 * Turns one HTTP request into the complete bytes of its answer and runs the server that asks for
 * them. TimetableAnswer routes the request, answerRoute picks the maker for the route's kind, and
 * the maker returns content or a problem document; both pass through withHeaders, so every answer
 * carries the common headers. A database failure becomes a 503 with one fixed text, while its
 * reason goes to the log alone. ServeTimetable repeats the routing to tell which requests have to
 * wait on the database. No mutable state is shared between requests here.
 */
#include "timetable/server.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "dbAccess/ping.h"
#include "log/escape.h"
#include "log/log.h"
#include "timetable/answer.h"
#include "timetable/assets.h"
#include "timetable/routes.h"

namespace {

// Every answer's own headers: the policy that keeps the page to itself, and no guessing of
// types.
constexpr std::string_view kCommonHeaders =
    "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";

std::string jsonString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    // Plain char may be signed: a UTF-8 byte such as 0xC3 would then be negative, pass for a
    // control character below 0x20 and index kHex out of range.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// The headers a already has are kept and go last, so the Allow line set by problem survives. Each
// line must end in CRLF, as they are simply joined.
HttpAnswer withHeaders(HttpAnswer a, std::string_view cache) {
  a.Headers = "Content-Security-Policy: " + std::string(kContentSecurityPolicy) + "\r\n" +
              std::string(kCommonHeaders) + "Cache-Control: " + std::string(cache) + "\r\n" +
              a.Headers;
  return a;
}

// RFC 9457 problem details.
HttpAnswer problem(int status, std::string_view detail) {
  HttpAnswer a;
  a.Status = status;
  a.Type = "application/problem+json";
  a.Body = "{\"type\":\"about:blank\",\"title\":" + jsonString(HttpReason(status)) +
           ",\"status\":" + std::to_string(status) + ",\"detail\":" + jsonString(detail) + "}\n";
  // HTTP requires a 405 to name the methods that are allowed.
  if (status == 405) a.Headers = "Allow: GET, HEAD\r\n";
  return withHeaders(std::move(a), "no-store");
}

// Status stays at HttpAnswer's default, so only answers that succeeded belong here.
HttpAnswer content(std::string_view type, std::string body, std::string_view cache) {
  HttpAnswer a;
  a.Type = std::string(type);
  a.Body = std::move(body);
  return withHeaders(std::move(a), cache);
}

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kUnavailable = "the timetable database did not answer";

HttpAnswer trainAnswer(const Route& r) {
  dyb::Result<TrainAnswer> a = AnswerTrain(r.TrainUid, r.Date);
  if (!a) {
    Msg.Error("Unable to answer for train ", r.TrainUid, " on ", timetable::FormatDate(r.Date),
              ": ", a.Error());
    return problem(503, kUnavailable);
  }
  // Only a missing schedule is a 404. A cancelled run goes on to the JSON, so a client can tell
  // the two apart.
  if (a->Run.State == timetable::RunState::NoSchedule) {
    return problem(
        404, "no schedule of train " + r.TrainUid + " runs on " + timetable::FormatDate(r.Date));
  }
  return content(kJson, TrainJson(*a), "no-cache");
}

HttpAnswer placeAnswer(const Route& r) {
  dyb::Result<PlaceAnswer> a = AnswerCalls(r.Location, r.Date, r.Window);
  if (!a) {
    Msg.Error("Unable to answer for the calls at ", r.Location, " on ",
              timetable::FormatDate(r.Date), ": ", a.Error());
    return problem(503, kUnavailable);
  }
  // A known place without calls in the window passes this test and is answered as JSON, not as an
  // error.
  if (!a->KnownLocation) {
    return problem(404, "no TIPLOC or CRS code " + r.Location + " is known");
  }
  return content(kJson, PlaceJson(*a), "no-cache");
}

HttpAnswer healthAnswer() {
  dyb::Result<> ping = PingDatabase();
  if (!ping) {
    Msg.Warn("The timetable database did not answer a ping: ", ping.Error());
    return problem(503, kUnavailable);
  }
  // Not to be stored, or a cached "ok" could hide a later outage.
  return content("application/json", "{\"status\":\"ok\"}\n", "no-store");
}

HttpAnswer answerRoute(const Route& r) {
  switch (r.Kind) {
    case RouteKind::Page:
      return content("text/html; charset=utf-8", std::string(kBoardHtml), "no-cache");
    case RouteKind::Stylesheet:
      return content("text/css; charset=utf-8", std::string(kBoardCss), "no-cache");
    case RouteKind::Script:
      return content("text/javascript; charset=utf-8", std::string(kBoardJs), "no-cache");
    case RouteKind::OpenApi:
      return content(kJson, std::string(kOpenApiJson), "no-cache");
    case RouteKind::Health:
      return healthAnswer();
    case RouteKind::Train:
      return trainAnswer(r);
    case RouteKind::Place:
      return placeAnswer(r);
    case RouteKind::BadRequest:
      return problem(400, r.Problem);
    case RouteKind::NotFound:
      return problem(404, "no such path");
    case RouteKind::NotAllowed:
      return problem(405, "only GET and HEAD are served");
  }
  // Reached only by a value outside the enumerators; without a default case the compiler can warn
  // when a new kind is not handled.
  return problem(404, "no such path");
}

}  // namespace

std::string TimetableAnswer(const HttpRequest& request) {
  // Checked first, so that Method and Target are read only from a complete request.
  if (request.State != HttpRead::Complete) {
    return HttpAnswerBytes(problem(400, "not an HTTP/1.x request, or too large"));
  }
  const auto started = std::chrono::steady_clock::now();
  const Route route = RouteRequest(request.Method, request.Target);
  const HttpAnswer a = answerRoute(route);
  if (Msg.Enabled(Level::Debug)) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    std::string target;
    // The target is the client's own text, escaped so that control characters in it cannot break
    // up the log entry.
    logdetail::AppendEscaped(target, request.Target);
    Msg.Debug("HTTP ", std::string(request.Method), " ", target, " ", a.Status, " ",
              static_cast<int64_t>(took.count()), " ms");
  }
  // A HEAD request does all the work of a GET, queries included, and drops the body only here, so
  // its status is the same.
  return HttpAnswerBytes(a, route.Head ? HttpBody::Omit : HttpBody::Send);
}

dyb::Result<> ServeTimetable(dyb::UniqueFd listener, std::chrono::milliseconds clientTimeout) {
  HttpServerOptions options;
  options.ClientTimeout = clientTimeout;
  options.MaxConnections = kMaxTimetableConnections;
  options.MaxRequest = kMaxTimetableRequest;
  options.Workers = kTimetableWorkers;
  // The page, the description and the refusals need no database: they are answered at once,
  // also while every worker waits on it.
  options.NeedsWorker = [](const HttpRequest& r) {
    if (r.State != HttpRead::Complete) return false;
    const RouteKind kind = RouteRequest(r.Method, r.Target).Kind;
    // These are the kinds whose makers query the database. A new route that does so must be added
    // here, or its query would not be given to a worker.
    return kind == RouteKind::Train || kind == RouteKind::Place || kind == RouteKind::Health;
  };
  return ServeHttp(std::move(listener), TimetableAnswer, options);
}
