// planwright-timetable as a reader runs it: against a timetable imported by planwright-cif,
// with VSTP services and documents of another generation put in beside it.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cif/cif_files.h"
#include "db/db_helpers.h"
#include "dbAccess/cif_store.h"
#include "dbAccess/client.h"
#include "support/process.h"

namespace {

// The importer and the reader are both started with this environment, so what importFull() stores
// is what timetable() reads back. DYB_CONF_DIR names a folder that does not exist, which leaves
// the database settings to the variables here.
Environment timetableEnv(const MongoPeer& peer) {
  return {{"DYB_DB_HOST", peer.Host},
          {"DYB_DB_PORT", std::to_string(peer.Port)},
          {"DYB_DB_USER", peer.User},
          {"DYB_DB_PASS", peer.Password},
          {"DYB_CONF_DIR", "/nonexistent"}};
}

// Runs a program to its end and returns its exit status. Either output pointer may be null when
// the caller does not need that stream.
int runProgram(const char* binary, const std::vector<std::string>& args, const Environment& env,
               std::string* out, std::string* err) {
  ChildProcess p;
  std::string why;
  // EXPECT, not ASSERT: gtest's ASSERT macros return without a value, so they do not compile in a
  // function that returns int. A failed start is recorded and the code below still runs.
  EXPECT_TRUE(p.Start({binary, args, env, true, "", ""}, &why)) << why;
  const int status = p.WaitExit(std::chrono::seconds(120));
  // The streams are read only after the wait, so that they hold the whole output. Assigning
  // replaces the old text, which lets a test pass the same two strings to one run after another.
  if (out) *out = p.Output(Stream::Out);
  if (err) *err = p.Output(Stream::Err);
  return status;
}

// Returns the exit status the tests check: 0 for an answer, even an empty or cancelled one, 1 when
// there is no such schedule or place, and 2 for bad arguments.
int timetable(const std::vector<std::string>& args, const Environment& env, std::string* out,
              std::string* err = nullptr) {
  return runProgram(TIMETABLE_BINARY, args, env, out, err);
}

// Empties the database and imports the file as a full import.
void importFull(const MongoPeer& peer, const std::string& path) {
  // The tests share one MongoDB, and some insert documents by hand. Dropping the database first
  // keeps one test's documents out of the next one's answers. A failed ASSERT in this helper ends
  // the helper alone; the calling test is marked failed but goes on.
  ASSERT_TRUE(DropDaybrook(peer));
  std::string err;
  ASSERT_EQ(runProgram(CIF_BINARY, {"import", path}, timetableEnv(peer), nullptr, &err), 0) << err;
}

// Gives the path, for use as a program argument, where Fixture() in support/sample.h gives the
// contents.
std::string fixture(const std::string& name) {
  return std::string(SOURCE_DIR) + "/tests/fixtures/" + name;
}

// The compact JSON of a value: "P" with its quotes, null, true, 3.
std::string json(simdjson::dom::element e) { return simdjson::minify(e); }

// A simdjson element points into the document its parser owns, so the two are kept together. Root,
// and whatever was taken from it, holds only until the same parser parses again or is destroyed.
struct Parsed {
  simdjson::dom::parser Parser;
  simdjson::dom::element Root;
};

// Returns false for text that is not valid JSON. A test may reuse one Parsed for several answers,
// but must then fetch its arrays and elements anew from Root.
bool parse(const std::string& text, Parsed& p) {
  return p.Parser.parse(text).get(p.Root) == simdjson::SUCCESS;
}

// A schedule line of a SCHEDULE file; each location: type, TIPLOC, then the working arrival,
// departure and pass and the public arrival and departure ("" for none).
struct Loc {
  // Rows are filled by position, so the order of the fields matters. For example {"LI", "XAAONE",
  // "1000", "1001", "", "1000", "1001"} is an intermediate stop arriving at 10:00 and leaving at
  // 10:01 in both working and public times, while a time in the fifth place alone makes it a
  // passing point.
  std::string Type, Tiploc, Arr, Dep, Pass, PubArr, PubDep;
};

// Turns "" into a bare null and "1000" into the same text in quotes. Nothing is escaped, so the
// text must not hold quotes or backslashes.
std::string quoted(const std::string& s) { return s.empty() ? "null" : "\"" + s + "\""; }

// Builds one Create line by joining text, so the arguments must be plain text that needs no JSON
// escaping. days has one digit for each weekday from Monday: "1000000" runs on Mondays only. The
// operator is fixed as ZZ, which the expected answers rely on.
std::string scheduleLine(const std::string& uid, const std::string& stp, const std::string& start,
                         const std::string& end, const std::string& days,
                         const std::string& headcode, const std::vector<Loc>& locs) {
  std::string l = R"({"JsonScheduleV1":{"CIF_stp_indicator":")" + stp + R"(","CIF_train_uid":")" +
                  uid + R"(","atoc_code":"ZZ","schedule_days_runs":")" + days +
                  R"(","schedule_end_date":")" + end +
                  R"(","schedule_segment":{"signalling_id":")" + headcode +
                  R"(","CIF_power_type":"EMU","CIF_speed":"100","schedule_location":[)";
  for (size_t i = 0; i < locs.size(); ++i) {
    const Loc& x = locs[i];
    // The comma goes before each location but the first, so the array has no trailing one. Type
    // and TIPLOC are written as strings even when empty, while the five times go through quoted()
    // and become null.
    l += std::string(i ? "," : "") + R"({"location_type":")" + x.Type + R"(","tiploc_code":")" +
         x.Tiploc + R"(","arrival":)" + quoted(x.Arr) + R"(,"departure":)" + quoted(x.Dep) +
         R"(,"pass":)" + quoted(x.Pass) + R"(,"public_arrival":)" + quoted(x.PubArr) +
         R"(,"public_departure":)" + quoted(x.PubDep) + "}";
  }
  // Closes the location array and the segment first, because the start date belongs to the
  // schedule object and not to its segment.
  return l + R"(]},"schedule_start_date":")" + start +
         R"(","train_status":"P","transaction_type":"Create"}})";
}

