// The timetable's rules: which stored service of a train applies on a date, where its times
// fall in Europe/London (midnight, the clock changes), the trains calling at a place in a
// window, and the guards of a query's texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/timetable/rules.h"

namespace {

using timetable::Date;
using timetable::RunState;
using timetable::StoredService;

// Parses a row's date for the tables below. EXPECT is used because GoogleTest's fatal ASSERT
// macros need a function returning void. A malformed date is therefore reported with its text, the
// default Date goes back to the caller, and the test carries on to its end as failed.
Date ttDate(const char* text) {
  const std::optional<Date> d = timetable::ParseDate(text);
  EXPECT_TRUE(d) << text;
  return d.value_or(Date{});
}

// A stop: working arrival and departure, then public ones ("" for none).
database::Stop ttStop(const char* tiploc, const char* wa, const char* wd, const char* pa = "",
                      const char* pd = "") {
  // The initialiser goes by position, and its order (public departure, working departure, public
  // arrival, working arrival) is not the order of the parameters. The four are all texts, so a
  // swap would compile and quietly move times. The flag is true when either public text is
  // non-empty. A public "0000" therefore sets it, while ttStop("WMBYDC", "", "") leaves it false.
  return database::Stop{pd, wd, pa, wa, *pa != '\0' || *pd != '\0', tiploc};
}

// A short form of a stored service, which ttStored expands. The tables fill it by position, so a
// member added or moved here shifts the values in each row that follows the old order.
struct TtService {
  const char* Uid;
  // One letter. The rows use P for a permanent schedule, O for an overlay, N for a new one and C
  // for a cancellation, with X standing for a letter the rules do not know.
  const char* Stp;
  bool Vstp;
  const char* Headcode;  // tells the rows' services apart
  const char* Start;
  const char* End;
  std::vector<std::string> Days;
  std::vector<database::Stop> Stops;
  uint8_t Id;  // the last byte of the "_id"; the others are the same for all
};

// Day codes are one or two letters, because Tuesday and Thursday, and Saturday and Sunday, share
// their first: "t" and "th", "s" and "su". Comparing only the first letter would mix them up.
const std::vector<std::string> kEveryDay = {"m", "t", "w", "th", "f", "s", "su"};

// Expands rows into stored services and keeps the rows' order, with no sorting. A case can thus
// list the expected winner first or last to show that its place in the list does not decide.
std::vector<StoredService> ttStored(const std::vector<TtService>& services) {
  std::vector<StoredService> out;
  for (const TtService& t : services) {
    const Date start = ttDate(t.Start);
    const Date end = ttDate(t.End);
    StoredService s;
    // The same for each row, cancellations included: what makes a row a cancellation is its
    // indicator "C", not the transaction type.
    s.Service.TransactionType = "Create";
    s.Service.StpIndicator = t.Stp;
    s.Service.Vstp = t.Vstp;
    s.Service.Operator = "LM";
    s.Service.TrainUid = t.Uid;
    s.Service.Headcode = t.Headcode;
    s.Service.ScheduleStartDate = database::InstantFromDate(start.Year, start.Month, start.Day);
    // The end is the last nanosecond of the last day, so that day counts in full. With plain
    // midnight, a row starting and ending on 2025-05-19 would span a single instant.
    s.Service.ScheduleEndDate =
        database::InstantFromDate(end.Year, end.Month, end.Day, 23, 59, 59, 999999999);
    s.Service.DaysRun = t.Days;
    s.Service.Stops = t.Stops;
    // With the first eleven bytes equal, two ids compare by the row's Id alone: 9 is higher than 3
    // wherever the rows stand in the list.
    s.Id = {0x66, 0x4a, 0x10, 0x00, 1, 2, 3, 4, 5, 0, 0, t.Id};
    out.push_back(std::move(s));
  }
  return out;
}

// An absent time prints as "-", so a stop's text always has five fields and a missing time cannot
// be mistaken for its neighbour.
std::string ttMoment(const std::optional<timetable::LocalMoment>& m) {
  return m ? timetable::FormatMoment(*m) : "-";
}

// "TIPLOC public-arrival public-departure working-arrival working-departure".
std::string ttStopText(const timetable::TimedStop& s) {
  // The public pair comes first here, whereas ttStop takes the working pair first, so an expected
  // text does not follow the order of the stop it describes.
  return s.Tiploc + " " + ttMoment(s.PublicArrival) + " " + ttMoment(s.PublicDeparture) + " " +
         ttMoment(s.WorkingArrival) + " " + ttMoment(s.WorkingDeparture);
}

// One run from Watford Junction to Euston, the train of most rows.
const std::vector<database::Stop> kToEuston = {ttStop("WATFDJ", "", "0700", "", "0700"),
                                               ttStop("EUSTON", "0720", "", "0721", "")};
// The same departure from Watford Junction as kToEuston, but with no call at EUSTON. As an overlay
// it keeps the train running on its date and takes it away from Euston.
const std::vector<database::Stop> kToMarylebone = {ttStop("WATFDJ", "", "0700", "", "0700"),
                                                   ttStop("MARYLBN", "0730", "", "0730", "")};

struct ResolveCase {
  const char* Name;
  std::vector<TtService> Services;
  const char* Date;
  RunState Want;
  const char* WantHeadcode;  // of the winner; "" when none
};

// Three rules apply in turn: the indicator's letter in alphabetical order (C, N, O, P), then VSTP
// before SCHEDULE, then the highest _id. Several rows give the loser the advantage under a later
// rule, so that only the right order passes. In the overlay row the permanent has Id 2 and the
// overlay Id 1, and the overlay must still win.
TEST(TimetableRules, TheLowestIndicatorWinsThenVstpThenTheLastStored) {
  const ResolveCase cases[] = {
      {"a permanent schedule alone",
       {{"C10001", "P", false, "1P01", "2025-05-01", "2025-05-31", kEveryDay, kToEuston, 1}},
       "2025-05-19",
       RunState::Runs,
       "1P01"},
      {"an overlay over the permanent",
       {{"C10001", "P", false, "1P01", "2025-05-01", "2025-05-31", kEveryDay, kToEuston, 2},
        {"C10001", "O", false, "1O01", "2025-05-19", "2025-05-19", kEveryDay, kToEuston, 1}},
       "2025-05-19",
       RunState::Runs,
       "1O01"},
      {"a new schedule over an overlay",
       {{"C10001", "O", false, "1O01", "2025-05-01", "2025-05-31", kEveryDay, kToEuston, 1},
        {"C10001", "N", false, "1N01", "2025-05-01", "2025-05-31", kEveryDay, kToEuston, 2}},
       "2025-05-19",
       RunState::Runs,
       "1N01"},
      {"a new schedule over the permanent",
       {{"C10001", "N", false, "1N01", "2025-05-01", "2025-05-31", kEveryDay, kToEuston, 1},
        {"C10001", "P", false, "1P01", "2025-05-01", "2025-05-31", kEveryDay, kToEuston, 2}},
       "2025-05-19",
       RunState::Runs,
       "1N01"},
      {"a cancellation over a new schedule",
       {{"C10001", "N", true, "1N01", "2025-05-01", "2025-05-31", kEveryDay, kToEuston, 2},
        {"C10001", "C", false, "", "2025-05-19", "2025-05-19", kEveryDay, {}, 1}},
       "2025-05-19",
       RunState::Cancelled,
       ""},
      {"a VSTP cancellation that lists stops over an overlay: no stops",
       {{"C10001", "O", false, "1O01", "2025-05-01", "2025-05-31", kEveryDay, kToEuston, 1},
        {"C10001", "C", true, "", "2025-05-19", "2025-05-19", kEveryDay, kToEuston, 2}},
       "2025-05-19",
       RunState::Cancelled,
       ""},
      {"a VSTP schedule over a SCHEDULE one of the same letter, stored earlier",
       {{"C10001", "N", true, "1V01", "2025-05-19", "2025-05-19", kEveryDay, kToEuston, 1},
        {"C10001", "N", false, "1N01", "2025-05-19", "2025-05-19", kEveryDay, kToEuston, 2}},
       "2025-05-19",
       RunState::Runs,
       "1V01"},
      {"the letter before the feed: a SCHEDULE overlay over a VSTP permanent",
       {{"C10001", "P", true, "1V01", "2025-05-01", "2025-05-31", kEveryDay, kToEuston, 2},
        {"C10001", "O", false, "1O01", "2025-05-19", "2025-05-19", kEveryDay, kToEuston, 1}},
       "2025-05-19",
       RunState::Runs,
       "1O01"},
      {"the same letter and feed: the highest _id, listed first",
       {{"C10001", "O", true, "1O02", "2025-05-19", "2025-05-19", kEveryDay, kToEuston, 9},
        {"C10001", "O", true, "1O01", "2025-05-19", "2025-05-19", kEveryDay, kToEuston, 3}},
       "2025-05-19",
       RunState::Runs,
       "1O02"},
      {"another train's schedule is no candidate",
       {{"C10002", "P", false, "1P02", "2025-05-01", "2025-05-31", kEveryDay, kToEuston, 1}},
       "2025-05-19",
       RunState::NoSchedule,
       ""},
      {"an indicator of no known letter takes no part",
       {{"C10001", "X", false, "1X01", "2025-05-01", "2025-05-31", kEveryDay, kToEuston, 2},
        {"C10001", "P", false, "1P01", "2025-05-01", "2025-05-31", kEveryDay, kToEuston, 1}},
       "2025-05-19",
       RunState::Runs,
       "1P01"},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The stored services are a temporary, destroyed at the end of this statement, while the run
    // is read on the lines below. The run therefore has to own its texts and stops and not point
    // into the list.
    const timetable::TrainRun run =
        timetable::ResolveTrain(ttStored(c.Services), "C10001", ttDate(c.Date));
    EXPECT_EQ(run.State, c.Want);
    EXPECT_EQ(run.Headcode, c.WantHeadcode);
    // The run carries the UID and date that were asked for, even when nothing applies: the row
    // that stores only C10002 still expects C10001 here.
    EXPECT_EQ(run.TrainUid, "C10001");
    EXPECT_EQ(timetable::FormatDate(run.RunDate), c.Date);
    // Stops are present exactly when the train runs. The VSTP cancellation row stores kToEuston,
    // so this fails if a cancellation's own stops are passed on.
    EXPECT_EQ(run.Stops.empty(), c.Want != RunState::Runs);
  }
}

// A service is a candidate when the date lies within its first and last days and its days run
// include that weekday; only then do the letters compete. On Tuesday 2025-05-27 the overlay's
// dates fit but its days do not, so the permanent's 1P01 applies. On Wednesday the 28th both fit,
// and O comes before P.
TEST(TimetableRules, DatesAndDaysRunBoundTheCandidates) {
  // Mondays to Fridays in May, cancelled from Saturday 17 to Tuesday 20 (a C of four days),
  // with an overlay on Wednesdays of the week after.
  const std::vector<TtService> services = {
      {"C10001",
       "P",
       false,
       "1P01",
       "2025-05-01",
       "2025-05-31",
       {"m", "t", "w", "th", "f"},
       kToEuston,
       1},
      {"C10001", "C", false, "", "2025-05-17", "2025-05-20", kEveryDay, {}, 2},
      {"C10001", "O", false, "1O01", "2025-05-26", "2025-05-30", {"w"}, kToMarylebone, 3},
  };
  struct Case {
    const char* Date;
    RunState Want;
    const char* WantHeadcode;
  };
  // The dates stand on both sides of each edge, on weekdays that isolate what is tested. The one
  // after the end is 2 June because 31 May is a Saturday and 1 June a Sunday, when the permanent
  // would not run anyway. 30 April is a Wednesday, so only the start date can rule it out.
  const Case cases[] = {
      {"2025-04-30", RunState::NoSchedule, ""},  // the day before the first
      {"2025-05-01", RunState::Runs, "1P01"},    // the first day, a Thursday
      {"2025-05-16", RunState::Runs, "1P01"},    // Friday, the day before the cancellation
      {"2025-05-17", RunState::Cancelled, ""},   // its first day (the P does not run Saturdays)
      {"2025-05-19", RunState::Cancelled, ""},   // Monday, within it
      {"2025-05-20", RunState::Cancelled, ""},   // its last day
      {"2025-05-21", RunState::Runs, "1P01"},    // the day after
      {"2025-05-24", RunState::NoSchedule, ""},  // Saturday, outside the days run
      {"2025-05-25", RunState::NoSchedule, ""},  // Sunday
      {"2025-05-27", RunState::Runs, "1P01"},    // Tuesday: the overlay is for Wednesdays
      {"2025-05-28", RunState::Runs, "1O01"},    // Wednesday
      {"2025-05-30", RunState::Runs, "1P01"},    // the overlay's last day is a Friday
      {"2025-06-02", RunState::NoSchedule, ""},  // a Monday after the last day
  };
  // Built once, since the dates all ask about the same services, and because the check after the
  // loop copies the first one, the permanent.
  const std::vector<StoredService> stored = ttStored(services);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Date);
    const timetable::TrainRun run = timetable::ResolveTrain(stored, "C10001", ttDate(c.Date));
    EXPECT_EQ(run.State, c.Want);
    EXPECT_EQ(run.Headcode, c.WantHeadcode);
  }

  // A service whose end date did not parse (the zero instant) applies on no day.
  StoredService noEnd = stored[0];
  noEnd.Service.ScheduleEndDate = database::Instant{};
  // 2025-05-19 is a Monday inside the permanent's dates, so the zeroed end is the only thing that
  // can make this false. AppliesOn is asked directly because ResolveTrain would also meet the
  // cancellation covering that day.
  EXPECT_FALSE(timetable::AppliesOn(noEnd.Service, ttDate("2025-05-19")));
}

