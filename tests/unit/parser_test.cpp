// Converting message bodies into timetable records, with the log entries each step writes.
#include "vstp/parser.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "log/log.h"
#include "pkg/database/bson.h"
#include "support/log_capture.h"
#include "support/sample.h"

namespace {

using database::Instant;
using database::InstantFromDate;
using Lines = std::vector<std::string>;

// Runs f with every entry captured, at the given threshold, and returns "LEVEL message" lines.
Lines logged(const std::function<void()>& f, Level threshold = Level::Debug) {
  // The threshold is global and shared by the tests, so the old value is kept here and put back
  // once f has run. Without that, a call at Info would leave later tests without the Debug entries
  // they expect.
  Level before = Msg.threshold;
  Msg.threshold = threshold;
  // Capture starts after the new threshold is in force, and Stop comes before the old one returns,
  // so what is collected is what f wrote at the requested level.
  LogCapture cap;
  f();
  cap.Stop();
  Msg.threshold = before;
  return cap.Lines();
}

// One input with the number and the complete log it must give. Log is compared as a whole, so an
// extra, missing or reordered entry fails the case just as a wrong number does.
struct SpeedCase {
  const char* In;
  int32_t Want;
  Lines Log;
};

// The text is looked up in the correction table, then parsed as a whole decimal int32_t. "224" is
// listed and gives 100, while "0224" is not, as the lookup goes by exact text, and so parses to
// 224. Text outside the table goes on unchanged, sign included. An empty string gives 0 with its
// own message and no Corrected Speed entry. Text that is not wholly a number, or lies outside the
// int32_t range, gives 0 with a warning that quotes it.
TEST(ParseSpeed, CorrectsThroughTheTableAndParses) {
  const SpeedCase cases[] = {
      {"75", 75, {"DEBUG CIFSpeed Input: '75'", "DEBUG Corrected Speed: 75"}},
      {"224", 100, {"DEBUG CIFSpeed Input: '224'", "DEBUG Corrected Speed: 100"}},
      {"417", 186, {"DEBUG CIFSpeed Input: '417'", "DEBUG Corrected Speed: 186"}},
      {"56", 20, {"DEBUG CIFSpeed Input: '56'", "DEBUG Corrected Speed: 20"}},
      {"22", 10, {"DEBUG CIFSpeed Input: '22'", "DEBUG Corrected Speed: 10"}},
      {"", 0, {"DEBUG CIFSpeed Input: ''", "DEBUG Speed data not provided"}},
      {"fast",
       0,
       {"DEBUG CIFSpeed Input: 'fast'", "DEBUG Corrected Speed: fast",
        "WARN Unable to parse speed: fast, returning 0"}},
      // No trimming, so " 224" is neither in the table nor a number.
      {" 224",
       0,
       {"DEBUG CIFSpeed Input: ' 224'", "DEBUG Corrected Speed:  224",
        "WARN Unable to parse speed:  224, returning 0"}},
      {"0224", 224, {"DEBUG CIFSpeed Input: '0224'", "DEBUG Corrected Speed: 0224"}},
      {"+75", 75, {"DEBUG CIFSpeed Input: '+75'", "DEBUG Corrected Speed: +75"}},
      {"-12", -12, {"DEBUG CIFSpeed Input: '-12'", "DEBUG Corrected Speed: -12"}},
      {"2147483647",
       2147483647,
       {"DEBUG CIFSpeed Input: '2147483647'", "DEBUG Corrected Speed: 2147483647"}},
      {"-2147483648",
       INT32_MIN,
       {"DEBUG CIFSpeed Input: '-2147483648'", "DEBUG Corrected Speed: -2147483648"}},
      {"2147483648",
       0,
       {"DEBUG CIFSpeed Input: '2147483648'", "DEBUG Corrected Speed: 2147483648",
        "WARN Unable to parse speed: 2147483648, returning 0"}},
      {"99999999999999999999999",
       0,
       {"DEBUG CIFSpeed Input: '99999999999999999999999'",
        "DEBUG Corrected Speed: 99999999999999999999999",
        "WARN Unable to parse speed: 99999999999999999999999, returning 0"}},
      {"-",
       0,
       {"DEBUG CIFSpeed Input: '-'", "DEBUG Corrected Speed: -",
        "WARN Unable to parse speed: -, returning 0"}},
      {"7 5",
       0,
       {"DEBUG CIFSpeed Input: '7 5'", "DEBUG Corrected Speed: 7 5",
        "WARN Unable to parse speed: 7 5, returning 0"}},
      {"7.5",
       0,
       {"DEBUG CIFSpeed Input: '7.5'", "DEBUG Corrected Speed: 7.5",
        "WARN Unable to parse speed: 7.5, returning 0"}},
  };
  for (const SpeedCase& c : cases) {
    // No case expects -1, so a result that was not assigned can't pass for one of the expected
    // zeros.
    int32_t got = -1;
    Lines log = logged([&] { got = parseSpeed(c.In); });
    EXPECT_EQ(got, c.Want) << "'" << c.In << "'";
    EXPECT_EQ(log, c.Log) << "'" << c.In << "'";
  }
}

// Checks results alone, since the log texts are covered above. In each pair the result differs
// from the plain number in the key, so a lost entry shows up: without its entry "22" would parse
// to 22 instead of 10.
TEST(ParseSpeed, EveryTableEntryMapsAsListed) {
  const std::pair<const char*, int32_t> table[] = {
      {"22", 10},   {"34", 15},   {"56", 20},  {"67", 30},  {"78", 35},   {"89", 40},
      {"101", 45},  {"112", 50},  {"123", 55}, {"134", 60}, {"157", 70},  {"168", 75},
      {"179", 80},  {"195", 87},  {"201", 90}, {"213", 95}, {"224", 100}, {"246", 110},
      {"280", 125}, {"314", 140}, {"417", 186}};
  // These calls run outside logged(), so no capture takes their entries. Info holds back the Debug
  // entries that each lookup writes.
  Msg.threshold = Level::Info;
  for (const auto& [feed, want] : table) EXPECT_EQ(parseSpeed(feed), want) << feed;
  // Sets Debug outright instead of restoring a saved value, so Debug is what the tests after this
  // one start with.
  Msg.threshold = Level::Debug;
}

// End picks the moment within the day: false for its first instant, true for its last nanosecond.
// Want is the zero Instant where the text is refused.
struct DateCase {
  const char* In;
  bool End;
  Instant Want;
  Lines Log;
};

TEST(ParseDate, StartAndEndOfDayOrTheZeroInstant) {
  // Builds a refused case: the zero instant, and an ERROR entry in place of the Parsed date one.
  // The input is quoted untouched in both entries, so the leading blank of " 2024-03-25" must show
  // up in the log too.
  auto bad = [](const char* in) {
    return DateCase{
        in,
        false,
        Instant{},
        {std::string("DEBUG Date Input: ") + in, std::string("ERROR Unable to parse date: ") + in}};
  };
  // Dates need four, two and two digits joined by hyphens, and the day must exist in its month.
  // 2000-02-29 passes because 2000 divides by 400, while 1900 divides by 100 but not by 400 and
  // has no 29 February. Blanks around the date, a sign, a one-digit month and a trailing time are
  // refused, not repaired.
  const DateCase cases[] = {
      {"2024-03-25",
       false,
       InstantFromDate(2024, 3, 25),
       {"DEBUG Date Input: 2024-03-25", "DEBUG Parsed date: 2024-03-25 00:00:00 +0000 UTC"}},
      {"2024-03-25",
       true,
       InstantFromDate(2024, 3, 25, 23, 59, 59, 999999999),
       {"DEBUG Date Input: 2024-03-25",
        "DEBUG Parsed date: 2024-03-25 23:59:59.999999999 +0000 UTC"}},
      {"2024-02-29",
       false,
       InstantFromDate(2024, 2, 29),
       {"DEBUG Date Input: 2024-02-29", "DEBUG Parsed date: 2024-02-29 00:00:00 +0000 UTC"}},
      {"2000-02-29",
       false,
       InstantFromDate(2000, 2, 29),
       {"DEBUG Date Input: 2000-02-29", "DEBUG Parsed date: 2000-02-29 00:00:00 +0000 UTC"}},
      bad("2024-02-30"),
      bad("2023-02-29"),
      bad("1900-02-29"),
      bad("2024-04-31"),
      bad("25/03/2024"),
      bad(" 2024-03-25"),
      bad("2024-03-25 "),
      bad("2024-3-25"),
      bad("2024-13-01"),
      bad("2024-00-10"),
      bad("2024-01-00"),
      bad("+024-03-25"),
      bad("2024-03-25T00:00:00Z"),
      bad(""),
  };
  for (const DateCase& c : cases) {
    Instant got;
    // Starting from a non-zero instant means a refused date passes only if parseDate really
    // returned the zero one.
    got.Seconds = 1;
    Lines log = logged([&] { got = parseDate(c.In, c.End); });
    EXPECT_EQ(got, c.Want) << "'" << c.In << "'";
    EXPECT_EQ(log, c.Log) << "'" << c.In << "'";
  }
  // The bad() cases run with End false only. With End true, the step to the last nanosecond of the
  // day must not be applied to the zero instant when the date is refused.
  Instant bad2;
  logged([&] { bad2 = parseDate("2024-02-30", true); });
  EXPECT_TRUE(bad2.IsZero()) << "a bad end date is the zero instant too";
}

// Want lists the day codes in week order. Warned is true where a '1' lies past offset 6.
struct DaysCase {
  const char* In;
  std::vector<std::string> Want;
  bool Warned;
};

// The byte offset picks the day, from 0 for "m" to 6 for "su", and only the character '1' sets it.
// Other bytes and a short string simply leave days out: in "xx1" the '1' is at offset 2, hence
// "w". In "1é1110" the é fills offsets 1 and 2, so the ones after it sit at 3, 4 and 5 and give
// "th", "f" and "s".
TEST(ParseDaysRun, OnesBecomeDayCodes) {
  const DaysCase cases[] = {
      {"1111100", {"m", "t", "w", "th", "f"}, false},
      {"0000011", {"s", "su"}, false},
      {"0000000", {}, false},
      {"1010100", {"m", "w", "f"}, false},
      {"1111111", {"m", "t", "w", "th", "f", "s", "su"}, false},
      {"", {}, false},
      {"10", {"m"}, false},
      {"xx1", {"w"}, false},
      // Byte offsets, not character counts: "é" takes two.
      {"1\xC3\xA9"
       "1110",
       {"m", "th", "f", "s"},
       false},
      // A "1" past offset 6 names no day and is dropped, with one warning.
      {"11111111", {"m", "t", "w", "th", "f", "s", "su"}, true},
      {"0000000111", {}, true},
      {"1\xC3\xA9"
       "11111",
       {"m", "th", "f", "s", "su"},
       true},
  };
  for (const DaysCase& c : cases) {
    std::vector<std::string> got;
    Lines log = logged([&] { got = parseDaysRun(c.In); });
    EXPECT_EQ(got, c.Want) << c.In;
    // The input is logged first and the warning follows once, however many flags were dropped:
    // "0000000111" has three past Sunday and still gets a single line.
    Lines want = {std::string("DEBUG daysRun Input: ") + c.In};
    if (c.Warned) {
      want.push_back(std::string("WARN Ignoring days run flags past Sunday in: ") + c.In);
    }
    EXPECT_EQ(log, want) << c.In;
  }
}

// Trimming comes first and covers Unicode white space as well as ASCII; then at most four bytes
// are kept, so "123000" loses its last two digits. If the limit falls inside a character, the cut
// moves back to where that character starts: "123é" is five bytes and keeps "123", while in
// "12é00" the é fills bytes three and four exactly and stays.
TEST(ParseTimeStrings, TrimsAndCutsToFourBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" ", ""},
      {"   \t\r\n\v\f", ""},
      {"123000", "1230"},
      {"1230 ", "1230"},
      {"\t123000\n", "1230"},
      {"1230", "1230"},
      {"12300", "1230"},
      {"\xC2\xA0"
       "123000\xE3\x80\x80",
       "1230"},  // no-break space, ideographic space
      {"\xE2\x80\xA8\xC2\x85"
       "0930",
       "0930"},  // line separator, next line
      {"\xE2\x80\x8A"
       "0930\xE2\x80\xAF",
       "0930"},  // hair space, narrow no-break space
      {"\xE1\x9A\x80"
       "0930\xE2\x81\x9F",
       "0930"},                          // ogham space mark, math space
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},  // zero-width space is not white space
      {"\xEF\xBB\xBF"
       "1230",
       "\xEF\xBB\xBF"
       "1"},  // nor is the byte order mark
      // One to three bytes after trimming are kept whole.
      {"1", "1"},
      {"12", "12"},
      {" 123 ", "123"},
      // The cut never splits a character.
      {"12\xC3\xA9"
       "00",
       "12\xC3\xA9"},
      {"123\xC3\xA9", "123"},
      {"1\xE2\x82\xAC"
       "00",
       "1\xE2\x82\xAC"},
      {"12\xE2\x82\xAC", "12"},
      {"\xF0\x9F\x9A\x82\xF0\x9F\x9A\x82", "\xF0\x9F\x9A\x82"},
      {"1\xF0\x9F\x9A\x82", "1"},
      {"\xFF\xFF\xFF\xFF\xFF", "\xFF\xFF\xFF\xFF"},  // not UTF-8: cut as bytes
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseTimeStrings(in), want) << "'" << in << "'";
}

