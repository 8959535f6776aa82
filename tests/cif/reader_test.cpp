// One line of a SCHEDULE file read into a record: a table of named cases for the reading rules.
#include "cif/reader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Reads one line through a reader shared by all calls, so each case also runs on whatever state
// earlier lines left in it. The padded buffer dies on return, so the record must not point into
// it.
CifRecord read(const std::string& line) {
  static CifReader reader;
  std::string padded = line;
  // Reserves kCifLinePadding bytes beyond the text, while the view passed to Read still ends at
  // the line's own length. Reserving may move the buffer, so data() is taken only afterwards.
  padded.reserve(line.size() + kCifLinePadding);
  CifRecord r;
  reader.Read(std::string_view(padded.data(), line.size()), r);
  return r;
}

// Builds a Create schedule that already has its full key. The inner text goes straight after the
// last key field, so it must be empty or start with a comma; the two closing braces end the
// schedule and the outer object.
std::string schedule(const std::string& inner) {
  return R"({"JsonScheduleV1":{"CIF_train_uid":"Z1","CIF_stp_indicator":"P",)"
         R"("schedule_start_date":"2025-05-19","transaction_type":"Create")" +
         inner + "}}";
}

// One row of the table below: a line, the kind it must be read as, and a name that identifies the
// row in a failure message.
struct KindCase {
  const char* Name;
  std::string Line;
  CifKind Kind;
  const char* Why;  // the start of Why, for Unreadable
};