// An empty crs becomes null, for a place without a CRS code. The name goes in tps_description and
// description stays null, so a name found in an answer such as "Aston One" came from
// tps_description.
std::string tiplocLine(const std::string& code, const std::string& crs, const std::string& name) {
  return R"({"TiplocV1":{"transaction_type":"Create","tiploc_code":")" + code + R"(","crs_code":)" +
         quoted(crs) + R"(,"description":null,"tps_description":")" + name + "\"}}";
}

TEST(TimetableCommand, BadInputIsStatusTwoBeforeAnySettingIsRead) {
  struct Case {
    std::vector<std::string> Args;
    std::string Says;
  };
  // Many cases sit just outside a limit: Z9000 is one character short of a UID, XMPLTWNX is one
  // longer than a TIPLOC, 2025-02-30 has the right form but is no real day, and 09:59 is a minute
  // before 10:00. The texts are matched as parts of the message. In the raw string for "XMT\n" the
  // backslash and the n are two characters, so the program has to print the newline escaped.
  const std::vector<Case> cases = {
      {{}, "no command given"},
      {{"server"}, "unknown command server"},
      {{"serve", "--address", "localhost:8380"}, "--address takes HOST:PORT"},
      {{"serve", "--address", "127.0.0.1:8380", "--address", "127.0.0.1:8381"},
       "unexpected argument --address"},
      {{"serve", "x"}, "unexpected argument x"},
      {{"train"}, "train takes a UID and a DATE"},
      {{"train", "Z90001"}, "train takes a UID and a DATE"},
      {{"train", "z90001", "2025-05-19"}, "not a train UID"},
      {{"train", "Z9000", "2025-05-19"}, "not a train UID"},
      {{"train", R"({"$ne":1})", "2025-05-19"},
       R"(not a train UID (a capital letter or digit, then five more): {"$ne":1})"},
      {{"train", ".*", "2025-05-19"}, "not a train UID"},
      {{"train", "Z90001", "2025-02-30"}, "not a date YYYY-MM-DD: 2025-02-30"},
      {{"train", "Z90001", "2025-5-19"}, "not a date"},
      {{"train", "Z90001", "2025-05-19", "--from", "10:00"}, "unexpected argument --from"},
      {{"train", "Z90001", "2025-05-19", "x"}, "train takes a UID and a DATE"},
      {{"calls", ".*", "2025-05-19"}, "not a TIPLOC or CRS code"},
      {{"calls", R"({"$ne":1})", "2025-05-19"}, "not a TIPLOC or CRS code"},
      {{"calls", "xmt", "2025-05-19"}, "not a TIPLOC or CRS code"},
      {{"calls", "XMPLTWNX", "2025-05-19"}, "not a TIPLOC or CRS code"},
      {{"calls", "XMT\n", "2025-05-19"},
       R"(not a TIPLOC or CRS code (one to seven capital letters and digits): XMT\n)"},
      {{"calls", "XMT", "2025-05-19", "--from", "7:00"}, "--from takes a time HH:MM, not 7:00"},
      {{"calls", "XMT", "2025-05-19", "--to", "24:00"}, "--to takes a time HH:MM"},
      {{"calls", "XMT", "2025-05-19", "--to"}, "unexpected argument --to"},
      {{"calls", "XMT", "2025-05-19", "--from", "10:00", "--to", "09:59"}, "--from is after --to"},
  };
  for (const Case& c : cases) {
    std::string out, err;
    // No settings at all: reaching the settings would be status 1.
    EXPECT_EQ(timetable(c.Args, {}, &out, &err), 2) << c.Says;
    EXPECT_NE(err.find(c.Says), std::string::npos) << err;
    // Nothing may reach standard output on an error, so a reader piping the answer elsewhere gets
    // no half answer.
    EXPECT_TRUE(out.empty()) << out;
    // Runs with no argument or just one, such as a bare "train", are not held to the one-line
    // form; only the wording above is checked for them.
    if (c.Args.size() > 1) {
      // Counting newlines also covers the "XMT\n" case: if the argument were echoed as it came,
      // the message would take two lines.
      EXPECT_EQ(CountOccurrences(err, "\n"), 1) << err;
      // rfind with position 0 can match only at the start, so this is a test for a prefix. The
      // same idiom is used for the tables below.
      EXPECT_EQ(err.rfind("planwright-timetable: ", 0), 0u) << err;
    }
  }
}

