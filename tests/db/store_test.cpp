// What the service leaves in a real database: the stored timetable document, the version
// record, which documents a delete removes, and credentials checked at the first operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "dbAccess/access.h"
#include "dbAccess/client.h"
#include "db_helpers.h"
#include "pkg/database/bson.h"
#include "support/log_capture.h"
#include "support/sample.h"

namespace {

// Finds its documents by train UID instead of emptying the database first, so most tests here can
// run against a shared one. Those that must start from an empty database drop it, and skip
// themselves when it is external.
class StoreDb : public OnSharedDb {
 protected:
  // The UID is pasted in without escaping. That works for UniqueUid, which gives only a "T",
  // digits and hyphens, but a quote or backslash would break the JSON.
  std::string uidFilter(const std::string& uid) const { return "{\"trainUid\": \"" + uid + "\"}"; }
};

TEST_F(StoreDb, ServiceIsStoredWithExactKeysOrderAndTypes) {
  std::string uid = UniqueUid();
  database::Service s = SampleService(uid);
  s.Stops.push_back({});  // an all-empty stop is stored as an empty document
  ASSERT_TRUE(PutOneService(s));

  auto docs = ReadDocs(peer->Uri, kTimetableCollection, uidFilter(uid));
  ASSERT_EQ(docs.size(), 1u);
  const bson_t* doc = docs[0].get();
  ASSERT_FALSE(KeysOf(doc).empty());
  EXPECT_EQ(KeysOf(doc)[0], "_id");
  ASSERT_EQ(TypeOf(doc, "_id"), BSON_TYPE_OID);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, doc, "_id"));
  // The ObjectId leads with its creation time in seconds.
  EXPECT_LT(std::labs(bson_oid_get_time_t(bson_iter_oid(&it)) - std::time(nullptr)), 3600);

  // Comparing canonical JSON as text checks key order and BSON types along with the values:
  // $numberInt is a 32-bit integer and $date counts milliseconds. The start 1711324800000 is
  // midnight UTC on 25 March 2024, and the end 1711929599999 is the last millisecond of 31 March.
  // ASCOTJN is stored with its tiploc alone, and the closing pair of braces is the empty stop
  // added above.
  EXPECT_EQ(CanonicalWithoutId(doc),
            "{ \"transactionType\" : \"Create\", \"stpIndicator\" : \"O\", \"vstp\" : true, "
            "\"operator\" : \"SW\", \"trainUid\" : \"" +
                uid +
                "\", \"headcode\" : \"1Z45\", \"powerType\" : \"EMU\", "
                "\"planSpeed\" : { \"$numberInt\" : \"100\" }, "
                "\"scheduleStartDate\" : { \"$date\" : { \"$numberLong\" : \"1711324800000\" } }, "
                "\"scheduleEndDate\" : { \"$date\" : { \"$numberLong\" : \"1711929599999\" } }, "
                "\"daysRun\" : [ \"m\", \"t\", \"w\", \"th\", \"f\" ], \"stops\" : [ "
                "{ \"publicDeparture\" : \"1251\", \"wttDeparture\" : \"1251\", "
                "\"isPublic\" : true, \"tiploc\" : \"WOKNGHM\" }, "
                "{ \"publicDeparture\" : \"1257\", \"wttDeparture\" : \"1257\", "
                "\"publicArrival\" : \"1256\", \"wttArrival\" : \"1256\", "
                "\"isPublic\" : true, \"tiploc\" : \"BRACKNL\" }, "
                "{ \"tiploc\" : \"ASCOTJN\" }, "
                "{ \"publicDeparture\" : \"1306\", \"wttDeparture\" : \"1306\", "
                "\"publicArrival\" : \"1305\", \"wttArrival\" : \"1305\", "
                "\"isPublic\" : true, \"tiploc\" : \"ASCOT\" }, "
                "{ \"publicArrival\" : \"1314\", \"wttArrival\" : \"1314\", "
                "\"isPublic\" : true, \"tiploc\" : \"STAINES\" }, {  } ] }");
}