// The arguments follow the field order of database::Stop, departures before arrivals and public
// before working, so each input row below can be read against its expected row.
upstreamApi::ScheduleLocation location(std::string pubDep, std::string wttDep, std::string pubArr,
                                       std::string wttArr, std::string tiploc) {
  upstreamApi::ScheduleLocation l;
  l.PublicDepartureTime = std::move(pubDep);
  l.ScheduledDepartureTime = std::move(wttDep);
  l.PublicArrivalTime = std::move(pubArr);
  l.ScheduledArrivalTime = std::move(wttArr);
  // Pass time and platform are the same in each location and have no counterpart in the expected
  // stops. If the pass time were used to fill a gap, "1303" would turn up in rows whose times must
  // be empty.
  l.ScheduledPassTime = "130330";
  l.CIFPlatform = "1";
  l.Tiploc.Tiploc.TiplocId = std::move(tiploc);
  return l;
}

// A stop is public when a public time is non-empty after trimming; working times don't count. The
// third row has working times 1306 and 1305 and is not public, while the fourth is public through
// its arrival alone. Times are trimmed and cut as in parseTimeStrings, but the tiploc is copied as
// it stands, so " ASCOTJN " keeps its blanks.
TEST(ParseStops, OneStopPerLocationInOrder) {
  std::vector<upstreamApi::ScheduleLocation> in = {
      location("1230 ", "123000", " ", "", "WOKNGHM"),
      location(" ", "\t", "", " ", " ASCOTJN "),  // working times only: not public
      location("", "130600", "", "130500", "X"),  // likewise
      location("", "", "1314", "131400", "STAINES"),
      location("", "", "", "", ""),
      location("\xC2\xA0", "", "", "", "Y"),  // no-break space only: not public
  };
  // A location with nothing in it still gives a stop, so positions in the result match positions
  // in the input.
  std::vector<database::Stop> want = {
      {"1230", "1230", "", "", true, "WOKNGHM"},
      {"", "", "", "", false, " ASCOTJN "},
      {"", "1306", "", "1305", false, "X"},
      {"", "", "1314", "1314", true, "STAINES"},
      {"", "", "", "", false, ""},
      {"", "", "", "", false, "Y"},
  };
  EXPECT_EQ(parseStops(in), want);
  EXPECT_TRUE(parseStops({}).empty());
}