// The sample full file's Z90001 on a Monday in summer, field by field, and in winter (+00:00).
TEST(TimetableCommandDb, TrainGivesTheScheduleThatRunsAndItsStops) {
  const MongoPeer& peer = SharedMongo();
  importFull(peer, fixture("cif-full.jsonl"));
  std::string out, err;
  ASSERT_EQ(timetable({"train", "Z90001", "2025-05-19", "--json"}, timetableEnv(peer), &out, &err),
            0)
      << err;
  Parsed p;
  ASSERT_TRUE(parse(out, p)) << out;
  const simdjson::dom::element a = p.Root;
  // Looking up a member that is missing gives an error result, and turning that into an element
  // throws, which gtest reports as a failure. A renamed member therefore cannot pass unnoticed.
  EXPECT_EQ(json(a["trainUid"]), R"("Z90001")");
  EXPECT_EQ(json(a["date"]), R"("2025-05-19")");
  EXPECT_EQ(json(a["runs"]), "true");
  EXPECT_EQ(json(a["cancelled"]), "false");
  EXPECT_EQ(json(a["stpIndicator"]), R"("P")");
  EXPECT_EQ(json(a["vstp"]), "false");
  EXPECT_EQ(json(a["headcode"]), R"("2Z01")");
  EXPECT_EQ(json(a["operator"]), R"("ZZ")");
  simdjson::dom::array calls;
  // get() returns an error code whose success value is zero, so ASSERT_FALSE means that the array
  // was there.
  ASSERT_FALSE(a["calls"].get_array().get(calls)) << out;
  // A fatal check, since the loop below takes an element for each expected row.
  ASSERT_EQ(calls.size(), 4u) << out;
  // Whole objects are compared as compact text, which fixes the order of the members as well as
  // their values. The junction is only passed, so its four times are null and isPublic is false.
  // At the last stop the public arrival, 07:32, differs from the working one, 07:31, so mixing up
  // the two would show.
  const std::vector<std::string> expected = {
      R"({"tiploc":"XMPLTWN","name":"Example Town","publicArrival":null,)"
      R"("publicDeparture":"2025-05-19T07:12:00+01:00","workingArrival":null,)"
      R"("workingDeparture":"2025-05-19T07:12:00+01:00","isPublic":true})",
      R"({"tiploc":"XMPLJN","name":"Example Junction","publicArrival":null,)"
      R"("publicDeparture":null,"workingArrival":null,"workingDeparture":null,"isPublic":false})",
      R"({"tiploc":"XMPLMID","name":"Example Middle","publicArrival":"2025-05-19T07:24:00+01:00",)"
      R"("publicDeparture":"2025-05-19T07:25:00+01:00","workingArrival":"2025-05-19T07:24:00+01:00",)"
      R"("workingDeparture":"2025-05-19T07:25:00+01:00","isPublic":true})",
      R"({"tiploc":"XMPLCTY","name":"Example City","publicArrival":"2025-05-19T07:32:00+01:00",)"
      R"("publicDeparture":null,"workingArrival":"2025-05-19T07:31:00+01:00",)"
      R"("workingDeparture":null,"isPublic":true})"};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(json(calls.at(i)), expected[i]) << i;

  ASSERT_EQ(timetable({"train", "Z90001", "2025-12-01", "--json"}, timetableEnv(peer), &out, &err),
            0)
      << err;
  // The schedule's local time stays 07:12 all year; only the offset changes, from +01:00 in May to
  // +00:00 in December.
  EXPECT_NE(out.find(R"("publicDeparture":"2025-12-01T07:12:00+00:00")"), std::string::npos) << out;

  // The table says the same.
  ASSERT_EQ(timetable({"train", "Z90001", "2025-05-19"}, timetableEnv(peer), &out, &err), 0) << err;
  EXPECT_EQ(
      out.rfind("Z90001 on 2025-05-19: runs, STP P (SCHEDULE), headcode 2Z01, operator ZZ\n", 0),
      0u)
      << out;
  EXPECT_NE(out.find("XMPLMID  07:24   07:25   07:24   07:25   Example Middle\n"),
            std::string::npos)
      << out;
}