TEST(CifReader, KindsOfLine) {
  // Most unreadable rows are a sound record with one thing spoiled, so the expected reason can be
  // tied to that one field. Dates are checked against the calendar, not just for shape: month 13
  // and 30 February both count as a missing key, as do blank values.
  const KindCase cases[] = {
      {"not JSON", "this is not JSON", CifKind::Unreadable, "not JSON"},
      {"not an object", "[1,2]", CifKind::Unreadable, "not a JSON object"},
      {"unknown record", R"({"JsonOtherV1":{}})", CifKind::Unreadable, "no record"},
      {"end", R"({"EOF":true})", CifKind::End, ""},
      {"association",
       R"({"JsonAssociationV1":{"transaction_type":"Create","main_train_uid":"Z1","assoc_train_uid":"Z2","assoc_start_date":"2025-05-19T00:00:00Z","location":"XMPL","CIF_stp_indicator":"P"}})",
       CifKind::Association, ""},
      {"association without its key", R"({"JsonAssociationV1":{"transaction_type":"Create"}})",
       CifKind::Unreadable, "an association without its key"},
      {"association without a location",
       R"({"JsonAssociationV1":{"transaction_type":"Create","main_train_uid":"Z1","assoc_train_uid":"Z2","assoc_start_date":"2025-05-19T00:00:00Z","location":" ","CIF_stp_indicator":"P"}})",
       CifKind::Unreadable, "an association without its key"},
      {"association with a bad start date",
       R"({"JsonAssociationV1":{"transaction_type":"Create","main_train_uid":"Z1","assoc_train_uid":"Z2","assoc_start_date":"2025-13-19T00:00:00Z","location":"XMPL","CIF_stp_indicator":"P"}})",
       CifKind::Unreadable, "an association without its key"},
      {"association that is not an object", R"({"JsonAssociationV1":[]})", CifKind::Unreadable,
       "an association that is not an object"},
      {"association of type Update",
       R"({"JsonAssociationV1":{"transaction_type":"Update","main_train_uid":"Z1","assoc_train_uid":"Z2","assoc_start_date":"2025-05-19T00:00:00Z","location":"XMPL","CIF_stp_indicator":"P"}})",
       CifKind::Unreadable, "unknown transaction type \"Update\""},
      {"full header", R"({"JsonTimetableV1":{"Metadata":{"type":"full","sequence":1}}})",
       CifKind::Header, ""},
      {"header without sequence", R"({"JsonTimetableV1":{"Metadata":{"type":"full"}}})",
       CifKind::Unreadable, "a header"},
      {"header of another type", R"({"JsonTimetableV1":{"Metadata":{"type":"x","sequence":1}}})",
       CifKind::Unreadable, "a header"},
      {"schedule", schedule(""), CifKind::Schedule, ""},
      {"schedule without uid",
       R"({"JsonScheduleV1":{"CIF_stp_indicator":"P","schedule_start_date":"2025-05-19","transaction_type":"Create"}})",
       CifKind::Unreadable, "a schedule without its key"},
      {"schedule with a blank uid",
       R"({"JsonScheduleV1":{"CIF_train_uid":"  ","CIF_stp_indicator":"P","schedule_start_date":"2025-05-19","transaction_type":"Create"}})",
       CifKind::Unreadable, "a schedule without its key"},
      {"schedule with a bad start date",
       R"({"JsonScheduleV1":{"CIF_train_uid":"Z1","CIF_stp_indicator":"P","schedule_start_date":"2025-02-30","transaction_type":"Create"}})",
       CifKind::Unreadable, "a schedule without its key"},
      {"schedule without STP indicator",
       R"({"JsonScheduleV1":{"CIF_train_uid":"Z1","schedule_start_date":"2025-05-19","transaction_type":"Create"}})",
       CifKind::Unreadable, "a schedule without its key"},
      // A schedule is created or deleted, never updated; only a TIPLOC has "Update".
      {"schedule of type Update",
       R"({"JsonScheduleV1":{"CIF_train_uid":"Z1","CIF_stp_indicator":"P","schedule_start_date":"2025-05-19","transaction_type":"Update"}})",
       CifKind::Unreadable, "unknown transaction type \"Update\""},
      {"unknown transaction type",
       R"({"JsonScheduleV1":{"CIF_train_uid":"Z1","CIF_stp_indicator":"P","schedule_start_date":"2025-05-19","transaction_type":"Amend"}})",
       CifKind::Unreadable, "unknown transaction type \"Amend\""},
      {"TIPLOC without code", R"({"TiplocV1":{"transaction_type":"Create","tiploc_code":null}})",
       CifKind::Unreadable, "a TIPLOC without"},
  };
  for (const KindCase& c : cases) {
    CifRecord r = read(c.Line);
    EXPECT_EQ(r.Kind, c.Kind) << c.Name;
    // rfind with position 0 can match only at the start, so this is a prefix test. An empty
    // expected text matches any reason, so rows of a readable kind do not check Why.
    EXPECT_EQ(r.Why.rfind(c.Why, 0), 0u) << c.Name << ": " << r.Why;
  }
}

