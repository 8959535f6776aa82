// Europe/London from the system's time-zone data: a run's local wall-clock times as instants
// with their offsets, read as the header says for the clock changes.
#include <date/tz.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "pkg/timetable/civil.h"
#include "pkg/timetable/rules.h"

namespace timetable {

namespace {

struct London {
  const date::time_zone* Zone = nullptr;
  std::string Error;
  // zic writes the changes of rules still in force up to 2037 and leaves later years to the
  // file's closing rule, which the library does not read: after 2037 it would give winter time
  // all year. Such a year is read as the year of 2010-2037 with the same weekdays and leap day
  // (any 28 years of this century hold every such pattern). 0 when the data has no such end.
  int LastYear = 0;
};

// Looked up once; the library loads the zone's data under its own once-flag, so lookups from
// several threads are safe after this.
const London& london() {
  static const London zone = [] {
    London z;
    try {
      z.Zone = date::locate_zone("Europe/London");
      // Also makes the library read the zone's file now, so a bad file fails here.
      const date::sys_info last = z.Zone->get_info(date::sys_days{date::year{2999} / 1 / 1});
      const date::year_month_day lastChange{date::floor<date::days>(last.begin)};
      if (lastChange.year() == date::year{2037}) z.LastYear = 2037;
    } catch (const std::exception& e) {
      z.Zone = nullptr;
      z.Error = std::string("no time zone Europe/London in the system's data: ") + e.what();
    }
    return z;
  }();
  return zone;
}

// The days to add to move day into the zone data's years (0 when it is in them).
date::days shiftIntoData(const London& z, date::local_days day) {
  const date::year year = date::year_month_day{day}.year();
  if (z.LastYear == 0 || year <= date::year{z.LastYear}) return date::days{0};
  const date::local_days newYear{year / 1 / 1};
  for (date::year y{z.LastYear - 27}; y <= date::year{z.LastYear}; ++y) {
    const date::local_days other{y / 1 / 1};
    if (y.is_leap() == year.is_leap() && date::weekday{other} == date::weekday{newYear}) {
      return other - newYear;
    }
  }
  return date::days{0};
}

}  // namespace

dyb::Result<> LoadLondonZone() {
  const London& z = london();
  if (z.Zone == nullptr) return dyb::Fail(z.Error);
  return {};
}

LocalMoment LondonMoment(const Date& date, int minutes) {
  const London& z = london();
  if (z.Zone == nullptr) {
    std::fprintf(stderr, "LondonMoment: %s\n", z.Error.c_str());
    std::abort();
  }
  date::local_seconds local =
      date::local_days{SysDays(date).time_since_epoch()} + std::chrono::minutes{minutes};
  const date::days shift = shiftIntoData(z, date::floor<date::days>(local));
  local += shift;
  // first is the offset of a unique time, the earlier occurrence of a repeated one (+01:00),
  // and the offset in force before a missing hour (01:30 read at +00:00 is 02:30+01:00).
  const date::local_info info = z.Zone->get_info(local);
  const date::sys_seconds instant{local.time_since_epoch() - info.first.offset};
  const date::sys_info inForce = z.Zone->get_info(instant);
  return LocalMoment{(instant - shift).time_since_epoch().count(),
                     static_cast<int32_t>(inForce.offset.count())};
}

std::string FormatMoment(const LocalMoment& m) {
  const date::sys_seconds local{std::chrono::seconds{m.UnixSeconds + m.OffsetSeconds}};
  const date::sys_days day = date::floor<date::days>(local);
  const Date d = DateOf(day);
  const int64_t secondOfDay = (local - day).count();
  const int offsetMinutes = std::abs(m.OffsetSeconds) / 60;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", d.Year, d.Month, d.Day,
                static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                static_cast<int>(secondOfDay % 60), m.OffsetSeconds < 0 ? '-' : '+',
                offsetMinutes / 60, offsetMinutes % 60);
  return buf;
}

}  // namespace timetable
