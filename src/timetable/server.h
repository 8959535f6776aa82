// The timetable's answers over HTTP (planwright-timetable serve): the routes of routes.h, each
// answered from the same module as the command line's (answer.h), on the process's HTTP server
// with the metrics listener's hardening. Read-only: nothing here writes to the database.
//
//   200  the answer as JSON (the command's --json), the page, or the OpenAPI description
//   400  a malformed path or query, refused before any query       application/problem+json
//   404  no schedule of the train runs on the date, no such place, no such path
//   405  a method other than GET and HEAD
//   503  the database did not answer (the failure is logged; the answer does not show it)
//   GET /healthz: 200 when the database answers a ping, else 503.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"
#include "helpers/http_server.h"

// Answers are made on this many threads, each with a database connection of the pool while it
// asks, so that a slow query holds up only its own client.
inline constexpr int kTimetableWorkers = 8;
inline constexpr std::chrono::milliseconds kTimetableClientTimeout{5000};
inline constexpr size_t kMaxTimetableConnections = 256;
inline constexpr size_t kMaxTimetableRequest = 8192;

// The whole answer to one request (Complete or Bad), with the database asked where the route
// needs it. Safe on several threads at once.
std::string TimetableAnswer(const HttpRequest& request);

// Serves on listener (bound and listening) for the rest of the process, through MongoClient.
dyb::Result<> ServeTimetable(dyb::UniqueFd listener,
                             std::chrono::milliseconds clientTimeout = kTimetableClientTimeout);