// Z90002 is the next working of Z90001 (over the next midnight), but not on 21 May, which a C
// association cancels: each train's answer names the other, with the other's run date.
TEST(TimetableCommandDb, TrainListsTheAssociationsOfItsRun) {
  const MongoPeer& peer = SharedMongo();
  std::vector<std::string> lines = FixtureLines("cif-full.jsonl");
  // The end record is taken off so that the associations go in ahead of it, and kEofLine puts one
  // back after them.
  lines.pop_back();  // its end
  const std::string dates = R"(,"assoc_end_date":"2025-12-12T00:00:00Z","assoc_days":"1111100")";
  // Category NP comes out as "next working". Date indicator N puts the other train on the
  // following day, so the run of Z90001 on 19 May is tied to Z90002 on 20 May.
  lines.push_back(AssociationLine("Create", "Z90001", "Z90002", "2025-05-19", "XMPLCTY", "P",
                                  dates + R"(,"category":"NP","date_indicator":"N")"));
  // Starts and ends on 21 May, a Wednesday, which is the third digit of the days. It names the
  // same pair at the same place as the P record, so it overrides that record for this one day.
  lines.push_back(AssociationLine(
      "Create", "Z90001", "Z90002", "2025-05-21", "XMPLCTY", "C",
      R"(,"assoc_end_date":"2025-05-21T00:00:00Z","assoc_days":"0010000","category":"NP")"));
  lines.emplace_back(kEofLine);
  const std::string dir = MakeTempDir("timetable");
  importFull(peer, WriteLines(dir, "full.jsonl", lines));
  std::string out, err;
  Parsed p;

  ASSERT_EQ(timetable({"train", "Z90001", "2025-05-19", "--json"}, timetableEnv(peer), &out, &err),
            0)
      << err;
  ASSERT_TRUE(parse(out, p)) << out;
  // Comparing the whole array also shows that there is exactly one association.
  EXPECT_EQ(json(p.Root["associations"]),
            R"([{"kind":"next working","role":"main","otherTrainUid":"Z90002",)"
            R"("otherRunDate":"2025-05-20","location":"XMPLCTY","locationName":"Example City",)"
            R"("baseLocationSuffix":null,"assocLocationSuffix":null,"stpIndicator":"P"}])");

  // The same link asked from the other end. The association's dates are those of the main train,
  // so the date asked, 20 May, has to be taken back a day to find the run of 19 May, the first day
  // the P record covers.
  ASSERT_EQ(timetable({"train", "Z90002", "2025-05-20", "--json"}, timetableEnv(peer), &out, &err),
            0)
      << err;
  ASSERT_TRUE(parse(out, p)) << out;
  simdjson::dom::array back;
  ASSERT_FALSE(p.Root["associations"].get_array().get(back)) << out;
  ASSERT_EQ(back.size(), 1u) << out;
  EXPECT_EQ(json(back.at(0)["role"]), R"("associated")");
  EXPECT_EQ(json(back.at(0)["otherTrainUid"]), R"("Z90001")");
  EXPECT_EQ(json(back.at(0)["otherRunDate"]), R"("2025-05-19")");

  ASSERT_EQ(timetable({"train", "Z90001", "2025-05-21", "--json"}, timetableEnv(peer), &out, &err),
            0)
      << err;
  ASSERT_TRUE(parse(out, p)) << out;
  // The cancelled association is left out altogether, not listed with a C, and the train itself
  // still has an answer with status 0.
  EXPECT_EQ(json(p.Root["associations"]), "[]") << out;

  ASSERT_EQ(timetable({"train", "Z90001", "2025-05-19"}, timetableEnv(peer), &out, &err), 0) << err;
  EXPECT_NE(out.find("next working at Example City with Z90002 of 2025-05-20, STP P\n"),
            std::string::npos)
      << out;
}

