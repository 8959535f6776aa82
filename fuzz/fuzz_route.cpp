// Fuzzes the timetable server's reading of a request line's method and target, what any client
// can send. Byte 0 chooses the method (GET, HEAD, POST, or the next bytes up to a space); the
// rest is the target. Checked besides the sanitizers: a train or place route carries only
// values the timetable's guards accept (what reaches a query), a refusal says why, and reading
// the same request twice gives the same route.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/timetable/rules.h"
#include "timetable/routes.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool sameRoute(const Route& a, const Route& b) {
  return a.Kind == b.Kind && a.Head == b.Head && a.Problem == b.Problem &&
         a.TrainUid == b.TrainUid && a.Location == b.Location && a.Date == b.Date &&
         a.Window.FromMinutes == b.Window.FromMinutes && a.Window.ToMinutes == b.Window.ToMinutes;
}

bool realDate(const timetable::Date& d) {
  return timetable::ParseDate(timetable::FormatDate(d)) == d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view method;
  switch (data[0] % 4) {
    case 0:
      method = "GET";
      break;
    case 1:
      method = "HEAD";
      break;
    case 2:
      method = "POST";
      break;
    default: {
      const size_t space = rest.find(' ');
      method = rest.substr(0, space);
      rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    }
  }
  const Route r = RouteRequest(method, rest);
  check(sameRoute(r, RouteRequest(method, rest)));
  switch (r.Kind) {
    case RouteKind::Train:
      check(timetable::IsTrainUid(r.TrainUid) && realDate(r.Date));
      break;
    case RouteKind::Place:
      check((timetable::IsTiploc(r.Location) || timetable::IsCrs(r.Location)) && realDate(r.Date));
      check(r.Window.FromMinutes >= 0 && r.Window.ToMinutes <= 23 * 60 + 59);
      break;
    case RouteKind::BadRequest:
      check(!r.Problem.empty());
      break;
    default:
      break;
  }
  return 0;
}