// The entries follow the order of the work: body read, segments counted, then speed, start date,
// end date and days. Converting the locations writes no entry. The list is compared whole, so
// adding, moving or rewording an entry in the parser means changing it here as well.
TEST(UnmarshalData, ConvertsTheSampleWithItsLogEntries) {
  database::Service got;
  Lines log = logged([&] { got = unmarshalData(Fixture("vstp-create-speed.json")); });
  EXPECT_EQ(got, SampleService());
  EXPECT_EQ(log, (Lines{
                     "DEBUG Unmarshalling Complete",
                     "DEBUG ScheduleSegment length: 1",
                     "DEBUG Printing dataInput to console:",
                     "DEBUG CIFSpeed Input: '224'",
                     "DEBUG Corrected Speed: 100",
                     "DEBUG Date Input: 2024-03-25",
                     "DEBUG Parsed date: 2024-03-25 00:00:00 +0000 UTC",
                     "DEBUG Date Input: 2024-03-31",
                     "DEBUG Parsed date: 2024-03-31 23:59:59.999999999 +0000 UTC",
                     "DEBUG daysRun Input: 1111100",
                 }));
}

TEST(UnmarshalData, LogsFromTheParserAndNothingAtTheProductionLevel) {
  // logged() hands back text only, so the capture is used directly here to reach each entry's
  // Caller.
  LogCapture cap;
  Msg.threshold = Level::Debug;
  unmarshalData(Fixture("vstp-create-speed.json"));
  cap.Stop();
  auto entries = cap.Entries();
  // With no entries the loop below would pass without checking anything.
  ASSERT_FALSE(entries.empty());
  for (const LogEntry& e : entries) {
    // rfind from position 0 can match only at the very start, which makes this a prefix test; what
    // follows the colon is left open.
    EXPECT_EQ(e.Caller.rfind("vstp/parser.cpp:", 0), 0u) << e.Caller;
  }
  // The sample produces Debug entries only, as its full log in the test above shows, so nothing is
  // left at Info.
  EXPECT_EQ(logged([] { unmarshalData(Fixture("vstp-create-speed.json")); }, Level::Info), Lines{});
}