// Z90002's C of 26 May wins over its P: an answer (status 0) saying it does not run. A day
// its days-run leaves out, or a train with no schedule, is status 1 with the issue's words.
TEST(TimetableCommandDb, ACancelledTrainIsAnAnswerAndNoScheduleIsStatusOne) {
  const MongoPeer& peer = SharedMongo();
  importFull(peer, fixture("cif-full.jsonl"));
  std::string out, err;
  ASSERT_EQ(timetable({"train", "Z90002", "2025-05-26", "--json"}, timetableEnv(peer), &out, &err),
            0)
      << err;
  Parsed p;
  ASSERT_TRUE(parse(out, p)) << out;
  // A cancelled day still names the record that decided it, here the C, but gives no calls.
  EXPECT_EQ(json(p.Root["runs"]), "false");
  EXPECT_EQ(json(p.Root["cancelled"]), "true");
  EXPECT_EQ(json(p.Root["stpIndicator"]), R"("C")");
  EXPECT_EQ(json(p.Root["calls"]), "[]");
  ASSERT_EQ(timetable({"train", "Z90002", "2025-05-26"}, timetableEnv(peer), &out, &err), 0) << err;
  // The full output is compared, so no table of stops may follow this line.
  EXPECT_EQ(out, "Z90002 on 2025-05-26: does not run (cancelled: STP C, SCHEDULE)\n");
  // The week after, its P runs again.
  ASSERT_EQ(timetable({"train", "Z90002", "2025-06-02", "--json"}, timetableEnv(peer), &out, &err),
            0)
      << err;
  EXPECT_NE(out.find(R"("runs":true)"), std::string::npos) << out;

  // 24 May 2025 is a Saturday. The wording is the same as for a train that has no schedule at all,
  // as the next check shows.
  EXPECT_EQ(timetable({"train", "Z90001", "2025-05-24"}, timetableEnv(peer), &out, &err), 1);
  EXPECT_EQ(err, "planwright-timetable: no schedule of train Z90001 runs on 2025-05-24\n");
  EXPECT_TRUE(out.empty()) << out;
  EXPECT_EQ(timetable({"train", "Q12345", "2025-05-19"}, timetableEnv(peer), &out, &err), 1);
  EXPECT_EQ(err, "planwright-timetable: no schedule of train Q12345 runs on 2025-05-19\n");
}

