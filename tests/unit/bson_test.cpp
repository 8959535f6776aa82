// The stored document form: key order, types and omissions, checked against canonical
// extended JSON (which tells int32 from int64 and shows datetimes as raw milliseconds).
#include "pkg/database/bson.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/sample.h"

namespace {

using database::Instant;
using database::InstantFromDate;

// libbson returns null for a document it cannot print. The marker text then makes the comparison
// fail with something readable, where building a string from null would be undefined.
std::string canonical(const bson_t* doc) {
  char* s = bson_as_canonical_extended_json(doc, nullptr);
  std::string out = s != nullptr ? s : "<invalid>";
  // The JSON text belongs to the caller and has to go back through bson_free. It is copied into
  // out first, and freeing null is allowed.
  bson_free(s);
  return out;
}

// The expected document, written as compact canonical extended JSON; parsing and printing it
// again makes the comparison independent of spacing.
std::string expect(const char* json) {
  // Filled in by libbson when parsing fails. A typing error in an expectation thus shows up as the
  // parser's message in the failed comparison, not as a crash. The length -1 means the text ends
  // at its NUL.
  bson_error_t err;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &err);
  if (doc == nullptr) return std::string("<bad expectation: ") + err.message + ">";
  // Printing keeps the order of keys, so two documents with the same keys in another order do not
  // compare equal.
  std::string out = canonical(doc);
  bson_destroy(doc);
  return out;
}

// Gives the appender an empty document and returns what it wrote as canonical JSON. The appender
// receives a bson_t pointer and must leave the document open for more keys; creating and
// destroying it is done here.
template <class F>
std::string encode(F append) {
  bson_t doc;
  // A bson_t on the stack has to be initialised before the first append, and destroyed afterwards
  // because a document that outgrows its inline space moves to the heap.
  bson_init(&doc);
  append(&doc);
  std::string out = canonical(&doc);
  bson_destroy(&doc);
  return out;
}

// One record and the document it must become. Change receives a default Service, so a case that
// sets one field also proves that the untouched ones write no key, apart from vstp.
struct ServiceCase {
  // Becomes part of the test's name, so it has to be unique in the list and made of letters,
  // digits or underscores.
  const char* Name;
  std::function<void(database::Service&)> Change;
  const char* Json;
};

class ServiceDocument : public testing::TestWithParam<ServiceCase> {};

TEST_P(ServiceDocument, EncodesKeysInOrderWithOmissions) {
  const ServiceCase& c = GetParam();
  database::Service s;
  c.Change(s);
  // Both sides pass through canonical, so they differ only by content, type or key order and never
  // by the layout of the raw string.
  EXPECT_EQ(encode([&](bson_t* d) { database::AppendService(d, s); }), expect(c.Json));
}