// Here the segment is present but its operator and speed are empty. Start and end fall on the same
// date, and the record still spans the whole day because the end moves to the last nanosecond. The
// train uid keeps its leading blank, as it is not trimmed the way times are.
TEST(UnmarshalData, EmptyOperatorBecomesUKAndEmptySpeedZero) {
  database::Service got;
  Lines log = logged([&] { got = unmarshalData(Fixture("vstp-create.json")); });
  EXPECT_EQ(got.Operator, "UK");
  EXPECT_EQ(got.PlanSpeed, 0);
  EXPECT_EQ(got.TrainUid, " 43876");
  EXPECT_EQ(got.Headcode, "2C90");
  EXPECT_EQ(got.DaysRun, (std::vector<std::string>{"s"}));
  EXPECT_EQ(got.ScheduleStartDate, InstantFromDate(2012, 12, 29));
  EXPECT_EQ(got.ScheduleEndDate, InstantFromDate(2012, 12, 29, 23, 59, 59, 999999999));
  EXPECT_EQ(got.Stops.size(), 5u);
  // A speed of 0 could also come from text that failed to parse, so this entry is what shows that
  // the empty-speed path was taken.
  EXPECT_NE(std::find(log.begin(), log.end(), "DEBUG Speed data not provided"), log.end());
}

