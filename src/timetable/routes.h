// What a request to the timetable server asks for, read from its method and target alone, so
// that a malformed path or query is refused before any query is made. Pure: a table of cases
// tests it.
//
//   GET /v1/trains/{uid}/{date}                            a train's run on a date
//   GET /v1/locations/{code}/{date}?from=HH:MM&to=HH:MM    the calls at a place (CRS or TIPLOC)
//   GET /openapi.json, /healthz, / (the departures page), /board.css, /board.js
//
// HEAD is served as GET without the body; any other method is refused whatever the path. Each
// path segment and query value is percent-decoded strictly ("%" and two hex digits, nothing
// else; "%2F" stays inside its segment) and then checked with the timetable's own parsers, so
// nothing of the input reaches a query but a checked train UID, location code, date and times.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/timetable/rules.h"

enum class RouteKind {
  Page,
  Stylesheet,
  Script,
  OpenApi,
  Health,
  Train,
  Place,
  BadRequest,  // a known path with a malformed value or query: 400
  NotFound,    // no such path: 404
  NotAllowed,  // neither GET nor HEAD: 405
};

struct Route {
  RouteKind Kind = RouteKind::NotFound;
  bool Head = false;    // answer without the body
  std::string Problem;  // BadRequest: what is wrong, for the answer's "detail"
  std::string TrainUid;
  std::string Location;  // a TIPLOC or a CRS code
  timetable::Date Date;
  timetable::Window Window;  // the whole day unless from or to say otherwise
};

Route RouteRequest(std::string_view method, std::string_view target);

// The bytes %XX stands for, or none when a "%" is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view text);