// Each case runs as a test of its own, named by the function at the end. In the dates,
// 1711324800000 is 25 March 2024 at midnight UTC and 1711929599999 the last millisecond of 31
// March.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceDocument,
    testing::Values(
        ServiceCase{"OnlyVstp", [](database::Service& s) { s.Vstp = true; }, R"({"vstp":true})"},
        // vstp is always written, even false.
        ServiceCase{"VstpFalse", [](database::Service&) {}, R"({"vstp":false})"},
        ServiceCase{"Full", [](database::Service& s) { s = SampleService(); },
                    R"({"transactionType":"Create","stpIndicator":"O","vstp":true,
                        "operator":"SW","trainUid":"C12345","headcode":"1Z45","powerType":"EMU",
                        "planSpeed":{"$numberInt":"100"},
                        "scheduleStartDate":{"$date":{"$numberLong":"1711324800000"}},
                        "scheduleEndDate":{"$date":{"$numberLong":"1711929599999"}},
                        "daysRun":["m","t","w","th","f"],
                        "stops":[{"publicDeparture":"1251","wttDeparture":"1251",
                                  "isPublic":true,"tiploc":"WOKNGHM"},
                                 {"publicDeparture":"1257","wttDeparture":"1257",
                                  "publicArrival":"1256","wttArrival":"1256",
                                  "isPublic":true,"tiploc":"BRACKNL"},
                                 {"tiploc":"ASCOTJN"},
                                 {"publicDeparture":"1306","wttDeparture":"1306",
                                  "publicArrival":"1305","wttArrival":"1305",
                                  "isPublic":true,"tiploc":"ASCOT"},
                                 {"publicArrival":"1314","wttArrival":"1314",
                                  "isPublic":true,"tiploc":"STAINES"}]})"},
        ServiceCase{"UnparsedStartDateLeftOut",
                    [](database::Service& s) {
                      // Starts from the full sample and empties single fields, so the keys that
                      // remain show that leaving one out does not disturb its neighbours. The end
                      // date stays, to show that each date is judged alone.
                      s = SampleService();
                      s.ScheduleStartDate = Instant{};
                      s.DaysRun.clear();
                      s.Stops.clear();
                      // Zero counts as no speed and drops the key; a negative speed does not, as a
                      // later case shows.
                      s.PlanSpeed = 0;
                    },
                    R"({"transactionType":"Create","stpIndicator":"O","vstp":true,
                        "operator":"SW","trainUid":"C12345","headcode":"1Z45","powerType":"EMU",
                        "scheduleEndDate":{"$date":{"$numberLong":"1711929599999"}}})"},
        ServiceCase{"SpeedIsInt32",
                    [](database::Service& s) {
                      s.Vstp = true;
                      // Canonical JSON prints an int32 as $numberInt and an int64 as $numberLong,
                      // so a change of the stored width fails here even though the number is the
                      // same.
                      s.PlanSpeed = 75;
                    },
                    R"({"vstp":true,"planSpeed":{"$numberInt":"75"}})"},
        ServiceCase{"NegativeSpeedWritten", [](database::Service& s) { s.PlanSpeed = -5; },
                    R"({"vstp":false,"planSpeed":{"$numberInt":"-5"}})"},
        // Only the sub-millisecond part is dropped, toward the past, also before 1970.
        ServiceCase{"DatesTruncatedToMillis",
                    [](database::Service& s) {
                      // One second before 1970 plus 999999 ns is -999.000001 ms. Rounding down
                      // gives -1000, while plain integer division, which goes toward zero, would
                      // give -999.
                      s.ScheduleStartDate = InstantFromDate(1969, 12, 31, 23, 59, 59, 999999);
                      // This is 1.999999 ms after 1970 and must become 1, not be rounded up to 2.
                      s.ScheduleEndDate = InstantFromDate(1970, 1, 1, 0, 0, 0, 1999999);
                    },
                    R"({"vstp":false,
                        "scheduleStartDate":{"$date":{"$numberLong":"-1000"}},
                        "scheduleEndDate":{"$date":{"$numberLong":"1"}}})"},
        ServiceCase{"AllEmptyStopIsEmptyDocument",
                    [](database::Service& s) {
                      // The list has two entries, so the array is written, and each blank stop
                      // keeps its place as an empty document. Dropping them would shift the
                      // positions of later stops.
                      s.Stops = {database::Stop{}, database::Stop{}};
                    },
                    R"({"vstp":false,"stops":[{},{}]})"},
        ServiceCase{"TextKeptByteForByte",
                    [](database::Service& s) {
                      // The literal is split because "\03" would be read as one octal escape. The
                      // length 4 is given because a string built from a bare pointer would end at
                      // the NUL, after " 4".
                      s.TrainUid = std::string(
                          " 4\0"
                          "3",
                          4);
                    },
                    R"({"vstp":false,"trainUid":" 4\u00003"})"}),
    [](const testing::TestParamInfo<ServiceCase>& i) { return std::string(i.param.Name); });

// The documents as libbson's own appends build them, element by element: the encoder must
// produce the same bytes.
void referenceText(bson_t* d, const char* key, const std::string& v) {
  // An empty text writes no key at all. The key's length is left to libbson with -1, but the
  // value's is passed, so text with a NUL inside is kept whole.
  if (!v.empty()) bson_append_utf8(d, key, -1, v.data(), static_cast<int>(v.size()));
}

// The order of these calls is the order of keys in the stored document. A change of order in the
// encoder has to be made here too, or the byte comparison fails.
void referenceStop(bson_t* d, const database::Stop& s) {
  referenceText(d, "publicDeparture", s.PublicDeparture);
  referenceText(d, "wttDeparture", s.WttDeparture);
  referenceText(d, "publicArrival", s.PublicArrival);
  referenceText(d, "wttArrival", s.WttArrival);
  // Written only when true, so a stop without the key is a non-public one.
  if (s.IsPublic) bson_append_bool(d, "isPublic", -1, true);
  referenceText(d, "tiploc", s.Tiploc);
}