// A failed read is logged but does not stop the conversion; the empty record goes through the same
// steps. With no segment parseSpeed is not reached, so its entries are absent. Both dates are
// empty text, so each logs an error and stays the zero instant.
TEST(UnmarshalData, EmptyBodyStillGivesARecord) {
  database::Service got;
  Lines log = logged([&] { got = unmarshalData(""); });
  // Apart from Vstp and Operator the record equals a default one. Nothing in it tells that the
  // read failed; only the log does.
  database::Service want;
  want.Vstp = true;
  want.Operator = "UK";
  EXPECT_EQ(got, want);
  EXPECT_EQ(log, (Lines{
                     "ERROR Unable to unmarshal message body: malformed JSON: Empty: no JSON found",
                     "DEBUG Unmarshalling Complete",
                     "WARN ScheduleSegment is nil",
                     "DEBUG ScheduleSegment length: 0",
                     "DEBUG Printing dataInput to console:",
                     "DEBUG Date Input: ",
                     "ERROR Unable to parse date: ",
                     "DEBUG Date Input: ",
                     "ERROR Unable to parse date: ",
                     "DEBUG daysRun Input: ",
                 }));
}

// Each Body must carry the train uid "C1" and the start date 2024-03-25, which the shared checks
// rely on, and differ only in its segment list.
struct SegmentCase {
  const char* Name;
  std::string Body;
  const char* Warning;  // the segment warning, or empty
};

