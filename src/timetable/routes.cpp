/*
 * Turns a method and target into a Route without touching anything outside its arguments.
 * RouteRequest checks the method, cuts off the query, splits the path on "/" and only then decodes
 * the segments, whose number and text choose the kind. Values in a matching path are checked from
 * left to right, and the first one that fails replaces the route with a BadRequest carrying a
 * message. For a place, readWindow then applies the query to the route built so far.
 */
#include "timetable/routes.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace {

// The -1 lies outside the digit range 0 to 15, so a caller can tell a bad character from the digit
// 0.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Gives at least one part, and keeps empty ones: an empty text gives one empty part, and "a//b"
// gives three. The parts are views into the caller's text and are valid only as long as it is.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// The value as the answer may quote it: short printable ASCII only, else nothing of it.
std::string quoted(std::string_view value) {
  // The text returned brings its own leading space, so messages join up either way: "the date "x"
  // is not a date", or "the date is not a date" when the value is withheld. Quotes and backslashes
  // are excluded too, so the quoted value cannot seem to end early.
  const bool shown = value.size() <= 32 && std::all_of(value.begin(), value.end(), [](char c) {
                       return c >= ' ' && c < 0x7f && c != '"' && c != '\\';
                     });
  return shown ? " \"" + std::string(value) + "\"" : "";
}

Route bad(std::string problem) {
  Route r;
  r.Kind = RouteKind::BadRequest;
  r.Problem = std::move(problem);
  return r;
}

Route simple(RouteKind kind) {
  Route r;
  r.Kind = kind;
  return r;
}

// The date of a path, or the route that refuses it.
std::optional<timetable::Date> dateOf(std::string_view text, Route* refused) {
  // Writes to refused only on failure, so on success the caller's route is left as it was.
  std::optional<timetable::Date> d = timetable::ParseDate(text);
  if (!d) *refused = bad("the date" + quoted(text) + " is not a date YYYY-MM-DD");
  return d;
}

// from and to of a place's query; nothing else is allowed, and neither twice.
Route readWindow(Route r, std::string_view query) {
  bool seenFrom = false, seenTo = false;
  if (query.empty()) return r;
  for (std::string_view pair : split(query, '&')) {
    // Without "=", the whole pair is the name and the value is empty. A stray "&" gives an empty
    // pair, whose empty name is refused below as an unknown parameter.
    const size_t eq = pair.find('=');
    std::optional<std::string> name = PercentDecode(pair.substr(0, eq));
    std::optional<std::string> value =
        PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!name || !value) return bad("the query is not percent-encoded");
    // Once the next test has passed, a false here can only mean "to", and the rest of the loop
    // relies on that to pick the flag and the bound.
    const bool from = *name == "from";
    if (!from && *name != "to") {
      return bad("the query parameter" + quoted(*name) + " is not one of from and to");
    }
    // Tested by flag, not by the bound's value, so a repeat is refused even when both give the
    // same time.
    if ((from && seenFrom) || (!from && seenTo)) {
      return bad("the query parameter " + *name + " is given twice");
    }
    std::optional<int> minutes = timetable::ParseClock(*value);
    if (!minutes) return bad(*name + quoted(*value) + " is not a time HH:MM");
    (from ? seenFrom : seenTo) = true;
    (from ? r.Window.FromMinutes : r.Window.ToMinutes) = *minutes;
  }
  // Refused as the command line refuses it, though the rules would read it as an empty window.
  if (r.Window.FromMinutes > r.Window.ToMinutes) return bad("from is after to");
  // The order test had to wait for the loop to end, as the two may come in either order. If only
  // one was given, it was compared with the other's default. Equal bounds pass and leave a window
  // of one minute.
  return r;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 reaches it, so it is
    // refused. "%41" passes and gives 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own step skips the "%". A "+" is copied as it is, not read
    // as a space.
    i += 2;
  }
  return out;
}

Route RouteRequest(std::string_view method, std::string_view target) {
  // Comes before the path is looked at, so a POST to an unknown path is NotAllowed, not NotFound.
  if (method != "GET" && method != "HEAD") return simple(RouteKind::NotAllowed);
  const bool head = method == "HEAD";
  const size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const bool hasQuery = q != std::string_view::npos;
  const std::string_view query = hasQuery ? target.substr(q + 1) : std::string_view();
  // The HTTP server passes only targets in origin form; anything else names no path here.
  if (!path.starts_with('/')) {
    Route r = simple(RouteKind::NotFound);
    r.Head = head;
    return r;
  }

  // Each segment decoded apart, so that an encoded "/" never makes a segment of its own.
  std::vector<std::string> seg;
  // Dropping the leading "/" makes the root path one empty segment, which is the page below. A
  // trailing "/" adds an empty segment, so a train path ending in one has five and is not found.
  for (std::string_view raw : split(path.substr(1), '/')) {
    std::optional<std::string> s = PercentDecode(raw);
    if (!s) {
      Route r = bad("the path is not percent-encoded");
      r.Head = head;
      return r;
    }
    seg.push_back(std::move(*s));
  }

  Route r;
  if (seg.size() == 1 && (seg[0].empty() || seg[0] == "index.html")) {
    r.Kind = RouteKind::Page;
  } else if (seg.size() == 1 && seg[0] == "board.css") {
    r.Kind = RouteKind::Stylesheet;
  } else if (seg.size() == 1 && seg[0] == "board.js") {
    r.Kind = RouteKind::Script;
  } else if (seg.size() == 1 && seg[0] == "openapi.json") {
    r.Kind = RouteKind::OpenApi;
  } else if (seg.size() == 1 && seg[0] == "healthz") {
    r.Kind = RouteKind::Health;
  } else if (seg.size() == 4 && seg[0] == "v1" && seg[1] == "trains") {
    // The UID is checked before the date, so when both are malformed the message names only the
    // UID.
    if (!timetable::IsTrainUid(seg[2])) {
      r = bad("the train UID" + quoted(seg[2]) + " is not six capital letters and digits (C12345)");
    } else if (std::optional<timetable::Date> d = dateOf(seg[3], &r)) {
      // A bare "?" with nothing after it is accepted. When dateOf fails instead, it has already
      // put the refusal into r, and the chain ends with that.
      r.Kind = hasQuery && !query.empty() ? RouteKind::BadRequest : RouteKind::Train;
      if (r.Kind == RouteKind::BadRequest) r.Problem = "a train takes no query parameters";
      r.TrainUid = seg[2];
      r.Date = *d;
    }
  } else if (seg.size() == 4 && seg[0] == "v1" && seg[1] == "locations") {
    // One test covers both forms, since three capital letters also fit the pattern of up to seven
    // capital letters and digits.
    if (!timetable::IsTiploc(seg[2])) {
      r = bad("the location" + quoted(seg[2]) +
              " is neither a CRS code (three capital letters) nor a TIPLOC (up to seven "
              "capital letters and digits)");
    } else if (std::optional<timetable::Date> d = dateOf(seg[3], &r)) {
      r.Kind = RouteKind::Place;
      r.Location = seg[2];
      r.Date = *d;
      // The route goes in by value and comes back either with its window set or as a new
      // BadRequest, which no longer holds the location and date.
      r = readWindow(std::move(r), query);
    }
  } else {
    r.Kind = RouteKind::NotFound;
  }
  // Set last because the refusals above assign a whole new Route to r, which would reset an
  // earlier value to false. The early returns set it themselves for the same reason.
  r.Head = head;
  return r;
}