// Follows the same key order as the encoder under test. Vstp is the one field here written without
// a condition.
void referenceService(bson_t* d, const database::Service& s) {
  referenceText(d, "transactionType", s.TransactionType);
  referenceText(d, "stpIndicator", s.StpIndicator);
  bson_append_bool(d, "vstp", -1, s.Vstp);
  referenceText(d, "operator", s.Operator);
  referenceText(d, "trainUid", s.TrainUid);
  referenceText(d, "headcode", s.Headcode);
  referenceText(d, "powerType", s.PowerType);
  // Compares with zero and not with "greater than zero", so that INT32_MIN in the test below is
  // written.
  if (s.PlanSpeed != 0) bson_append_int32(d, "planSpeed", -1, s.PlanSpeed);
  if (!s.ScheduleStartDate.IsZero()) {
    bson_append_date_time(d, "scheduleStartDate", -1, s.ScheduleStartDate.UnixMillis());
  }
  if (!s.ScheduleEndDate.IsZero()) {
    bson_append_date_time(d, "scheduleEndDate", -1, s.ScheduleEndDate.UnixMillis());
  }
  // An empty list leaves the key out; it does not write an empty array.
  if (!s.DaysRun.empty()) {
    // Needs no bson_init: the begin call sets it up to write into the parent. The parent must not
    // be appended to until the matching end call.
    bson_t a;
    bson_append_array_begin(d, "daysRun", -1, &a);
    for (size_t i = 0; i < s.DaysRun.size(); ++i) {
      // A BSON array is a document whose keys are the decimal indexes, "0", "1" and so on, and
      // libbson leaves it to the caller to supply them.
      std::string k = std::to_string(i);
      bson_append_utf8(&a, k.c_str(), -1, s.DaysRun[i].data(),
                       static_cast<int>(s.DaysRun[i].size()));
    }
    bson_append_array_end(d, &a);
  }
  if (!s.Stops.empty()) {
    bson_t a;
    bson_append_array_begin(d, "stops", -1, &a);
    for (size_t i = 0; i < s.Stops.size(); ++i) {
      bson_t one;
      // The temporary key string lives until the end of this statement, which is long enough
      // because libbson copies the key during the call.
      bson_append_document_begin(&a, std::to_string(i).c_str(), -1, &one);
      referenceStop(&one, s.Stops[i]);
      // Nested documents close from the inside out: each stop before the next begins, and the
      // array after the last.
      bson_append_document_end(&a, &one);
    }
    bson_append_array_end(d, &a);
  }
}

// Takes the length from the document, since BSON is full of zero bytes and a C string would stop
// at the first.
std::string bytes(const bson_t* d) {
  return std::string(reinterpret_cast<const char*>(bson_get_data(d)), d->len);
}

// Writes one record twice, by the reference and by the encoder, and compares the raw documents.
// Record type R has to be the same in both, while the encoder's type is left open.
template <class R, class A>
void expectSameBytes(const R& rec, void (*reference)(bson_t*, const R&), A append) {
  bson_t want, got;
  bson_init(&want);
  bson_init(&got);
  reference(&want, rec);
  append(&got, rec);
  // An EXPECT, not an ASSERT, so a mismatch still reaches the two destroy calls below.
  EXPECT_EQ(bytes(&got), bytes(&want));
  // With no flags this checks the structure alone, not UTF-8 or key names. The null says that the
  // offset of an error is not wanted.
  EXPECT_TRUE(bson_validate(&got, BSON_VALIDATE_NONE, nullptr));
  bson_destroy(&want);
  bson_destroy(&got);
}

TEST(ServiceDocument, SameBytesAsLibbsonAppends) {
  // Three records: an empty one, the ordinary sample, and one that pushes lengths, numbers, dates
  // and array indexes to their edges.
  std::vector<database::Service> cases;
  cases.emplace_back();
  cases.push_back(SampleService());
  database::Service big = SampleService();
  // With its closing NUL the stored length is 301, or 0x012D, so an encoder that filled just the
  // lowest length byte would be caught.
  big.TrainUid = std::string(300, 'u');  // a length needing two bytes
  big.Headcode = std::string("a\0b", 3);
  big.PlanSpeed = INT32_MIN;
  // One millisecond after the zero instant. It is the earliest date in whole milliseconds that is
  // not zero, so the key has to be written.
  big.ScheduleStartDate = InstantFromDate(1, 1, 1, 0, 0, 0, 1000000);
  big.ScheduleEndDate = InstantFromDate(9999, 12, 31, 23, 59, 59, 999999999);
  big.DaysRun.assign(12, "th");  // two-digit array indexes
  for (int i = 0; i < 12; ++i) {
    // The blanks alternate with set times, so keys are skipped in the middle of a stop. Added to
    // the sample's own five stops, the twelve also bring this array to two-digit indexes.
    big.Stops.push_back({"1", "", "22", "", i % 2 == 0, "T" + std::to_string(i)});
  }
  // A stop with nothing set, placed last, so that an empty nested document comes directly before
  // the end of the array.
  big.Stops.push_back({});
  cases.push_back(big);
  for (const database::Service& s : cases) {
    expectSameBytes(s, &referenceService, &database::AppendService);
  }
  // The same stops once more as top-level documents, which checks AppendStop apart from the array
  // handling around it.
  for (const database::Stop& s : big.Stops) {
    expectSameBytes(s, &referenceStop, &database::AppendStop);
  }
}