class NoSegment : public testing::TestWithParam<SegmentCase> {};

// Values held by the schedule itself, such as the uid and start date, still arrive, while those
// taken from the first segment fall back to defaults.
TEST_P(NoSegment, GivesDefaultsAndWarns) {
  const SegmentCase& c = GetParam();
  database::Service got;
  Lines log = logged([&] { got = unmarshalData(c.Body); });
  EXPECT_EQ(got.Operator, "UK");
  EXPECT_EQ(got.Headcode, "");
  EXPECT_EQ(got.PowerType, "");
  EXPECT_EQ(got.PlanSpeed, 0);
  EXPECT_TRUE(got.Stops.empty());
  EXPECT_TRUE(got.Vstp);
  EXPECT_EQ(got.TrainUid, "C1");
  EXPECT_EQ(got.ScheduleStartDate, InstantFromDate(2024, 3, 25));
  // The bodies have no end date and no days, which is why the last three entries deal with empty
  // text.
  Lines want = {"DEBUG Unmarshalling Complete",
                std::string("WARN ") + c.Warning,
                "DEBUG ScheduleSegment length: 0",
                "DEBUG Printing dataInput to console:",
                "DEBUG Date Input: 2024-03-25",
                "DEBUG Parsed date: 2024-03-25 00:00:00 +0000 UTC",
                "DEBUG Date Input: ",
                "ERROR Unable to parse date: ",
                "DEBUG daysRun Input: "};
  EXPECT_EQ(log, want);  // parseSpeed is not called
}

// An absent key and a null both leave the list unset and warn "nil"; an empty array is a list that
// is there but has no elements, and warns "empty". The length entry says 0 in all three.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoSegment,
    testing::Values(
        SegmentCase{"Absent",
                    WithSchedule(R"("CIF_train_uid":"C1","schedule_start_date":"2024-03-25")"),
                    "ScheduleSegment is nil"},
        SegmentCase{"Null", WithSchedule(R"("CIF_train_uid":"C1","schedule_start_date":"2024-03-25",
                                    "schedule_segment":null)"),
                    "ScheduleSegment is nil"},
        SegmentCase{"Empty",
                    WithSchedule(R"("CIF_train_uid":"C1","schedule_start_date":"2024-03-25",
                                    "schedule_segment":[])"),
                    "ScheduleSegment is empty"}),
    [](const testing::TestParamInfo<SegmentCase>& i) { return std::string(i.param.Name); });