TEST(CifReader, ReadingRules) {
  // Keys without case, lower-case transaction types, numbers for text, the segment as an array.
  CifRecord r = read(
      R"({"jsonschedulev1":{"cif_train_uid":"Z1","CIF_STP_INDICATOR":"O","schedule_start_date":"2025-05-19",)"
      R"("transaction_type":"create","atoc_code":null,"schedule_segment":[{"signalling_id":" 1A01 ",)"
      R"("CIF_speed":"075","CIF_power_type":""},{"signalling_id":"later"}]}})");
  ASSERT_EQ(r.Kind, CifKind::Schedule);
  EXPECT_EQ(r.Action, CifAction::Create);
  EXPECT_EQ(r.Schedule.StpIndicator, "O");
  // The value is trimmed, and it comes from the first element of the segment array; the second
  // one, "later", is ignored.
  EXPECT_EQ(r.Schedule.Headcode, "1A01");
  // Leading zeros do not make the number octal: "075" is 75, not 61.
  EXPECT_EQ(r.Schedule.PlanSpeed, 75);
  EXPECT_EQ(r.Schedule.PowerType, "");
  // A null operator code falls back to "UK" and does not stay empty.
  EXPECT_EQ(r.Schedule.Operator, "UK");
  EXPECT_FALSE(r.Schedule.Vstp);

  struct Speed {
    const char* Value;
    int32_t Want;
  };
  // Each Value is raw JSON, so the inner quotes decide whether the reader meets a string or a
  // number. Text that is not a number, an empty string, null, a negative and a value too large for
  // int32_t all give 0, and the schedule itself is not refused.
  for (const Speed& s :
       {Speed{"\"100\"", 100}, Speed{"90", 90}, Speed{"\"fast\"", 0}, Speed{"\"\"", 0},
        Speed{"null", 0}, Speed{"\"-5\"", 0}, Speed{"\"99999999999\"", 0}}) {
    // For the value 90 the line gains "schedule_segment":{"CIF_speed":90}, which also covers the
    // segment given as a plain object, where the case above used an array.
    CifRecord v =
        read(schedule(std::string(R"(,"schedule_segment":{"CIF_speed":)") + s.Value + "}"));
    EXPECT_EQ(v.Schedule.PlanSpeed, s.Want) << s.Value;
  }

  CifRecord del = read(
      R"({"JsonScheduleV1":{"CIF_train_uid":"Z1","schedule_start_date":"2025-05-26","CIF_stp_indicator":"C","transaction_type":"Delete"}})");
  ASSERT_EQ(del.Kind, CifKind::Schedule);
  EXPECT_EQ(del.Action, CifAction::Delete);
  // A delete may leave out the end date; it then stays zero and the line is still a readable
  // schedule.
  EXPECT_TRUE(del.Schedule.ScheduleEndDate.IsZero());

  CifRecord h = read(
      R"({"JsonTimetableV1":{"timestamp":"1747526400","Metadata":{"type":"Update","sequence":"4101"}}})");
  ASSERT_EQ(h.Kind, CifKind::Header);
  // "Update" is a valid header type and means a file that is not full, although the same word is
  // refused as a schedule's transaction type.
  EXPECT_FALSE(h.Header.Full);
  // Sequence and timestamp are given as strings here and still become numbers, while the header
  // row in the table gives its sequence as a bare number.
  EXPECT_EQ(h.Header.Sequence, 4101);
  EXPECT_EQ(h.Header.Timestamp, 1747526400);
}

TEST(CifReader, Locations) {
  CifRecord r = read(schedule(
      R"(,"schedule_segment":{"schedule_location":[)"
      R"({"tiploc_code":"A","departure":"0712H","public_departure":"0712"},)"
      R"({"tiploc_code":"B","pass":"0718H","public_arrival":"0718"},)"
      R"({"tiploc_code":"C","arrival":"0724","departure":"0725","public_arrival":"0000","public_departure":"  "},)"
      R"({"tiploc_code":"D","arrival":"0731H","public_arrival":"0732"}]})"));
  ASSERT_EQ(r.Kind, CifKind::Schedule);
  // The size must be asserted, not just expected, because the lines below index four stops.
  ASSERT_EQ(r.Schedule.Stops.size(), 4u);
  // The expected values run public departure, departure, public arrival, arrival, a flag, then the
  // code. The trailing H is dropped, so "0712H" becomes "0712". In these four stops the flag is
  // true just where a public time is kept.
  EXPECT_EQ(r.Schedule.Stops[0], (database::Stop{"0712", "0712", "", "", true, "A"}));
  // A stop with only a passing time keeps no times at all: neither the pass nor the public arrival
  // given with it reaches the record.
  EXPECT_EQ(r.Schedule.Stops[1], (database::Stop{"", "", "", "", false, "B"}));
  // A public time of "0000" means none, not midnight, and a blank one is treated alike. The
  // working times 0724 and 0725 remain, but the flag is false.
  EXPECT_EQ(r.Schedule.Stops[2], (database::Stop{"", "0725", "", "0724", false, "C"}));
  EXPECT_EQ(r.Schedule.Stops[3], (database::Stop{"", "", "0732", "0731", true, "D"}));
}