TEST_F(StoreDb, EmptyServiceIsStoredAsIdAndVstpOnly) {
  // Nothing to tell it apart by but its id, so the id the insert made is looked up.
  database::Service s;
  // The one field set here is the one key expected beside "_id"; the fields left at their defaults
  // must not appear in the document.
  s.Vstp = true;
  // Other documents without a trainUid may be there already, so the test counts them before and
  // after and expects exactly one more.
  auto all = ReadDocs(peer->Uri, kTimetableCollection, "{\"trainUid\": {\"$exists\": false}}");
  size_t had = all.size();
  ASSERT_TRUE(PutOneService(s));
  auto now = ReadDocs(peer->Uri, kTimetableCollection, "{\"trainUid\": {\"$exists\": false}}");
  ASSERT_EQ(now.size(), had + 1);
  bool found = false;
  for (const BsonDoc& d : now) {
    if (KeysOf(d.get()) == std::vector<std::string>{"_id", "vstp"}) found = true;
  }
  EXPECT_TRUE(found);
}

// Two equal services under one UID must both be stored, told apart only by their ids. The delete
// tests below rely on this to set up duplicates.
TEST_F(StoreDb, EachInsertGetsItsOwnIdAndNoDuplicateCheck) {
  std::string uid = UniqueUid();
  ASSERT_TRUE(PutOneService(SampleService(uid)));
  ASSERT_TRUE(PutOneService(SampleService(uid)));
  auto docs = ReadDocs(peer->Uri, kTimetableCollection, uidFilter(uid));
  ASSERT_EQ(docs.size(), 2u);
  bson_iter_t a, b;
  ASSERT_TRUE(bson_iter_init_find(&a, docs[0].get(), "_id"));
  ASSERT_TRUE(bson_iter_init_find(&b, docs[1].get(), "_id"));
  EXPECT_FALSE(bson_oid_equal(bson_iter_oid(&a), bson_iter_oid(&b)));
}

TEST_F(StoreDb, VersionRecordIsUpsertedOnceAcrossStartUps) {
  SKIP_IF_EXTERNAL_MONGO();
  // The empty filter used below reads the whole collection, so a record left by an earlier test
  // would spoil the count.
  ASSERT_TRUE(DropDaybrook(*peer));
  LogCapture log;
  PushVersionToDb();
  PushVersionToDb();
  log.Stop();
  // PushVersionToDb is called here without a result to check, so the log shows that both the
  // insert and the later update went through.
  EXPECT_EQ(ServiceLines(log), (std::vector<std::string>{"DEBUG Version up to date in Database",
                                                         "DEBUG Version up to date in Database"}));

  auto docs = ReadDocs(peer->Uri, kVersionsCollection, "{}");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(KeysOf(docs[0].get()),
            (std::vector<std::string>{"_id", "target", "component", "version"}));
  EXPECT_EQ(CanonicalWithoutId(docs[0].get()),
            "{ \"target\" : \"mq-client\", \"component\" : \"mq-client\", "
            "\"version\" : \"2024.3.0-beta\" }");
}

TEST_F(StoreDb, VersionRecordOfAnOlderReleaseIsUpdated) {
  SKIP_IF_EXTERNAL_MONGO();
  ASSERT_TRUE(DropDaybrook(*peer));
  // Both seeded records share the target "mq-client" and differ in component, so an update that
  // matched on target alone could not tell them apart.
  InsertJson(peer->Uri, kVersionsCollection,
             "{\"target\": \"mq-client\", \"component\": \"mq-client\", "
             "\"version\": \"2023.9.1\"}");
  // Another component's record is left alone.
  InsertJson(peer->Uri, kVersionsCollection,
             "{\"target\": \"mq-client\", \"component\": \"web\", \"version\": \"1.0\"}");
  PushVersionToDb();
  auto mine = ReadDocs(peer->Uri, kVersionsCollection, "{\"component\": \"mq-client\"}");
  // Still one record with the new version: the old one was changed in place and no second one was
  // added.
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(CanonicalWithoutId(mine[0].get()),
            "{ \"target\" : \"mq-client\", \"component\" : \"mq-client\", "
            "\"version\" : \"2024.3.0-beta\" }");
  auto other = ReadDocs(peer->Uri, kVersionsCollection, "{\"component\": \"web\"}");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_NE(CanonicalWithoutId(other[0].get()).find("\"1.0\""), std::string::npos);
}