// The database client puts "_id" first and the record's keys after it.
TEST(ServiceDocument, AppendsAfterKeysAlreadyThere) {
  bson_t doc;
  bson_init(&doc);
  // Stands for what the client has already written. AppendService must add to the document as it
  // finds it; if it initialised the document again, this key would be lost.
  bson_append_int32(&doc, "_id", -1, 7);
  database::Service s;
  s.Vstp = true;
  s.TrainUid = "C1";
  database::AppendService(&doc, s);
  EXPECT_EQ(canonical(&doc), expect(R"({"_id":{"$numberInt":"7"},"vstp":true,"trainUid":"C1"})"));
  bson_destroy(&doc);
}

TEST(StopDocument, NonPublicStopHasNoIsPublicKey) {
  // A junction passed without stopping for passengers: working times but no public ones. The
  // fields are given by position, departures before arrivals.
  database::Stop s{"", "1303", "", "1302", false, "ASCOTJN"};
  EXPECT_EQ(encode([&](bson_t* d) { database::AppendStop(d, s); }),
            expect(R"({"wttDeparture":"1303","wttArrival":"1302","tiploc":"ASCOTJN"})"));
}

// Unlike a service, a version leaves nothing out: an empty text is written as "", so the three
// keys are present in every document.
TEST(VersionDocuments, AlwaysWriteEveryKeyInOrder) {
  database::Version v{"mq-client", "mq-client", "2024.3.0-beta"};
  EXPECT_EQ(encode([&](bson_t* d) { database::AppendVersion(d, v); }),
            expect(R"({"target":"mq-client","component":"mq-client","version":"2024.3.0-beta"})"));
  EXPECT_EQ(encode([&](bson_t* d) { database::AppendVersion(d, database::Version{}); }),
            expect(R"({"target":"","component":"","version":""})"));
  // The selector has the first two keys of a version, in the same order, and no version number, so
  // it matches a record whatever number that holds.
  database::VersionSelector sel{"mq-client", "mq-client"};
  EXPECT_EQ(encode([&](bson_t* d) { database::AppendVersionSelector(d, sel); }),
            expect(R"({"target":"mq-client","component":"mq-client"})"));
}

TEST(DeleteFilter, KeyOrderAndDate) {
  // The query's fields go uid, date, letter, but the filter is expected as uid, letter, date. The
  // order comes from the encoder and not from the struct.
  database::DeleteQuery q{"C12345", InstantFromDate(2024, 3, 25), "O"};
  EXPECT_EQ(encode([&](bson_t* d) { database::AppendDeleteFilter(d, q); }),
            expect(R"({"trainUid":"C12345","stpIndicator":"O",
                       "scheduleStartDate":{"$date":{"$numberLong":"1711324800000"}}})"));
}

// The service's own delete: the key in its order, then "vstp": true, which keeps a VSTP Delete
// off a SCHEDULE service of the same key.
TEST(DeleteFilter, VstpDeleteAddsVstpTrueAfterTheKey) {
  database::DeleteQuery q{"C12345", InstantFromDate(2024, 3, 25), "O"};
  EXPECT_EQ(encode([&](bson_t* d) { database::AppendVstpDeleteFilter(d, q); }),
            expect(R"({"trainUid":"C12345","stpIndicator":"O",
                       "scheduleStartDate":{"$date":{"$numberLong":"1711324800000"}},
                       "vstp":true})"));
  // An empty query still gives all four keys. Leaving blank ones out would widen the filter to
  // services that the query does not name.
  const database::DeleteQuery zero;
  EXPECT_EQ(encode([&](bson_t* d) { database::AppendVstpDeleteFilter(d, zero); }),
            expect(R"({"trainUid":"","stpIndicator":"",
                       "scheduleStartDate":{"$date":{"$numberLong":"-62135596800000"}},
                       "vstp":true})"));
}