// A wrong type costs one field, not the message. CIF_speed is the number 75 instead of text, so it
// stays empty and the speed becomes 0, while the atoc_code and signalling_id beside it are used.
// The second segment would give "XC" and a speed of 100 if it were read by mistake.
TEST(UnmarshalData, MismatchIsLoggedAndTheRestConverted) {
  database::Service got;
  Lines log = logged([&] {
    got = unmarshalData(WithSchedule(R"("transaction_type":"Delete","CIF_train_uid":"C1",
        "schedule_segment":[{"CIF_speed":75,"atoc_code":"GW","signalling_id":"1A01"},
                            {"atoc_code":"XC","CIF_speed":"224"}])"));
  });
  EXPECT_EQ(got.TransactionType, "Delete");
  EXPECT_EQ(got.TrainUid, "C1");
  EXPECT_EQ(got.Operator, "GW") << "later segments are ignored";
  EXPECT_EQ(got.Headcode, "1A01");
  EXPECT_EQ(got.PlanSpeed, 0);
  ASSERT_GE(log.size(), 5u);
  // The error comes first because the body is read before anything is converted. Its path counts
  // list elements from zero.
  EXPECT_EQ(log[0],
            "ERROR Unable to unmarshal message body: wrong JSON type at "
            "VSTPCIFMsgV1.schedule.schedule_segment[0].CIF_speed: expected string, found number");
  EXPECT_EQ(log[1], "DEBUG Unmarshalling Complete");
  // The length counts both segments, although only the first is converted.
  EXPECT_EQ(log[2], "DEBUG ScheduleSegment length: 2");
  EXPECT_EQ(log[4], "DEBUG CIFSpeed Input: ''");
  EXPECT_EQ(log[5], "DEBUG Speed data not provided");
}

// Both keys are present with different values, so the result shows which one is used: "2C90" is
// taken and "9Z99" ignored.
TEST(UnmarshalData, HeadcodeComesFromTheSignallingId) {
  database::Service got;
  logged([&] {
    got = unmarshalData(WithSchedule(R"("schedule_segment":[{"signalling_id":"2C90",
                                        "CIF_headcode":"9Z99","CIF_power_type":"DMU"}])"));
  });
  EXPECT_EQ(got.Headcode, "2C90");
  EXPECT_EQ(got.PowerType, "DMU");
  EXPECT_TRUE(got.Stops.empty()) << "a segment without locations has no stops";
}

// The whole path into the stored form, on the sample.
TEST(UnmarshalData, SampleEncodesToTheStoredDocument) {
  database::Service s;
  logged([&] { s = unmarshalData(Fixture("vstp-create-speed.json")); }, Level::Info);
  bson_t doc;
  // The document lives on the stack and must be initialised before anything is appended;
  // bson_destroy at the end releases any heap memory it has grown into.
  bson_init(&doc);
  database::AppendService(&doc, s);
  // libbson allocates the returned string and the caller owns it, so it goes back through
  // bson_free.
  char* json = bson_as_relaxed_extended_json(&doc, nullptr);
  // Comparing text fixes the field order as well as the values. Empty times and a false isPublic
  // are left out of a stop, so ASCOTJN is stored with its tiploc alone. BSON dates hold whole
  // milliseconds, so the end date's .999999999 becomes .999.
  EXPECT_STREQ(json, R"({ "transactionType" : "Create", "stpIndicator" : "O", "vstp" : true, )"
                     R"("operator" : "SW", "trainUid" : "C12345", "headcode" : "1Z45", )"
                     R"("powerType" : "EMU", "planSpeed" : 100, )"
                     R"("scheduleStartDate" : { "$date" : "2024-03-25T00:00:00Z" }, )"
                     R"("scheduleEndDate" : { "$date" : "2024-03-31T23:59:59.999Z" }, )"
                     R"("daysRun" : [ "m", "t", "w", "th", "f" ], "stops" : [ )"
                     R"({ "publicDeparture" : "1251", "wttDeparture" : "1251", "isPublic" : true, )"
                     R"("tiploc" : "WOKNGHM" }, )"
                     R"({ "publicDeparture" : "1257", "wttDeparture" : "1257", )"
                     R"("publicArrival" : "1256", "wttArrival" : "1256", "isPublic" : true, )"
                     R"("tiploc" : "BRACKNL" }, )"
                     R"({ "tiploc" : "ASCOTJN" }, )"
                     R"({ "publicDeparture" : "1306", "wttDeparture" : "1306", )"
                     R"("publicArrival" : "1305", "wttArrival" : "1305", "isPublic" : true, )"
                     R"("tiploc" : "ASCOT" }, )"
                     R"({ "publicArrival" : "1314", "wttArrival" : "1314", "isPublic" : true, )"
                     R"("tiploc" : "STAINES" } ] })");
  bson_free(json);
  bson_destroy(&doc);
}

}  // namespace
