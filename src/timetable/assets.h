// What the timetable server serves from the binary itself: the departures page (HTML, its
// stylesheet and its script: no external assets, fonts or scripts) and the OpenAPI description
// of the answers.
#pragma once

#include <string_view>

// The page at "/": a place, a date and a time window; the board of the calls there; a train's
// calls on a click. It asks the server's own /v1 answers, and puts what they hold into the page
// as text only (textContent), never as markup.
extern const std::string_view kBoardHtml;
extern const std::string_view kBoardCss;
extern const std::string_view kBoardJs;

// OpenAPI 3 of GET /v1/trains/{uid}/{date} and GET /v1/locations/{code}/{date}.
extern const std::string_view kOpenApiJson;

// The Content-Security-Policy of every answer: the page's own script, stylesheet and answers,
// nothing from elsewhere, no inline script or style, no framing.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