// A CRS code standing for two TIPLOCs; an overlay that sends a train another way; a train that
// only passes; a run of the day before calling after midnight; a VSTP train; a window.
TEST(TimetableCommandDb, CallsAtACrsCodeResolveEachTrainForItsRunDate) {
  const MongoPeer& peer = SharedMongo();
  const std::string dir = MakeTempDir("timetable-calls");
  const std::string from = "2025-05-01", to = "2025-12-12", every = "1111111";
  // Each schedule tries one rule at Aston. T10001 is the plain case, T20002 is sent elsewhere by
  // its overlay on the 20th, T30003 arrives after midnight on a run of the day before, and T40004
  // has only a passing time there. The two Aston TIPLOCs share the CRS code XAA.
  const std::string path =
      WriteLines(dir, "full.jsonl",
                 {HeaderLine(true, 7000), tiplocLine("XAAONE", "XAA", "Aston One"),
                  tiplocLine("XAATWO", "XAA", "Aston Two"), tiplocLine("XBBB", "XBB", "Bexley"),
                  tiplocLine("XCCC", "", "Crane Junction"), tiplocLine("XDDD", "", "Dunton"),
                  scheduleLine("T10001", "P", from, to, every, "1T01",
                               {{"LO", "XBBB", "", "0950", "", "", "0950"},
                                {"LI", "XAAONE", "1000", "1001", "", "1000", "1001"},
                                {"LT", "XDDD", "1030", "", "", "1030", ""}}),
                  scheduleLine("T20002", "P", from, to, every, "1T02",
                               {{"LO", "XBBB", "", "1050", "", "", "1050"},
                                {"LI", "XAATWO", "1100", "1101", "", "1100", "1101"},
                                {"LT", "XDDD", "1130", "", "", "1130", ""}}),
                  // On the 20th T20002 runs by Crane Junction instead.
                  scheduleLine("T20002", "O", "2025-05-20", "2025-05-20", every, "1T02",
                               {{"LO", "XBBB", "", "1050", "", "", "1050"},
                                {"LI", "XCCC", "", "", "1100", "", ""},
                                {"LT", "XDDD", "1130", "", "", "1130", ""}}),
                  // Mondays only, the last on the 19th: leaves Dunton at 23:30 and calls at Aston
                  // One after midnight, on a day past its end date.
                  scheduleLine("T30003", "P", from, "2025-05-19", "1000000", "1T03",
                               {{"LO", "XDDD", "", "2330", "", "", "2330"},
                                {"LI", "XAAONE", "0020", "0021", "", "0020", "0021"},
                                {"LT", "XBBB", "0100", "", "", "0100", ""}}),
                  scheduleLine("T40004", "P", from, to, every, "1T04",
                               {{"LO", "XBBB", "", "1150", "", "", "1150"},
                                {"LI", "XAATWO", "", "", "1200", "", ""},
                                {"LT", "XDDD", "1230", "", "", "1230", ""}}),
                  kEofLine});
  // The import has to come before the insert below, because importFull() drops the database.
  importFull(peer, path);
  // A VSTP service of the 20th, as the service stores it.
  InsertJson(
      peer.Uri, kTimetableCollection,
      R"({"_id": {"$oid": "6650a0000000000000000001"}, "transactionType": "Create",)"
      R"( "stpIndicator": "N", "vstp": true, "operator": "ZZ", "trainUid": "V50005",)"
      R"( "headcode": "5V05", "scheduleStartDate": {"$date": {"$numberLong": "1747699200000"}},)"
      R"( "scheduleEndDate": {"$date": {"$numberLong": "1747785599999"}}, "daysRun": ["t"],)"
      R"( "stops": [{"publicDeparture": "1155", "wttDeparture": "1155", "isPublic": true,)"
      R"( "tiploc": "XCCC"}, {"publicDeparture": "1206", "wttDeparture": "1206",)"
      R"( "publicArrival": "1205", "wttArrival": "1205", "isPublic": true, "tiploc": "XAATWO"},)"
      R"( {"publicArrival": "1240", "wttArrival": "1240", "isPublic": true, "tiploc": "XDDD"}]})");

  std::string out, err;
  ASSERT_EQ(timetable({"calls", "XAA", "2025-05-20", "--json"}, timetableEnv(peer), &out, &err), 0)
      << err;
  Parsed p;
  ASSERT_TRUE(parse(out, p)) << out;
  EXPECT_EQ(json(p.Root["location"]), R"("XAA")");
  EXPECT_EQ(json(p.Root["date"]), R"("2025-05-20")");
  EXPECT_EQ(json(p.Root["tiplocs"]), R"(["XAAONE","XAATWO"])");
  simdjson::dom::array calls;
  ASSERT_FALSE(p.Root["calls"].get_array().get(calls)) << out;
  // T30003, T10001 and V50005 are left. T20002 runs by Crane Junction that day, and T40004 passes
  // Aston without calling.
  ASSERT_EQ(calls.size(), 3u) << out;
  // The run started on Monday 19 May at 23:30, so its run date stays the 19th while 00:20 and
  // 00:21 fall on the 20th. Its schedule ends on the 19th, yet the call counts, since the end date
  // limits the day a run starts. Here "at" equals the departure, not the arrival.
  EXPECT_EQ(
      json(calls.at(0)),
      R"({"trainUid":"T30003","runDate":"2025-05-19","headcode":"1T03","operator":"ZZ",)"
      R"("stpIndicator":"P","vstp":false,"tiploc":"XAAONE","name":"Aston One",)"
      R"("publicArrival":"2025-05-20T00:20:00+01:00","publicDeparture":"2025-05-20T00:21:00+01:00",)"
      R"("workingArrival":"2025-05-20T00:20:00+01:00","workingDeparture":"2025-05-20T00:21:00+01:00",)"
      R"("isPublic":true,"at":"2025-05-20T00:21:00+01:00","origin":"XDDD","originName":"Dunton",)"
      R"("destination":"XBBB","destinationName":"Bexley"})");
  // The calls come in order of time over both TIPLOCs: 00:21, 10:01, then 12:06.
  EXPECT_EQ(json(calls.at(1)["trainUid"]), R"("T10001")");
  EXPECT_EQ(json(calls.at(1)["runDate"]), R"("2025-05-20")");
  EXPECT_EQ(json(calls.at(2)["trainUid"]), R"("V50005")");
  // This document has no cifGeneration and still counts, because it is a VSTP one.
  // OnlyTheCurrentGenerationIsRead has the opposite case, a document with vstp false and no
  // generation.
  EXPECT_EQ(json(calls.at(2)["vstp"]), "true");
  EXPECT_EQ(json(calls.at(2)["stpIndicator"]), R"("N")");
  EXPECT_EQ(json(calls.at(2)["tiploc"]), R"("XAATWO")");
  // The stored service holds only the code XCCC, so the name has to come from the imported TIPLOC
  // records.
  EXPECT_EQ(json(calls.at(2)["originName"]), R"("Crane Junction")");

  // The next day the overlay is over and T20002 calls; T30003 did not run the day before.
  ASSERT_EQ(timetable({"calls", "XAA", "2025-05-21", "--json"}, timetableEnv(peer), &out, &err), 0)
      << err;
  // Parsing again with the same parser makes the old calls array invalid, so it is fetched anew on
  // the next line.
  ASSERT_TRUE(parse(out, p)) << out;
  ASSERT_FALSE(p.Root["calls"].get_array().get(calls)) << out;
  // V50005 was for the 20th alone, and T40004 still only passes.
  ASSERT_EQ(calls.size(), 2u) << out;
  EXPECT_EQ(json(calls.at(0)["trainUid"]), R"("T10001")");
  EXPECT_EQ(json(calls.at(1)["trainUid"]), R"("T20002")");

  // A window, both ends included, and the TIPLOC asked alone.
  ASSERT_EQ(timetable({"calls", "XAAONE", "2025-05-20", "--from", "10:01", "--to", "12:06"},
                      timetableEnv(peer), &out, &err),
            0)
      << err;
  // T10001 arrives at 10:00, before the window, but leaves at 10:01, its first minute, and is
  // counted. V50005 also falls within these hours but calls at XAATWO, which a question for XAAONE
  // alone leaves out.
  EXPECT_EQ(out.rfind("Calls at XAAONE on 2025-05-20, 10:01 to 12:06: 1 train\n", 0), 0u) << out;
  EXPECT_NE(out.find("T10001  XAAONE   10:00   10:01   10:00   10:01   1T01 ZZ  P   2025-05-20 "
                     "Bexley -> Dunton\n"),
            std::string::npos)
      << out;
  // No calls in the window is an answer.
  ASSERT_EQ(
      timetable({"calls", "XAA", "2025-05-20", "--from", "13:00"}, timetableEnv(peer), &out, &err),
      0)
      << err;
  // Without --to the window runs to 23:59. For a CRS code the heading lists the TIPLOCs it stands
  // for.
  EXPECT_EQ(out, "Calls at XAA (XAAONE, XAATWO) on 2025-05-20, 13:00 to 23:59: 0 trains\n");
  RemoveTempDir(dir);
}

