// What the answers read and write that no database decides: the stored form read back, which
// documents count for a reader, and the JSON writer's texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbAccess/timetable_reads.h"
#include "pkg/database/bson.h"
#include "pkg/database/document.h"
#include "pkg/database/read.h"
#include "timetable/json_writer.h"

namespace {

// Fills a service with values away from empty, since a field left at its default would compare
// equal even if the reader skipped it. The top-level strings all differ, so two swapped keys show
// up too.
database::Service everyField() {
  database::Service s;
  s.TransactionType = "Create";
  s.StpIndicator = "O";
  s.Vstp = true;
  s.Operator = "ZZ";
  s.TrainUid = "C12345";
  s.Headcode = "2Z01";
  s.PowerType = "EMU";
  s.PlanSpeed = 75;
  s.ScheduleStartDate = database::InstantFromDate(2025, 5, 19);
  // A BSON datetime holds whole milliseconds. The fraction here is exactly 999 ms, so it survives
  // the round trip; a finer one would be cut and the comparison would fail.
  s.ScheduleEndDate = database::InstantFromDate(2025, 12, 12, 23, 59, 59, 999000000);
  s.DaysRun = {"m", "th", "su"};
  // The empty stop in the middle must come back as an empty stop in its place, not be dropped. The
  // outer two fill different times, so a value read into its neighbour's field is noticed.
  s.Stops = {
      {"0712", "0712", "", "", true, "XMPLTWN"}, {}, {"", "", "0731", "0730", false, "XMPLCTY"}};
  return s;
}

TEST(StoredServiceRead, GivesBackWhatTheEncoderWroteAndPassesOverOtherKeys) {
  const database::Service s = everyField();
  database::Document doc;
  database::AppendNewId(doc.get());
  database::AppendService(doc.get(), s);
  bson_oid_t gen;
  bson_oid_init(&gen, nullptr);
  // Neither this key nor cifBatch has a field in the service, so the equality below holds only if
  // the reader passes over them without failing.
  BSON_APPEND_OID(doc.get(), "cifGeneration", &gen);
  BSON_APPEND_INT32(doc.get(), "cifBatch", 3);
  dyb::Result<database::Service> read = database::ReadService(doc.get());
  ASSERT_TRUE(read) << read.Error();
  EXPECT_EQ(*read, s);

  // A missing key is no failure: a document without keys reads as a default service.
  database::Document empty;
  dyb::Result<database::Service> none = database::ReadService(empty.get());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, database::Service{});
}

// Each string differs from the others, as do the two dates, so a key read into the wrong field
// breaks the equality.
TEST(StoredAssociationRead, GivesBackWhatTheEncoderWrote) {
  database::Association a;
  a.MainTrainUid = "C12345";
  a.AssocTrainUid = "C12346";
  a.StartDate = database::InstantFromDate(2025, 5, 19);
  a.EndDate = database::InstantFromDate(2025, 12, 12, 23, 59, 59, 999000000);
  a.DaysRun = {"m", "t"};
  a.Category = "VV";
  a.DateIndicator = "N";
  a.Location = "XMPLMID";
  a.BaseLocationSuffix = "2";
  a.DiagramType = "T";
  a.StpIndicator = "O";
  database::Document doc;
  database::AppendNewId(doc.get());
  database::AppendAssociation(doc.get(), a);
  dyb::Result<database::Association> read = database::ReadAssociation(doc.get());
  ASSERT_TRUE(read) << read.Error();
  EXPECT_EQ(*read, a);
}

TEST(StoredServiceRead, AKeyOfAnotherTypeIsAFailureNamingIt) {
  struct Case {
    const char* Json;
    const char* Why;
  };
  // Types are matched strictly: 75.0 parses as a double and is refused though its value is whole.
  // A nested failure is named by its dotted path with a zero-based index, so a bad second stop
  // gives stops.1.tiploc.
  for (const Case& c : std::vector<Case>{
           {R"({"trainUid": 5})", "trainUid is not a string"},
           {R"({"vstp": "true"})", "vstp is not a boolean"},
           {R"({"planSpeed": 75.0})", "planSpeed is not a 32-bit integer"},
           {R"({"scheduleStartDate": "2025-05-19"})", "scheduleStartDate is not a datetime"},
           {R"({"daysRun": "m"})", "daysRun is not an array"},
           {R"({"stops": [{"tiploc": "A"}, {"tiploc": {"$ne": 1}}]})",
            "stops.1.tiploc is not a string"},
           {R"({"stops": ["XMPLTWN"]})", "stops.0 is not a document"},
       }) {
    bson_error_t err;
    bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(c.Json), -1, &err);
    ASSERT_NE(doc, nullptr) << c.Json;
    dyb::Result<database::Service> read = database::ReadService(doc);
    // Freed before the assertions, because a failing ASSERT returns from the test at once and
    // would leak it. The error text must therefore not point into the document.
    bson_destroy(doc);
    ASSERT_FALSE(read) << c.Json;
    EXPECT_EQ(read.Error(), c.Why);
  }
}