// Stores a target and three near misses, each differing from it in a single key: the UID with an
// added "X", 26 March instead of 25, and indicator "P" instead of "O". One delete must take the
// target and leave the other three.
TEST_F(StoreDb, DeleteMatchesAllThreeKeys) {
  std::string uid = UniqueUid();
  std::string otherUid = uid + "X";
  database::Service target = SampleService(uid);
  database::Service otherUidDoc = SampleService(otherUid);
  database::Service otherDate = SampleService(uid);
  otherDate.ScheduleStartDate = database::InstantFromDate(2024, 3, 26);
  database::Service otherStp = SampleService(uid);
  otherStp.StpIndicator = "P";
  for (const auto& s : {target, otherUidDoc, otherDate, otherStp}) ASSERT_TRUE(PutOneService(s));

  LogCapture log;
  // Below a millisecond the stored date and the key are the same instant.
  database::Instant start = target.ScheduleStartDate;
  // 400000 ns is 0.4 ms. A BSON date holds whole milliseconds, so the fraction is lost and the key
  // still equals the stored date.
  start.Nanos = 400000;
  EXPECT_TRUE(DeleteOneService({uid, start, "O"}));
  log.Stop();
  EXPECT_TRUE(ServiceLines(log).empty()) << log.Text();

  // Both UIDs are asked for, since one near miss has its own. Four documents went in, so three
  // must be left.
  auto left = ReadDocs(peer->Uri, kTimetableCollection,
                       "{\"trainUid\": {\"$in\": [\"" + uid + "\", \"" + otherUid + "\"]}}");
  ASSERT_EQ(left.size(), 3u);
  std::vector<std::string> kept;
  for (const BsonDoc& d : left) kept.push_back(CanonicalWithoutId(d.get()));
  // Encodes the service with AppendService and looks for the same text among the documents left.
  // Those had their "_id" removed, as the encoded service has none, and key order counts in the
  // match.
  auto has = [&](const database::Service& s) {
    bson_t doc = BSON_INITIALIZER;
    database::AppendService(&doc, s);
    char* j = bson_as_canonical_extended_json(&doc, nullptr);
    std::string want(j);
    // The text was copied into a std::string, so the driver's buffer can be freed, and the
    // document destroyed, before the search.
    bson_free(j);
    bson_destroy(&doc);
    return std::find(kept.begin(), kept.end(), want) != kept.end();
  };
  EXPECT_FALSE(has(target));
  EXPECT_TRUE(has(otherUidDoc));
  EXPECT_TRUE(has(otherDate));
  EXPECT_TRUE(has(otherStp));
}

// With two equal documents the count goes from 2 to 1 to 0, one for each call. The third call
// finds nothing and must still return true, because a delete with no match is not an error.
TEST_F(StoreDb, DeleteRemovesAtMostOneAndAMissIsSuccess) {
  std::string uid = UniqueUid();
  ASSERT_TRUE(PutOneService(SampleService(uid)));
  ASSERT_TRUE(PutOneService(SampleService(uid)));
  database::DeleteQuery key{uid, database::InstantFromDate(2024, 3, 25), "O"};

  LogCapture log;
  EXPECT_TRUE(DeleteOneService(key));
  EXPECT_EQ(ReadDocs(peer->Uri, kTimetableCollection, uidFilter(uid)).size(), 1u);
  EXPECT_TRUE(DeleteOneService(key));
  EXPECT_EQ(ReadDocs(peer->Uri, kTimetableCollection, uidFilter(uid)).size(), 0u);
  EXPECT_TRUE(DeleteOneService(key));
  // A default Instant must also be accepted as a key; by now no document has this UID, so this is
  // one more miss.
  EXPECT_TRUE(DeleteOneService({uid, database::Instant{}, "O"}));
  log.Stop();
  // The capture covers the hits and the misses, and neither may log anything beyond the driver's
  // debug lines.
  EXPECT_TRUE(ServiceLines(log).empty()) << log.Text();
}