// A place nobody knows is status 1; a known one with nothing that day is an empty answer.
TEST(TimetableCommandDb, AnUnknownLocationIsStatusOne) {
  const MongoPeer& peer = SharedMongo();
  importFull(peer, fixture("cif-full.jsonl"));
  std::string out, err;
  EXPECT_EQ(timetable({"calls", "QQQ", "2025-05-19"}, timetableEnv(peer), &out, &err), 1);
  EXPECT_EQ(err, "planwright-timetable: no TIPLOC or CRS code QQQ is known\n");
  EXPECT_EQ(timetable({"calls", "XMPLNOT", "2025-05-19", "--json"}, timetableEnv(peer), &out, &err),
            1);
  // Even with --json the error is plain text on standard error.
  EXPECT_EQ(err, "planwright-timetable: no TIPLOC or CRS code XMPLNOT is known\n");
  ASSERT_EQ(timetable({"calls", "XMPLTWN", "2026-05-19", "--json"}, timetableEnv(peer), &out, &err),
            0)
      << err;
  // The place is found but has no calls a year later. The tiplocs member still names it, which
  // sets this answer apart from that for an unknown code.
  EXPECT_NE(out.find(R"("tiplocs":["XMPLTWN"],"calls":[])"), std::string::npos) << out;
}