TEST(DeleteFilter, ZeroInstantIsYearOneNotLeftOut) {
  // In a service a zero date drops the key, but in a filter a dropped key would match any start
  // date. The zero instant is therefore written as 1 January of year 1, which is -62135596800000
  // ms.
  database::DeleteQuery q;  // every field empty, the date the zero instant
  EXPECT_EQ(encode([&](bson_t* d) { database::AppendDeleteFilter(d, q); }),
            expect(R"({"trainUid":"","stpIndicator":"",
                       "scheduleStartDate":{"$date":{"$numberLong":"-62135596800000"}}})"));
}

// Sets every field that the encoder writes, so the full document can be checked key by key. The
// texts differ from one another, which makes two swapped fields show up.
database::Association sampleAssociation() {
  database::Association a;
  a.MainTrainUid = "C12345";
  a.AssocTrainUid = "C12346";
  a.StartDate = InstantFromDate(2024, 3, 25);
  // The last nanosecond of the day, which is stored as the last millisecond: ...599999 and not the
  // next day's ...600000.
  a.EndDate = InstantFromDate(2024, 3, 31, 23, 59, 59, 999999999);
  a.DaysRun = {"m", "su"};
  a.Category = "VV";
  a.DateIndicator = "N";
  a.Location = "EDINBUR";
  a.BaseLocationSuffix = "1";
  a.AssocLocationSuffix = "2";
  a.DiagramType = "T";
  a.StpIndicator = "O";
  return a;
}

TEST(AssociationDocument, KeysInOrderTheKeyAlwaysWritten) {
  EXPECT_EQ(encode([](bson_t* d) { database::AppendAssociation(d, sampleAssociation()); }),
            expect(R"({"mainTrainUid":"C12345","assocTrainUid":"C12346",
                       "startDate":{"$date":{"$numberLong":"1711324800000"}},
                       "endDate":{"$date":{"$numberLong":"1711929599999"}},
                       "daysRun":["m","su"],"category":"VV","dateIndicator":"N",
                       "location":"EDINBUR","baseLocationSuffix":"1",
                       "assocLocationSuffix":"2","diagramType":"T","stpIndicator":"O"})"));
  // Empty: the key's texts as "", the start date as year 1; the rest left out.
  EXPECT_EQ(encode([](bson_t* d) { database::AppendAssociation(d, database::Association{}); }),
            expect(R"({"mainTrainUid":"","assocTrainUid":"",
                       "startDate":{"$date":{"$numberLong":"-62135596800000"}},
                       "location":"","baseLocationSuffix":"","assocLocationSuffix":"",
                       "stpIndicator":""})"));
}

// A delete statement takes a date's keys at once: each key's filter is the rest of its key.
TEST(AssociationDocument, FiltersOfACreateAndOfADelete) {
  using database::AssociationMatch;
  // A copy that the filter function below captures by reference, so clearing the suffix further
  // down changes what the next filters are built from.
  database::Association a = sampleAssociation();
  // The key texts present in each of the four filters. The associated suffix is kept apart because
  // it is the one that may be left out, and it comes last so that it can simply be added. The
  // start date is absent from all of them.
  const char* five = R"("mainTrainUid":"C12345","assocTrainUid":"C12346","location":"EDINBUR",
                        "baseLocationSuffix":"1","stpIndicator":"O")";
  auto filter = [&](AssociationMatch m) {
    return encode([&](bson_t* d) { database::AppendAssociationSameDateFilter(d, a, m); });
  };
  const std::string withSuffix = "{" + std::string(five) + R"(,"assocLocationSuffix":"2"})";
  // With a suffix set, both modes ask for it and give the same filter. They part only when it is
  // blank.
  EXPECT_EQ(filter(AssociationMatch::WholeKey), expect(withSuffix.c_str()));
  EXPECT_EQ(filter(AssociationMatch::AsDeleteCarries), expect(withSuffix.c_str()));
  // A delete without the associated suffix matches whatever suffix is stored; a Create's
  // filter still asks for the blank one.
  a.AssocLocationSuffix.clear();
  EXPECT_EQ(filter(AssociationMatch::AsDeleteCarries),
            expect(("{" + std::string(five) + "}").c_str()));
  EXPECT_EQ(filter(AssociationMatch::WholeKey),
            expect(("{" + std::string(five) + R"(,"assocLocationSuffix":""})").c_str()));
}

}  // namespace
