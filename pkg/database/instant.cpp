/*
 * Turns UTC calendar dates into second counts from 1970 and back, and renders them as text.
 * InstantFromDate goes through daysFromCivil; FormatInstant splits the seconds into day and time
 * of day with floorDiv, then reverses the day count with civilFromDays. All of it is integer
 * arithmetic with no shared state.
 */
#include "pkg/database/instant.h"

#include <cstdio>

namespace database {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years start in March here, so a leap day comes last: 1970-01-01 counts as year 1969, day 306.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t Year;
  int Month;
  int Day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The last term keeps the final day of a 400-year era in it: 146096 gives 145999 / 365 = 399,
  // not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Rounds down where plain division truncates: second -1 falls on day -1, at 23:59:59.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

int64_t Instant::UnixMillis() const {
  int64_t ms;
  // Saturate rather than overflow for instants far outside any calendar the feed uses.
  if (__builtin_mul_overflow(Seconds, int64_t{1000}, &ms)) {
    return Seconds < 0 ? INT64_MIN : INT64_MAX;
  }
  int64_t out;
  // Nanos is never negative, so this sum can only overflow upward.
  if (__builtin_add_overflow(ms, static_cast<int64_t>(Nanos / 1000000), &out)) return INT64_MAX;
  return out;
}

Instant InstantFromDate(int year, int month, int day, int hour, int minute, int second,
                        int32_t nanos) {
  Instant t;
  // Nothing is range-checked; hour 24 simply lands on the next day's midnight.
  t.Seconds = daysFromCivil(year, month, day) * kSecondsPerDay + int64_t{hour} * 3600 +
              int64_t{minute} * 60 + second;
  t.Nanos = nanos;
  return t;
}

std::string FormatInstant(const Instant& t) {
  const int64_t days = floorDiv(t.Seconds, kSecondsPerDay);
  const int64_t secOfDay = t.Seconds - days * kSecondsPerDay;
  const Civil c = civilFromDays(days);
  char buf[96];
  int n;
  // Years are at least four digits; a year before 1 keeps its sign.
  if (c.Year < 0) {
    n = std::snprintf(buf, sizeof buf, "-%04lld", static_cast<long long>(-c.Year));
  } else {
    n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(c.Year));
  }
  n += std::snprintf(buf + n, sizeof buf - n, "-%02d-%02d %02d:%02d:%02d", c.Month, c.Day,
                     static_cast<int>(secOfDay / 3600), static_cast<int>(secOfDay / 60 % 60),
                     static_cast<int>(secOfDay % 60));
  // An out-of-range Nanos prints no fraction, so frac always fits nine digits and the terminator.
  if (t.Nanos > 0 && t.Nanos < 1000000000) {
    char frac[10];
    std::snprintf(frac, sizeof frac, "%09d", static_cast<int>(t.Nanos));
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    buf[n++] = '.';
    for (int i = 0; i < len; ++i) buf[n++] = frac[i];
    buf[n] = '\0';
  }
  std::string out(buf, static_cast<size_t>(n));
  out += " +0000 UTC";
  return out;
}

}  // namespace database
