// Calendar dates: the strict text form a query gives, and day arithmetic.
#include <cstdio>
#include <string>

#include "pkg/timetable/civil.h"
#include "pkg/timetable/rules.h"

namespace timetable {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Takes digits only and checks nothing itself, so ParseDate tests each character before calling
// it.
int digitsValue(std::string_view text) {
  int v = 0;
  for (char c : text) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

date::sys_days SysDays(const Date& d) {
  return date::sys_days{date::year{d.Year} / date::month{static_cast<unsigned>(d.Month)} /
                        date::day{static_cast<unsigned>(d.Day)}};
}

// The library's month and day convert explicitly only to unsigned, hence the double casts.
Date DateOf(date::sys_days day) {
  const date::year_month_day ymd{day};
  return Date{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
              static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

std::optional<Date> ParseDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // The size test above has to come first, as it keeps these indexes inside text.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!isDigit(text[i])) return std::nullopt;
  }
  const Date d{digitsValue(text.substr(0, 4)), digitsValue(text.substr(5, 2)),
               digitsValue(text.substr(8, 2))};
  if (d.Year < 1900 || d.Year > 2999) return std::nullopt;
  const date::year_month_day ymd{date::year{d.Year}, date::month{static_cast<unsigned>(d.Month)},
                                 date::day{static_cast<unsigned>(d.Day)}};
  // Rejects days the month lacks: 2025-02-29 is none, while 2024-02-29 passes.
  if (!ymd.ok()) return std::nullopt;
  return d;
}

std::string FormatDate(const Date& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.Year, d.Month, d.Day);
  return buf;
}

// Going through the day count carries month ends and leap days: 2024-02-28 plus 2 is 2024-03-01.
// CallsAt passes -1 for the day before.
Date AddDays(const Date& d, int days) { return DateOf(SysDays(d) + date::days{days}); }

// ISO numbers Monday 1 to Sunday 7; less one, the result indexes RunsOnDate's kDayCodes, so
// 2025-05-19, a Monday, gives 0 and "m".
int Weekday(const Date& d) {
  return static_cast<int>(date::weekday{SysDays(d)}.iso_encoding()) - 1;
}

std::string FormatClock(int minutes) {
  char b[8];
  // The remainder by 100 holds the hours to two digits; 444 gives "07:24".
  std::snprintf(b, sizeof b, "%02d:%02d", (minutes / 60) % 100, minutes % 60);
  return b;
}

}  // namespace timetable