TEST(CifReader, Associations) {
  CifRecord r =
      read(R"({"JsonAssociationV1":{"transaction_type":"Create","main_train_uid":" Z90001 ",)"
           R"("assoc_train_uid":"Z90002","assoc_start_date":"2025-05-19T00:00:00Z",)"
           R"("assoc_end_date":"2025-12-12","assoc_days":"1111100","category":"VV",)"
           R"("date_indicator":"N","location":"XMPLMID","base_location_suffix":null,)"
           R"("assoc_location_suffix":"2","diagram_type":"T","cif_stp_indicator":"O"}})");
  ASSERT_EQ(r.Kind, CifKind::Association) << r.Why;
  EXPECT_EQ(r.Action, CifAction::Create);
  const database::Association& a = r.Association;
  EXPECT_EQ(a.MainTrainUid, "Z90001");
  EXPECT_EQ(a.AssocTrainUid, "Z90002");
  EXPECT_EQ(a.StartDate, database::InstantFromDate(2025, 5, 19));
  // The end date covers its whole day, so it is stored as the last nanosecond of 12 December,
  // while the start is stored as midnight. The input also shows that a date is accepted with or
  // without a time part.
  EXPECT_EQ(a.EndDate, database::InstantFromDate(2025, 12, 12, 23, 59, 59, 999999999));
  // The digits run from Monday, and each 1 adds that day's code: "1111100" gives the first five
  // days and leaves out the weekend.
  EXPECT_EQ(a.DaysRun, (std::vector<std::string>{"m", "t", "w", "th", "f"}));
  EXPECT_EQ(a.Category, "VV");
  EXPECT_EQ(a.DateIndicator, "N");
  EXPECT_EQ(a.Location, "XMPLMID");
  EXPECT_EQ(a.BaseLocationSuffix, "");
  EXPECT_EQ(a.AssocLocationSuffix, "2");
  EXPECT_EQ(a.DiagramType, "T");
  EXPECT_EQ(a.StpIndicator, "O");

  // A delete keeps its key, and the associated suffix when it gives one; nothing else.
  CifRecord del = read(
      R"({"JsonAssociationV1":{"transaction_type":"Delete","main_train_uid":"Z90001",)"
      R"("assoc_train_uid":"Z90002","assoc_start_date":"2025-05-19T00:00:00Z","category":"VV",)"
      R"("location":"XMPLMID","base_location_suffix":"1","CIF_stp_indicator":"C"}})");
  ASSERT_EQ(del.Kind, CifKind::Association) << del.Why;
  EXPECT_EQ(del.Action, CifAction::Delete);
  // Starts from an empty association and sets only what must survive. The input also carries the
  // category "VV", so comparing the whole record fails if the reader lets that through.
  database::Association want;
  want.MainTrainUid = "Z90001";
  want.AssocTrainUid = "Z90002";
  want.StartDate = database::InstantFromDate(2025, 5, 19);
  want.Location = "XMPLMID";
  want.BaseLocationSuffix = "1";
  want.StpIndicator = "C";
  EXPECT_EQ(del.Association, want);
}

TEST(CifReader, TiplocUpdateIsTheRecordAsItNowStands) {
  CifRecord r = read(
      R"({"TiplocV1":{"transaction_type":"Update","tiploc_code":"XMPL","nalco":123,"crs_code":" ","description":null}})");
  ASSERT_EQ(r.Kind, CifKind::Tiploc);
  // An update is reported as Create, with the fields the line gives, so code that acts on the
  // record sees one action for both.
  EXPECT_EQ(r.Action, CifAction::Create);
  // The number 123 becomes the text "123", while a blank, a null and an absent field all end up as
  // the empty string.
  EXPECT_EQ(r.Tiploc, (database::Tiploc{"XMPL", "123", "", "", "", ""}));
}

}  // namespace