// A VSTP document counts whatever the generations are. Any other counts when its generation equals
// the reader's, or when neither has one; a generation on one side only does not match.
TEST(ReaderGeneration, ACifDocumentCountsOnlyInTheReadersGeneration) {
  bson_oid_t current, other;
  bson_oid_init_from_string(&current, "6650a00000000000000000aa");
  bson_oid_init_from_string(&other, "6650a00000000000000000bb");
  enum class Gen { None, Current, Other, NotAnId };
  struct Case {
    bool Vstp;
    Gen Doc;
    bool ReaderHasOne;
    bool Counts;
  };
  for (const Case& c : std::vector<Case>{
           {true, Gen::None, true, true},
           {true, Gen::None, false, true},
           {false, Gen::Current, true, true},
           {false, Gen::Other, true, false},
           {false, Gen::None, true, false},
           {false, Gen::None, false, true},
           {false, Gen::Current, false, false},
           {false, Gen::NotAnId, true, false},
       }) {
    database::Document doc;
    BSON_APPEND_BOOL(doc.get(), "vstp", c.Vstp);
    if (c.Doc == Gen::Current) BSON_APPEND_OID(doc.get(), "cifGeneration", &current);
    if (c.Doc == Gen::Other) BSON_APPEND_OID(doc.get(), "cifGeneration", &other);
    // The same digits as the current id, but stored as a string: the type has to match, not just
    // the text.
    if (c.Doc == Gen::NotAnId)
      BSON_APPEND_UTF8(doc.get(), "cifGeneration", "6650a00000000000000000aa");
    ReaderGeneration g;
    if (c.ReaderHasOne) g.Id = current;
    EXPECT_EQ(CountsForReader(doc.get(), g), c.Counts)
        << c.Vstp << " " << static_cast<int>(c.Doc) << " " << c.ReaderHasOne;
  }
}

TEST(JsonWriter, EscapesWhatWouldBreakTheDocumentAndReplacesBrokenUtf8) {
  struct Case {
    std::string In, Out;
  };
  // The explicit lengths matter where a NUL is inside: without the 3, "a\0b" would end after the
  // a. In the broken cases each bad byte becomes its own U+FFFD, so the three-byte surrogate gives
  // three.
  for (const Case& c : std::vector<Case>{
           {"Example Town", R"("Example Town")"},
           {"a\"b\\c", R"("a\"b\\c")"},
           {std::string("\n\r\t\x01\x1f\x7f", 6), R"("\n\r\t\u0001\u001f\u007f")"},
           {std::string("a\0b", 3), R"("a\u0000b")"},
           {"Ynys M\xc3\xb4n \xe2\x82\xac \xf0\x9f\x9a\x86",
            "\"Ynys M\xc3\xb4n \xe2\x82\xac \xf0\x9f\x9a\x86\""},
           {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
           {"\xff", "\"\xef\xbf\xbd\""},
           {"a\xc3", "\"a\xef\xbf\xbd\""},                                // cut short
           {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong
           {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate
           {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
       }) {
    std::string out;
    AppendJsonString(out, c.In);
    EXPECT_EQ(out, c.Out) << c.In;
  }
  // The writer places the commas itself, and an absent optional is written as null, keeping its
  // key. The last two EndObject calls close c and then the outer object.
  JsonWriter w;
  w.BeginObject().Key("a").BeginArray().Int(-3).Bool(true).Null().EndArray();
  w.Key("b").OptionalString(std::nullopt).Key("c").BeginObject().EndObject().EndObject();
  EXPECT_EQ(w.Text(), R"({"a":[-3,true,null],"b":null,"c":{}})");
}

}  // namespace