// Documents of another generation (a full import running beside the reader) and of a version
// before generations are read from the database but never counted: not as services, not as
// names.
TEST(TimetableCommandDb, OnlyTheCurrentGenerationIsRead) {
  const MongoPeer& peer = SharedMongo();
  importFull(peer, fixture("cif-full.jsonl"));
  // The period is in UTC milliseconds, from the start of 19 May 2025 to the last millisecond of 12
  // December, Mondays only. It covers the day asked, so the dates cannot be what keeps these
  // documents out.
  const std::string dates =
      R"("scheduleStartDate": {"$date": {"$numberLong": "1747612800000"}},)"
      R"( "scheduleEndDate": {"$date": {"$numberLong": "1765583999999"}}, "daysRun": ["m"],)";
  // Both extra schedules call at XMPLTWN at 08:00, so they could turn up in the answer for the
  // place as well as in the one for the train.
  const std::string stops =
      R"( "stops": [{"publicDeparture": "0800", "wttDeparture": "0800", "isPublic": true,)"
      R"( "tiploc": "XMPLTWN"}, {"publicArrival": "0830", "wttArrival": "0830", "isPublic": true,)"
      R"( "tiploc": "XMPLMID"}])";
  // An overlay of a newer full import still running, which would win if it were read.
  InsertJson(peer.Uri, kTimetableCollection,
             R"({"_id": {"$oid": "6650b0000000000000000001"}, "transactionType": "Create",)"
             R"( "stpIndicator": "O", "vstp": false, "trainUid": "Z90001", "headcode": "9Z99", )" +
                 dates + stops +
                 R"(, "cifGeneration": {"$oid": "6650b00000000000000000ff"}, "cifBatch": 0})");
  // A schedule of a version before generations.
  InsertJson(peer.Uri, kTimetableCollection,
             R"({"_id": {"$oid": "6650b0000000000000000002"}, "transactionType": "Create",)"
             R"( "stpIndicator": "N", "vstp": false, "trainUid": "Z90001", "headcode": "9Z98", )" +
                 dates + stops + "}");
  // Has the same code and CRS as the real Example Town and the same generation as the overlay, so
  // "Stale Town" in an answer would mean that names are not held to the current generation.
  InsertJson(peer.Uri, kTiplocsCollection,
             R"({"_id": {"$oid": "6650b0000000000000000003"}, "tiplocCode": "XMPLTWN",)"
             R"( "crsCode": "XMT", "tpsDescription": "Stale Town",)"
             R"( "cifGeneration": {"$oid": "6650b00000000000000000ff"}, "cifBatch": 0})");

  std::string out, err;
  ASSERT_EQ(timetable({"train", "Z90001", "2025-05-19", "--json"}, timetableEnv(peer), &out, &err),
            0)
      << err;
  Parsed p;
  ASSERT_TRUE(parse(out, p)) << out;
  // The indicator and the headcode tell the three schedules apart: P with 2Z01 is the imported
  // one, O with 9Z99 the overlay and N with 9Z98 the one without a generation.
  EXPECT_EQ(json(p.Root["stpIndicator"]), R"("P")");
  EXPECT_EQ(json(p.Root["headcode"]), R"("2Z01")");
  EXPECT_EQ(json(p.Root["calls"].at(0)["name"]), R"("Example Town")");
  // All three of Z90001's documents were read; one counted.
  EXPECT_EQ(json(p.Root["documentsRead"]["timetable"]), "3") << out;

  ASSERT_EQ(timetable({"calls", "XMT", "2025-05-19", "--json"}, timetableEnv(peer), &out, &err), 0)
      << err;
  ASSERT_TRUE(parse(out, p)) << out;
  simdjson::dom::array calls;
  ASSERT_FALSE(p.Root["calls"].get_array().get(calls)) << out;
  // A second or third call here would be one of the extra schedules at 08:00.
  ASSERT_EQ(calls.size(), 1u) << out;
  EXPECT_EQ(json(calls.at(0)["trainUid"]), R"("Z90001")");
  EXPECT_EQ(json(calls.at(0)["headcode"]), R"("2Z01")");
  EXPECT_EQ(json(calls.at(0)["name"]), R"("Example Town")");
}

}  // namespace

namespace {

// planwright-cif makes the indexes the answers read by on MongoDB, beside its own.
TEST(TimetableCommandDb, TheImportMakesTheIndexesTheAnswersUse) {
  const MongoPeer& peer = SharedMongo();
  importFull(peer, fixture("cif-full.jsonl"));
  const std::vector<std::string> timetableIndexes = IndexNames(peer.Uri, kTimetableCollection);
  const std::vector<std::string> tiplocIndexes = IndexNames(peer.Uri, kTiplocsCollection);
  auto has = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // These are MongoDB's default index names, each field followed by its direction, 1 for
  // ascending. They spell out the order of the fields too, so reordering a compound index changes
  // its name and fails the check. Only the presence of the indexes is tested, not whether a query
  // uses them.
  EXPECT_TRUE(has(timetableIndexes, "stops.tiploc_1_scheduleStartDate_1"));
  EXPECT_TRUE(has(timetableIndexes, "trainUid_1_stpIndicator_1_scheduleStartDate_1"));
  EXPECT_TRUE(has(tiplocIndexes, "tiplocCode_1"));
  EXPECT_TRUE(has(tiplocIndexes, "crsCode_1"));
  EXPECT_TRUE(has(IndexNames(peer.Uri, kAssociationsCollection), "assocTrainUid_1"));
}

}  // namespace
