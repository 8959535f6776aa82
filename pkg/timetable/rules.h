// What runs, where and when: the timetable's rules, from stored services and a date to an
// answer, with no database. Other services of the platform link the same rules.
//
// A train on a date (the day it leaves its origin): the candidates are its services whose
// start and end dates include the date and whose days-run has the date's weekday. The lowest
// STP indicator wins (C, then N, then O, then P); at the same letter a VSTP service wins over a
// SCHEDULE one, then the one stored last (the highest "_id"). A winning C is a cancellation:
// the train does not run that day.
//
// Times: a stored time is the local wall-clock time (Europe/London) of the run's day, "HHMM"; a
// public time "0000" is no public time. A call whose time is earlier than the call before it is
// on the next day. A time in the autumn's repeated hour is read as its first occurrence (+01:00);
// a time in the spring's missing hour is read with the offset in force before the change
// (01:30 becomes 02:30+01:00).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pkg/database/records.h"

namespace timetable {

// A calendar date.
struct Date {
  int Year = 0;
  int Month = 0;  // 1 to 12
  int Day = 0;    // 1 to 31

  auto operator<=>(const Date&) const = default;
};

// "2025-05-19", a real calendar date from 1900 to 2999; anything else is none.
std::optional<Date> ParseDate(std::string_view text);
std::string FormatDate(const Date& d);
Date AddDays(const Date& d, int days);
// 0 for Monday to 6 for Sunday.
int Weekday(const Date& d);

// "HH:MM", 00:00 to 23:59, as minutes after midnight; anything else is none.
std::optional<int> ParseClock(std::string_view text);
// Minutes after midnight as "HH:MM", ParseClock's form.
std::string FormatClock(int minutes);
// A train UID: one capital letter or digit, then five more (C12345, V00123).
bool IsTrainUid(std::string_view text);
// A TIPLOC: one to seven capital letters and digits.
bool IsTiploc(std::string_view text);
// A CRS code: three capital letters.
bool IsCrs(std::string_view text);

// A moment of a run: the instant, and the offset of Europe/London in force then.
struct LocalMoment {
  int64_t UnixSeconds = 0;
  int32_t OffsetSeconds = 0;

  bool operator==(const LocalMoment&) const = default;
};

// Finds Europe/London in the system's time-zone data (once; later calls give the same answer).
// A program calls it at start-up, so that a machine without the data fails there with the
// reason; LondonMoment stops the process when the zone was not found.
dyb::Result<> LoadLondonZone();

// The moment minutes after local midnight of date in Europe/London (minutes may pass 1440:
// the next days), by the system's time-zone data, read as the header says for the clock
// changes.
LocalMoment LondonMoment(const Date& date, int minutes);
// "2025-05-19T07:24:00+01:00".
std::string FormatMoment(const LocalMoment& m);

// A stored service, and the "_id" it was stored under (a higher one was stored later).
struct StoredService {
  database::Service Service;
  std::array<uint8_t, 12> Id{};
};

// One stop of a run, with its times placed on their days. Passing points have no times. The
// working times carry the run past midnight; a public time goes on the day that puts it nearest
// the same event's working time, as the two can differ by a minute or two either way.
struct TimedStop {
  std::string Tiploc;
  std::optional<LocalMoment> PublicArrival;
  std::optional<LocalMoment> PublicDeparture;
  std::optional<LocalMoment> WorkingArrival;
  std::optional<LocalMoment> WorkingDeparture;
  bool IsPublic = false;

  bool operator==(const TimedStop&) const = default;
};

enum class RunState { NoSchedule, Runs, Cancelled };

// A train's run on a date, as the rules resolve it.
struct TrainRun {
  RunState State = RunState::NoSchedule;
  std::string TrainUid;
  Date RunDate;
  // Of the service that won (empty when none did).
  std::string StpIndicator;
  bool Vstp = false;
  std::string Headcode;
  std::string Operator;
  std::vector<TimedStop> Stops;  // every stop in running order; none when cancelled
};

// True when the service's dates include date and its days-run has date's weekday. A service
// with a start or end date that did not parse (the zero instant) applies on no day.
bool AppliesOn(const database::Service& s, const Date& date);

// The run of trainUid on date: the candidates' winner (services of other trains, or that do
// not apply on date, or whose STP indicator is none of C, N, O and P, are passed over).
TrainRun ResolveTrain(const std::vector<StoredService>& candidates, std::string_view trainUid,
                      const Date& date);

// A window of local times on a date: from and to as minutes after midnight, both included, to
// up to its 59th second; read by LondonMoment, as the times are. Kept within the date (below 0
// is 00:00, above 23:59 is 23:59); from after to is an empty window.
struct Window {
  int FromMinutes = 0;
  int ToMinutes = 23 * 60 + 59;
};

// One train calling at the place.
struct PlaceCall {
  std::string TrainUid;
  Date RunDate;  // the day the train left its origin: the date asked, or the day before
  std::string Headcode;
  std::string Operator;
  std::string StpIndicator;
  bool Vstp = false;
  TimedStop Stop;
  std::string Origin;       // TIPLOC of the run's first stop
  std::string Destination;  // TIPLOC of its last
  LocalMoment At;           // the time that placed it in the window (its departure, else arrival)
};

// Every train of candidates that calls (has a time) at one of tiplocs at a time in the window
// on date, in time order (then by train UID). Each train is resolved for its own run date, the
// date and the day before, so an overlay that sends it another way or a cancellation leaves
// it out, and a run of the day before calling after midnight is in. candidates: every stored
// service of the trains concerned.
std::vector<PlaceCall> CallsAt(const std::vector<StoredService>& candidates,
                               const std::vector<std::string>& tiplocs, const Date& date,
                               const Window& window);

}  // namespace timetable