struct TimesCase {
  const char* Name;
  const char* Date;
  std::vector<database::Stop> Stops;
  std::vector<std::string> Want;  // ttStopText of each stop
};

// Stored times are four digits with no date, so the day has to come from their order along the
// run. After 2359, a departure at 0001 belongs to the next day, and so do 0040 and 0105 after it.
// A public time goes on the day that puts it next to its working time instead: working 0000 on the
// 11th with public 2359 gives 23:59 on the 10th.
TEST(TimetableRules, TimesFallOnTheirDaysInLondon) {
  // Two rows need care when the day rule changes. Public 1158 at WATFDJ is earlier than the 1159
  // before it, yet must not move to the next day. In spring the stored times rise from 0131 to
  // 0230 while their moments go from 02:31 to 02:30, so a step back between moments does not mean
  // midnight has passed.
  const TimesCase cases[] = {
      {"a summer morning",
       "2025-05-19",
       {ttStop("WATFDJ", "", "0724", "", "0724"), ttStop("EUSTON", "0745", "", "0746", "")},
       {"WATFDJ - 2025-05-19T07:24:00+01:00 - 2025-05-19T07:24:00+01:00",
        "EUSTON 2025-05-19T07:46:00+01:00 - 2025-05-19T07:45:00+01:00 -"}},
      {"a run past midnight, a pass between, a departure after midnight from a stop reached "
       "before it",
       "2025-01-10",
       {ttStop("EUSTON", "", "2330", "", "2330"), ttStop("WMBYDC", "", ""),
        ttStop("WATFDJ", "2359", "0001", "2359", "0001"),
        ttStop("MKNSCEN", "0040", "0042", "0040", "0042"), ttStop("RUGBY", "0105", "", "0105", "")},
       {"EUSTON - 2025-01-10T23:30:00+00:00 - 2025-01-10T23:30:00+00:00", "WMBYDC - - - -",
        "WATFDJ 2025-01-10T23:59:00+00:00 2025-01-11T00:01:00+00:00 2025-01-10T23:59:00+00:00 "
        "2025-01-11T00:01:00+00:00",
        "MKNSCEN 2025-01-11T00:40:00+00:00 2025-01-11T00:42:00+00:00 2025-01-11T00:40:00+00:00 "
        "2025-01-11T00:42:00+00:00",
        "RUGBY 2025-01-11T01:05:00+00:00 - 2025-01-11T01:05:00+00:00 -"}},
      {"public times a minute or two off the working ones stay beside them, across midnight too",
       "2025-01-10",
       {ttStop("EUSTON", "", "1159", "", "1159"), ttStop("WATFDJ", "1200", "2359", "1158", "0001"),
        ttStop("MKNSCEN", "0000", "", "2359", "")},
       {"EUSTON - 2025-01-10T11:59:00+00:00 - 2025-01-10T11:59:00+00:00",
        "WATFDJ 2025-01-10T11:58:00+00:00 2025-01-11T00:01:00+00:00 2025-01-10T12:00:00+00:00 "
        "2025-01-10T23:59:00+00:00",
        "MKNSCEN 2025-01-10T23:59:00+00:00 - 2025-01-11T00:00:00+00:00 -"}},
      {"public 0000 is no public time; working 0000 is midnight",
       "2025-01-10",
       {ttStop("EUSTON", "", "2345", "", "2345"), ttStop("WATFDJ", "0000", "0001", "0000", "0000")},
       {"EUSTON - 2025-01-10T23:45:00+00:00 - 2025-01-10T23:45:00+00:00",
        "WATFDJ - - 2025-01-11T00:00:00+00:00 2025-01-11T00:01:00+00:00"}},
      {"spring: the missing hour is read at the offset before it, and a run crosses the change",
       "2025-03-30",
       {ttStop("EUSTON", "", "0030"), ttStop("WATFDJ", "0130", "0131"),
        ttStop("MKNSCEN", "0230", "0232"), ttStop("RUGBY", "0310", "")},
       {"EUSTON - - - 2025-03-30T00:30:00+00:00",
        "WATFDJ - - 2025-03-30T02:30:00+01:00 2025-03-30T02:31:00+01:00",
        "MKNSCEN - - 2025-03-30T02:30:00+01:00 2025-03-30T02:32:00+01:00",
        "RUGBY - - 2025-03-30T03:10:00+01:00 -"}},
      {"autumn: the repeated hour is its first occurrence, and a run of the day before crosses "
       "the change",
       "2025-10-25",
       {ttStop("EUSTON", "", "2330"), ttStop("WATFDJ", "0030", "0031"),
        ttStop("MKNSCEN", "0130", "0132"), ttStop("RUGBY", "0230", "")},
       {"EUSTON - - - 2025-10-25T23:30:00+01:00",
        "WATFDJ - - 2025-10-26T00:30:00+01:00 2025-10-26T00:31:00+01:00",
        "MKNSCEN - - 2025-10-26T01:30:00+01:00 2025-10-26T01:32:00+01:00",
        "RUGBY - - 2025-10-26T02:30:00+00:00 -"}},
  };
  for (const TimesCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The service starts and ends on the row's one date, yet some of its stops fall on the day
    // after. The dates and days run bound the day the run starts, not the day of each stop.
    const std::vector<StoredService> stored =
        ttStored({{"C10001", "P", false, "1P01", c.Date, c.Date, kEveryDay, c.Stops, 1}});
    const timetable::TrainRun run = timetable::ResolveTrain(stored, "C10001", ttDate(c.Date));
    // Fatal, unlike the other checks of a run: without a running train there are no stops to
    // compare, and the list below would only add noise. It also ends the test, so the rows after a
    // failing one are not tried.
    ASSERT_EQ(run.State, RunState::Runs);
    std::vector<std::string> got;
    for (const timetable::TimedStop& s : run.Stops) got.push_back(ttStopText(s));
    // Comparing whole lists checks the number and order of the stops as well. A pass must keep its
    // place as "WMBYDC - - - -" and not be dropped.
    EXPECT_EQ(got, c.Want);
  }
}

