// What each request to the timetable server asks for, from its method and target alone: the
// malformed ones are refused here, before any query.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "timetable/routes.h"

namespace {

// The order of the checks shows in the results: the method comes first, so OPTIONS on an unknown
// path is NotAllowed, not NotFound. Next the path must have the shape of a route, and only then do
// its values and query decide between the route and BadRequest.
TEST(TimetableRoutesTest, EachTargetGetsItsRoute) {
  // Target is the raw request target, still percent-encoded and with its query attached.
  struct Case {
    const char* Method;
    std::string Target;
    RouteKind Want;
  };
  // The path is split at "/" before its segments are decoded. So C12345%2F2025-05-19 is one
  // segment, too few for a train, and is NotFound, while C1%2F345 fills the train's place and
  // fails as a value. Broken encoding is BadRequest even where no route matches, as /%zz shows. A
  // train accepts a bare "?" but no parameters; a place accepts from and to in either order, once
  // each, and they may be equal.
  const std::vector<Case> cases = {
      {"GET", "/", RouteKind::Page},
      {"GET", "/?place=XMT&date=2025-05-20", RouteKind::Page},
      {"GET", "/index.html", RouteKind::Page},
      {"GET", "/board.css", RouteKind::Stylesheet},
      {"GET", "/board.js", RouteKind::Script},
      {"GET", "/openapi.json", RouteKind::OpenApi},
      {"GET", "/healthz", RouteKind::Health},
      {"HEAD", "/healthz", RouteKind::Health},
      {"GET", "/v1/trains/C12345/2025-05-19", RouteKind::Train},
      {"GET", "/v1/trains/C12345/2025-05-19?", RouteKind::Train},
      {"GET", "/v1/trains/%43%31%32%33%34%35/2025-05-19", RouteKind::Train},
      {"GET", "/v1/locations/XMT/2025-05-19", RouteKind::Place},
      {"GET", "/v1/locations/XMPLTWN/2025-05-19?from=07:00&to=08:30", RouteKind::Place},
      {"GET", "/v1/locations/XMT/2025-05-19?from=07%3A00", RouteKind::Place},
      {"GET", "/v1/locations/XMT/2025-05-19?to=00:00&from=00:00", RouteKind::Place},
      // Not a route at all.
      {"GET", "", RouteKind::NotFound},
      {"GET", "?from=07:00", RouteKind::NotFound},
      {"GET", "/v1", RouteKind::NotFound},
      {"GET", "/v1/trains/C12345", RouteKind::NotFound},
      {"GET", "/v1/trains/C12345/2025-05-19/", RouteKind::NotFound},
      {"GET", "/v1/trains//C12345/2025-05-19", RouteKind::NotFound},
      {"GET", "/v2/trains/C12345/2025-05-19", RouteKind::NotFound},
      {"GET", "/favicon.ico", RouteKind::NotFound},
      {"GET", "/board.js/", RouteKind::NotFound},
      // An encoded "/" stays in its segment: a bad value, not two segments.
      {"GET", "/v1/trains/C12345%2F2025-05-19", RouteKind::NotFound},
      {"GET", "/v1/trains/C1%2F345/2025-05-19", RouteKind::BadRequest},
      // Malformed values and queries, refused before any query.
      {"GET", "/v1/trains/c12345/2025-05-19", RouteKind::BadRequest},
      {"GET", "/v1/trains/C1234/2025-05-19", RouteKind::BadRequest},
      {"GET", "/v1/trains/C123456/2025-05-19", RouteKind::BadRequest},
      {"GET", "/v1/trains/C12345/2025-02-30", RouteKind::BadRequest},
      {"GET", "/v1/trains/C12345/2025-5-19", RouteKind::BadRequest},
      {"GET", "/v1/trains/C12345/20250519", RouteKind::BadRequest},
      {"GET", "/v1/trains/C12345/2025-05-19?from=07:00", RouteKind::BadRequest},
      {"GET", "/v1/trains/%7B%22%24ne%22%3A1%7D/2025-05-19", RouteKind::BadRequest},
      {"GET", "/v1/trains/C12345%00/2025-05-19", RouteKind::BadRequest},
      {"GET", "/v1/trains/C1234%/2025-05-19", RouteKind::BadRequest},
      {"GET", "/v1/trains/C1234%4/2025-05-19", RouteKind::BadRequest},
      {"GET", "/v1/trains/C1234%G5/2025-05-19", RouteKind::BadRequest},
      {"GET", "/v1/trains/G0004%32/2025-05-20", RouteKind::Train},
      {"GET", "/v1/locations/xmt/2025-05-19", RouteKind::BadRequest},
      {"GET", "/v1/locations/XMPLTOWN/2025-05-19", RouteKind::BadRequest},
      {"GET", "/v1/locations/XM.T/2025-05-19", RouteKind::BadRequest},
      {"GET", "/v1/locations/$where/2025-05-19", RouteKind::BadRequest},
      {"GET", "/v1/locations/XMT/2025-05-19?from=7:00", RouteKind::BadRequest},
      {"GET", "/v1/locations/XMT/2025-05-19?from=24:00", RouteKind::BadRequest},
      {"GET", "/v1/locations/XMT/2025-05-19?from=", RouteKind::BadRequest},
      {"GET", "/v1/locations/XMT/2025-05-19?from", RouteKind::BadRequest},
      {"GET", "/v1/locations/XMT/2025-05-19?from=08:00&to=07:00", RouteKind::BadRequest},
      {"GET", "/v1/locations/XMT/2025-05-19?from=07:00&from=08:00", RouteKind::BadRequest},
      {"GET", "/v1/locations/XMT/2025-05-19?at=07:00", RouteKind::BadRequest},
      {"GET", "/v1/locations/XMT/2025-05-19?from=07%3", RouteKind::BadRequest},
      {"GET", "/v1/locations/XMT/2025-05-19?&", RouteKind::BadRequest},
      {"GET", "/%zz", RouteKind::BadRequest},
      // Nothing but GET and HEAD, whatever the path.
      {"POST", "/v1/trains/C12345/2025-05-19", RouteKind::NotAllowed},
      {"DELETE", "/", RouteKind::NotAllowed},
      {"OPTIONS", "/nowhere", RouteKind::NotAllowed},
      {"get", "/", RouteKind::NotAllowed},
  };
  for (const Case& c : cases) {
    // Only the kind is compared here; the method and target are printed on failure because the
    // rows have no names.
    EXPECT_EQ(RouteRequest(c.Method, c.Target).Kind, c.Want) << c.Method << " " << c.Target;
  }
}

// Checks the fields that a successful route carries, then the text that a refused one gives in
// Problem.
TEST(TimetableRoutesTest, TheValuesAreThoseOfThePath) {
  // HEAD gives the same route as GET with Head set, and the uid is stored decoded: %43 is "C" and
  // %31 to %35 are the digits 1 to 5.
  const Route train = RouteRequest("HEAD", "/v1/trains/%43%31%32%33%34%35/2025-05-19");
  EXPECT_TRUE(train.Head);
  EXPECT_EQ(train.TrainUid, "C12345");
  // The extra parentheses keep the commas inside the braces from being taken as separators of the
  // macro's arguments.
  EXPECT_EQ(train.Date, (timetable::Date{2025, 5, 19}));

  const Route place = RouteRequest("GET", "/v1/locations/XMT/2025-03-30?from=01:30&to=02:45");
  EXPECT_FALSE(place.Head);
  EXPECT_EQ(place.Location, "XMT");
  EXPECT_EQ(place.Date, (timetable::Date{2025, 3, 30}));
  // Times become minutes after midnight by the clock's digits alone: 01:30 is 1 * 60 + 30 = 90 and
  // 02:45 is 2 * 60 + 45 = 165.
  EXPECT_EQ(place.Window.FromMinutes, 90);
  EXPECT_EQ(place.Window.ToMinutes, 165);

  // Each end of the window has its own default. With only to given, from is 0, the start of the
  // day, and 12:00 is 720.
  const Route day = RouteRequest("GET", "/v1/locations/XMPLTWN/2025-05-19?to=12:00");
  EXPECT_EQ(day.Window.FromMinutes, 0);
  EXPECT_EQ(day.Window.ToMinutes, 720);
  // Without a query the window runs to 23:59, minute 1439, the latest time that HH:MM can name, as
  // 24:00 is refused.
  EXPECT_EQ(RouteRequest("GET", "/v1/locations/XMPLTWN/2025-05-19").Window.ToMinutes, 23 * 60 + 59);

  // A refusal says what is wrong; a value from outside is quoted only when it is short and
  // plain.
  EXPECT_EQ(RouteRequest("GET", "/v1/locations/XMT/2025-05-19?from=08:00&to=07:00").Problem,
            "from is after to");
  EXPECT_EQ(RouteRequest("GET", "/v1/locations/XMT/2025-05-19?from=7:00").Problem,
            "from \"7:00\" is not a time HH:MM");
  // Looks for the quoted value only, so the rest of the message may be reworded without breaking
  // this check.
  EXPECT_NE(RouteRequest("GET", "/v1/trains/c12345/2025-05-19").Problem.find("\"c12345\""),
            std::string::npos);
  // The uid decodes to a double quote and a line feed. Neither may reach the message, and the
  // absence of any quote mark also shows that the value was not quoted in another form.
  const std::string odd = RouteRequest("GET", "/v1/trains/%22%0A/2025-05-19").Problem;
  EXPECT_EQ(odd.find('\n'), std::string::npos) << odd;
  EXPECT_EQ(odd.find('"'), std::string::npos) << odd;
}

// The result is an optional: one bad escape makes the whole text fail, with no partly decoded
// string returned.
TEST(TimetableRoutesTest, PercentDecodingIsStrict) {
  EXPECT_EQ(PercentDecode("a%2Fb%2fc"), "a/b/c");
  // Built by count, because a literal "\0" would be read as an empty string. A NUL is decoded like
  // any other byte, so refusing it is left to the check of the value, as the uid C12345%00 shows
  // above.
  EXPECT_EQ(PercentDecode("%00"), std::string(1, '\0'));
  // A plus sign stays a plus sign; it does not become a space as in form encoding.
  EXPECT_EQ(PercentDecode("a+b"), "a+b");
  // Empty input succeeds with an empty string, which differs from the nullopt of a failure.
  EXPECT_EQ(PercentDecode(""), "");
  // A percent sign needs two hex digits after it: here there are none, then one, then one followed
  // by a letter outside a to f, and last none after good text.
  EXPECT_EQ(PercentDecode("%"), std::nullopt);
  EXPECT_EQ(PercentDecode("%4"), std::nullopt);
  EXPECT_EQ(PercentDecode("%4g"), std::nullopt);
  EXPECT_EQ(PercentDecode("ab%"), std::nullopt);
}

}  // namespace