// planwright-cif stores SCHEDULE services ("vstp" false) in the same collection, and a VSTP
// overlay can share its key with a SCHEDULE one. A VSTP Delete removes its own service only.
TEST_F(StoreDb, DeleteNeverRemovesAScheduleService) {
  const std::string shared = UniqueUid(), scheduleOnly = UniqueUid();
  database::Service schedule = SampleService(shared);
  schedule.Vstp = false;
  database::Service lone = SampleService(scheduleOnly);
  lone.Vstp = false;
  // The SCHEDULE one first: a delete blind to "vstp" finds it before the VSTP one.
  for (const auto& s : {schedule, SampleService(shared), lone}) ASSERT_TRUE(PutOneService(s));
  auto count = [&](const std::string& uid, bool vstp) {
    return ReadDocs(peer->Uri, kTimetableCollection,
                    "{\"trainUid\": \"" + uid + "\", \"vstp\": " + (vstp ? "true" : "false") + "}")
        .size();
  };
  const database::Instant start = schedule.ScheduleStartDate;

  EXPECT_TRUE(DeleteOneService({shared, start, schedule.StpIndicator}));
  EXPECT_EQ(count(shared, true), 0u);
  EXPECT_EQ(count(shared, false), 1u);
  // Where only a SCHEDULE service has the key, nothing goes.
  EXPECT_TRUE(DeleteOneService({shared, start, schedule.StpIndicator}));
  EXPECT_TRUE(DeleteOneService({scheduleOnly, start, lone.StpIndicator}));
  EXPECT_EQ(count(shared, false), 1u);
  EXPECT_EQ(count(scheduleOnly, false), 1u);
}

// Uses no fixture, because OnSharedDb would open the client with the right password before the
// test could change it.
TEST(CredentialsDb, WrongPasswordFailsAtTheFirstOperationNotAtStart) {
  const MongoPeer& peer = SharedMongo();
  Configuration cfg = DbConfig(peer);
  cfg.DbPass = "Wrong-Pass-8812";
  LogCapture log;
  InitDataAccess(cfg);
  // Read while the capture is still running, to hold only what start-up logged. The success
  // message is expected even with a wrong password, because the login is not tried until an
  // operation needs the server.
  std::vector<std::string> atStart = ServiceLines(log);
  // The order of these two calls fixes the entries checked below: 0 is the start-up message, 1 the
  // version warning and 2 the insert error.
  PushVersionToDb();
  bool put = PutOneService(SampleService(UniqueUid()));
  CloseMongoClient();
  log.Stop();

  EXPECT_FALSE(put);
  EXPECT_EQ(atStart, std::vector<std::string>{"INFO Database connection successful"});
  std::vector<LogEntry> entries = ServiceEntries(log);
  // At least three, not exactly three, because closing the client happens inside the capture and
  // may log as well.
  ASSERT_GE(entries.size(), 3u) << log.Text();
  EXPECT_EQ(entries[1].Level, "WARN");
  EXPECT_EQ(entries[1].Message.rfind("Unable to push version to database: ", 0), 0u)
      << entries[1].Message;
  EXPECT_EQ(entries[2].Level, "ERROR");
  EXPECT_EQ(entries[2].Message.rfind("Unable to insert to database: ", 0), 0u)
      << entries[2].Message;
  // The first letter is left out so that "Authentication" and "authentication" both match.
  EXPECT_NE(entries[2].Message.find("uthentication failed"), std::string::npos)
      << entries[2].Message;
  // Searches the whole captured text, not the filtered entries, so the driver's own lines are
  // covered too.
  EXPECT_EQ(log.Text().find("Wrong-Pass-8812"), std::string::npos) << log.Text();
}

}  // namespace