TEST(TimetableRules, LondonMomentsAcrossTheClockChanges) {
  struct Case {
    const char* Date;
    // Minutes as the clock reads them from the date's midnight, not time elapsed. On 2025-10-26,
    // 150 means 02:30 although 210 minutes have really gone by, because an hour repeats. 1440 or
    // more runs into the next day.
    int Minutes;
    const char* Want;
  };
  // On 2025-03-30 the clock goes from 01:00 to 02:00. Minute 90, read at the offset before the
  // change, is 01:30 UTC and so shows as 02:30+01:00. Minute 150 is 02:30 at the new offset, the
  // same moment, which is why two rows expect one text.
  const Case cases[] = {
      {"2025-01-10", 7 * 60 + 24, "2025-01-10T07:24:00+00:00"},
      {"2025-03-30", 30, "2025-03-30T00:30:00+00:00"},
      {"2025-03-30", 90, "2025-03-30T02:30:00+01:00"},  // 01:30 does not exist that day
      {"2025-03-30", 150, "2025-03-30T02:30:00+01:00"},
      {"2025-10-26", 30, "2025-10-26T00:30:00+01:00"},
      {"2025-10-26", 90, "2025-10-26T01:30:00+01:00"},  // the first of the two 01:30s
      {"2025-10-26", 150, "2025-10-26T02:30:00+00:00"},
      {"2025-05-31", 1440 + 15, "2025-06-01T00:15:00+01:00"},  // past midnight, into June
      // After 2037, where the zone data's list of changes ends, by the rule still in force.
      {"2040-07-01", 12 * 60, "2040-07-01T12:00:00+01:00"},
      {"2040-12-01", 12 * 60, "2040-12-01T12:00:00+00:00"},
      {"2040-03-25", 90, "2040-03-25T02:30:00+01:00"},
      {"2040-10-28", 90, "2040-10-28T01:30:00+01:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Date) + " +" + std::to_string(c.Minutes));
    EXPECT_EQ(timetable::FormatMoment(timetable::LondonMoment(ttDate(c.Date), c.Minutes)), c.Want);
  }
  // The instant itself: 01:30 of the missing hour is 01:30 UTC.
  EXPECT_EQ(timetable::LondonMoment(ttDate("2025-03-30"), 90),
            (timetable::LocalMoment{1743298200, 3600}));
  // The moments above come back as plain values with no place for an error, so whether the zone
  // data loads is checked by itself.
  EXPECT_TRUE(timetable::LoadLondonZone().Ok());
}

struct CallsCase {
  const char* Name;
  std::vector<TtService> Services;
  std::vector<std::string> Tiplocs;
  const char* Date;
  // Clock texts as ParseClock takes them. Both ends belong to the window, so a full day is 00:00
  // to 23:59; 24:00 is refused.
  const char* From;
  const char* To;
  // "UID run-date moment stop origin-destination" of each call, in order.
  std::vector<std::string> Want;
};

// A call is placed by its departure, or by its arrival where the train ends, and by the public
// time where the stop has one. C30002 leaves at 0822 working and 0821 public, so it counts at
// 08:21. That ties with C30001, which is stored after it but listed first by UID.
TEST(TimetableRules, CallsAtAPlaceInAWindow) {
  // A run from Euston on Fridays, past midnight to Rugby.
  const TtService lateFriday = {
      "C20001",
      "P",
      false,
      "1L01",
      "2025-05-01",
      "2025-05-31",
      {"f"},
      {ttStop("EUSTON", "", "2330", "", "2330"), ttStop("WATFDJ", "2350", "0015", "2350", "0015"),
       ttStop("RUGBY", "0105", "", "0105", "")},
      1};
  // Together these cover the whole run, so in the rows that share them only the date and window
  // decide which calls appear.
  const std::vector<std::string> lateFridayStops = {"WATFDJ", "RUGBY", "EUSTON"};
  // Each train must be resolved from all its services before its stops are matched to the place.
  // On 2025-05-19 C10001's permanent calls at EUSTON but its overlay does not, so picking services
  // by place first would miss the overlay and list a train that is not coming. The run of the day
  // before matters too: Saturday 24 May at 00:15 belongs to Friday's train.
  const CallsCase cases[] = {
      {"time order, then UID; public before working; a staff stop's working time; a pass is no "
       "call",
       {{"C30003",
         "P",
         false,
         "2C03",
         "2025-05-01",
         "2025-05-31",
         kEveryDay,
         {ttStop("EUSTON", "", "0800"), ttStop("WATFDJ", "", ""), ttStop("TRING", "0830", "")},
         1},
        {"C30002",
         "P",
         false,
         "2C02",
         "2025-05-01",
         "2025-05-31",
         kEveryDay,
         {ttStop("EUSTON", "", "0800", "", "0800"),
          ttStop("WATFDJ", "0820", "0822", "0820", "0821"),
          ttStop("TRING", "0840", "", "0840", "")},
         1},
        {"C30004",
         "P",
         false,
         "2C04",
         "2025-05-01",
         "2025-05-31",
         kEveryDay,
         {ttStop("EUSTON", "", "0805"), ttStop("WATFDJ", "0825", "0826"),
          ttStop("TRING", "0845", "")},
         1},
        {"C30001",
         "P",
         false,
         "2C01",
         "2025-05-01",
         "2025-05-31",
         kEveryDay,
         {ttStop("EUSTON", "", "0801", "", "0801"), ttStop("WATFDJ", "0821", "", "0821", "")},
         1}},
       {"WATFDJ"},
       "2025-05-19",
       "00:00",
       "23:59",
       {"C30001 2025-05-19 2025-05-19T08:21:00+01:00 WATFDJ EUSTON-WATFDJ",
        "C30002 2025-05-19 2025-05-19T08:21:00+01:00 WATFDJ EUSTON-TRING",
        "C30004 2025-05-19 2025-05-19T08:26:00+01:00 WATFDJ EUSTON-TRING"}},
      {"the window's edges are in, the minutes beside them out; a station of two TIPLOCs",
       {{"C40001",
         "P",
         false,
         "2D01",
         "2025-05-01",
         "2025-05-31",
         kEveryDay,
         {ttStop("WATFDJ", "", "0659", "", "0659"), ttStop("EUSTON", "0720", "", "0720", "")},
         1},
        {"C40002",
         "P",
         false,
         "2D02",
         "2025-05-01",
         "2025-05-31",
         kEveryDay,
         {ttStop("WATFDJ", "", "0700", "", "0700"), ttStop("EUSTON", "0720", "", "0720", "")},
         1},
        {"C40003",
         "P",
         false,
         "2D03",
         "2025-05-01",
         "2025-05-31",
         kEveryDay,
         {ttStop("WATFDC", "", "0759", "", "0759"), ttStop("EUSTON", "0820", "", "0820", "")},
         1},
        {"C40004",
         "P",
         false,
         "2D04",
         "2025-05-01",
         "2025-05-31",
         kEveryDay,
         {ttStop("WATFDJ", "", "0800", "", "0800"), ttStop("EUSTON", "0820", "", "0820", "")},
         1}},
       {"WATFDJ", "WATFDC"},
       "2025-05-19",
       "07:00",
       "07:59",
       {"C40002 2025-05-19 2025-05-19T07:00:00+01:00 WATFDJ WATFDJ-EUSTON",
        "C40003 2025-05-19 2025-05-19T07:59:00+01:00 WATFDC WATFDC-EUSTON"}},
      {"an overlay that goes another way leaves the train out, and so does a cancellation (one "
       "that lists the stops too)",
       {{"C10001", "P", false, "1P01", "2025-05-01", "2025-05-31", kEveryDay, kToEuston, 1},
        {"C10001", "O", false, "1O01", "2025-05-19", "2025-05-19", kEveryDay, kToMarylebone, 2},
        {"C10002", "P", false, "1P02", "2025-05-01", "2025-05-31", kEveryDay, kToEuston, 1},
        {"C10002", "C", true, "", "2025-05-18", "2025-05-20", kEveryDay, kToEuston, 2}},
       {"EUSTON"},
       "2025-05-19",
       "00:00",
       "23:59",
       {}},
      {"the same trains the day after: both back",
       {{"C10001", "P", false, "1P01", "2025-05-01", "2025-05-31", kEveryDay, kToEuston, 1},
        {"C10001", "O", false, "1O01", "2025-05-19", "2025-05-19", kEveryDay, kToMarylebone, 2},
        {"C10002", "P", false, "1P02", "2025-05-01", "2025-05-31", kEveryDay, kToEuston, 1},
        {"C10002", "C", false, "", "2025-05-18", "2025-05-20", kEveryDay, {}, 2}},
       {"EUSTON"},
       "2025-05-21",
       "00:00",
       "23:59",
       {"C10001 2025-05-21 2025-05-21T07:21:00+01:00 EUSTON WATFDJ-EUSTON",
        "C10002 2025-05-21 2025-05-21T07:21:00+01:00 EUSTON WATFDJ-EUSTON"}},
      {"Saturday after midnight: Friday's run, though the train does not run on Saturdays; a "
       "stop reached before midnight and left after it is placed by its departure",
       {lateFriday},
       lateFridayStops,
       "2025-05-24",
       "00:00",
       "23:59",
       {"C20001 2025-05-23 2025-05-24T00:15:00+01:00 WATFDJ EUSTON-RUGBY",
        "C20001 2025-05-23 2025-05-24T01:05:00+01:00 RUGBY EUSTON-RUGBY"}},
      {"Friday's late window holds only the calls before midnight",
       {lateFriday},
       lateFridayStops,
       "2025-05-23",
       "23:00",
       "23:59",
       {"C20001 2025-05-23 2025-05-23T23:30:00+01:00 EUSTON EUSTON-RUGBY"}},
      {"Friday's early hours: no run of Thursday to bring in",
       {lateFriday},
       lateFridayStops,
       "2025-05-23",
       "00:00",
       "02:00",
       {}},
      {"a loop that calls twice gives two calls",
       {{"C50001",
         "P",
         false,
         "2L01",
         "2025-05-01",
         "2025-05-31",
         kEveryDay,
         {ttStop("LVRPLSH", "", "0800", "", "0800"),
          ttStop("MRGTJ", "0810", "0811", "0810", "0811"),
          ttStop("LVRPLSH", "0830", "", "0830", "")},
         1}},
       {"LVRPLSH"},
       "2025-05-19",
       "00:00",
       "23:59",
       {"C50001 2025-05-19 2025-05-19T08:00:00+01:00 LVRPLSH LVRPLSH-LVRPLSH",
        "C50001 2025-05-19 2025-05-19T08:30:00+01:00 LVRPLSH LVRPLSH-LVRPLSH"}},
      {"autumn: a window in the repeated hour is its first occurrence",
       {{"C60001",
         "P",
         false,
         "2A01",
         "2025-10-01",
         "2025-10-31",
         kEveryDay,
         {ttStop("EUSTON", "", "0030"), ttStop("WATFDJ", "0130", "0131"),
          ttStop("RUGBY", "0230", "")},
         1}},
       {"EUSTON", "WATFDJ", "RUGBY"},
       "2025-10-26",
       "01:00",
       "01:59",
       {"C60001 2025-10-26 2025-10-26T01:31:00+01:00 WATFDJ EUSTON-RUGBY"}},
      {"spring: the window is read by the times' rule, so stored 01:30 and 02:30 are one moment",
       {{"C60002",
         "P",
         false,
         "2S01",
         "2025-03-01",
         "2025-03-31",
         kEveryDay,
         {ttStop("EUSTON", "", "0030"), ttStop("WATFDJ", "0130", "0130"),
          ttStop("RUGBY", "0230", "")},
         1}},
       {"EUSTON", "WATFDJ", "RUGBY"},
       "2025-03-30",
       "02:00",
       "02:59",
       {"C60002 2025-03-30 2025-03-30T02:30:00+01:00 WATFDJ EUSTON-RUGBY",
        "C60002 2025-03-30 2025-03-30T02:30:00+01:00 RUGBY EUSTON-RUGBY"}},
  };
  for (const CallsCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The window is in minutes after midnight: 07:00 to 07:59 is 420 to 479, so departures at 419
    // and 480 stay out. value() throws on a malformed clock text, so a mistyped row cannot run
    // with a wrong window.
    const timetable::Window window{timetable::ParseClock(c.From).value(),
                                   timetable::ParseClock(c.To).value()};
    std::vector<std::string> got;
    for (const timetable::PlaceCall& call :
         timetable::CallsAt(ttStored(c.Services), c.Tiplocs, ttDate(c.Date), window)) {
      // The run date is printed beside the moment because they can differ by a day: Friday's run
      // of 2025-05-23 calls at RUGBY on 2025-05-24 at 01:05. The stop's TIPLOC shows which of
      // several places asked for was matched.
      got.push_back(call.TrainUid + " " + timetable::FormatDate(call.RunDate) + " " +
                    timetable::FormatMoment(call.At) + " " + call.Stop.Tiploc + " " + call.Origin +
                    "-" + call.Destination);
    }
    EXPECT_EQ(got, c.Want);
  }
}

// One table serves five readers. Many refused texts differ from a good one in a single respect:
// "+025-05-19" and "2025/05/19" have a date's ten characters, "-1:00" has a clock's five, and
// 1900-02-29 fails only because 1900 was not a leap year. "$ne" and "EUS.*" would mean something
// to a database query or a pattern, and must not pass as plain names.
TEST(TimetableRules, QueryTextsPassOnlyInTheirOwnShape) {
  enum class Kind { Date, Clock, TrainUid, Tiploc, Crs };
  struct Case {
    Kind What;
    // A std::string rather than a C string, so that a row can hold a zero byte. The date ending in
    // one is ten characters long, the right length, and would lose its last character as a C
    // string.
    std::string Text;
    std::string Want;  // the value read, "yes", or "none"
  };
  // Every character is a capital letter, which a TIPLOC or CRS may hold, so for those two only the
  // length can refuse it.
  const std::string overlong(1000, 'A');
  const Case cases[] = {
      {Kind::Date, "2025-05-19", "2025-05-19"},
      {Kind::Date, "2024-02-29", "2024-02-29"},
      {Kind::Date, "1900-01-01", "1900-01-01"},
      {Kind::Date, "2999-12-31", "2999-12-31"},
      {Kind::Date, "2025-02-29", "none"},
      {Kind::Date, "1900-02-29", "none"},
      {Kind::Date, "2025-13-01", "none"},
      {Kind::Date, "2025-04-31", "none"},
      {Kind::Date, "2025-05-00", "none"},
      {Kind::Date, "2025-5-1", "none"},
      {Kind::Date, "1899-12-31", "none"},
      {Kind::Date, "3000-01-01", "none"},
      {Kind::Date, "2025-05-19T00:00", "none"},
      {Kind::Date, "2025/05/19", "none"},
      {Kind::Date, "+025-05-19", "none"},
      {Kind::Date, std::string("2025-05-1\0", 10), "none"},
      {Kind::Date, "", "none"},
      {Kind::Clock, "07:24", "444"},
      {Kind::Clock, "00:00", "0"},
      {Kind::Clock, "23:59", "1439"},
      {Kind::Clock, "24:00", "none"},
      {Kind::Clock, "07:60", "none"},
      {Kind::Clock, "7:24", "none"},
      {Kind::Clock, "0724", "none"},
      {Kind::Clock, "07:24:00", "none"},
      {Kind::Clock, "-1:00", "none"},
      {Kind::TrainUid, "C12345", "yes"},
      {Kind::TrainUid, "V00123", "yes"},
      {Kind::TrainUid, "C1234", "none"},
      {Kind::TrainUid, "c12345", "none"},
      {Kind::TrainUid, "C123456", "none"},
      {Kind::TrainUid, "C1234{", "none"},
      {Kind::TrainUid, "$ne", "none"},
      {Kind::TrainUid, "C 2345", "none"},
      {Kind::TrainUid, overlong, "none"},
      {Kind::Tiploc, "EUSTON", "yes"},
      {Kind::Tiploc, "E", "yes"},
      {Kind::Tiploc, "WATFDJ1", "yes"},
      {Kind::Tiploc, "WATFDJ12", "none"},
      {Kind::Tiploc, "", "none"},
      {Kind::Tiploc, "EUS{", "none"},
      {Kind::Tiploc, "euston", "none"},
      {Kind::Tiploc, "$ne", "none"},
      {Kind::Tiploc, "EUS.*", "none"},
      {Kind::Tiploc, overlong, "none"},
      {Kind::Crs, "EUS", "yes"},
      {Kind::Crs, "EU", "none"},
      {Kind::Crs, "EUSX", "none"},
      {Kind::Crs, "eus", "none"},
      {Kind::Crs, "EU1", "none"},
      {Kind::Crs, "$ne", "none"},
      {Kind::Crs, overlong, "none"},
  };
  for (const Case& c : cases) {
    // Cut to 20 characters so that a failure on the 1000-letter text does not flood the output; a
    // shorter text, even an empty one, is shown whole.
    SCOPED_TRACE(c.Text.substr(0, 20));
    // A refusal leaves this as it is and an acceptance overwrites it, so one comparison at the end
    // serves each kind. A new Kind without its own case below would read as "none" for any text.
    std::string got = "none";
    switch (c.What) {
      case Kind::Date:
        // Formatting the parsed date back checks its value as well as its acceptance: a reader
        // that swapped month and day would fail on 2024-02-29.
        if (auto d = timetable::ParseDate(c.Text)) got = timetable::FormatDate(*d);
        break;
      case Kind::Clock:
        // The number shows how the clock was read: 07:24 is 7 * 60 + 24 = 444, and 23:59 is 1439,
        // the highest accepted.
        if (auto m = timetable::ParseClock(c.Text)) got = std::to_string(*m);
        break;
      case Kind::TrainUid:
        if (timetable::IsTrainUid(c.Text)) got = "yes";
        break;
      case Kind::Tiploc:
        if (timetable::IsTiploc(c.Text)) got = "yes";
        break;
      case Kind::Crs:
        if (timetable::IsCrs(c.Text)) got = "yes";
        break;
    }
    EXPECT_EQ(got, c.Want);
  }
}

}  // namespace
