// The importer against a real database: the stored form, what full and update files do to the
// timetable, the sequence rule, and what a failed file leaves.
#include "cif/import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "cif/stop.h"
#include "cif_files.h"
#include "db/db_helpers.h"
#include "dbAccess/access.h"
#include "dbAccess/cif_imports.h"
#include "dbAccess/cif_store.h"
#include "dbAccess/client.h"
#include "dbAccess/dead_letters.h"
#include "log/log.h"
#include "support/process.h"

namespace {

// Midnight UTC at the start of 19 May 2025, in milliseconds: 1747612800000 / 86400000 is 20227
// whole days after 1 January 1970. Start dates are expected at the first instant of their day.
constexpr const char* kStart19 = "{ \"$date\" : { \"$numberLong\" : \"1747612800000\" } }";
// The last millisecond of 12 December 2025 in UTC, one less than 1765584000000, which begins the
// 13th. An end date covers its whole day, so an expected value ending in 000 would be a day
// boundary and not match.
constexpr const char* kEnd1212 = "{ \"$date\" : { \"$numberLong\" : \"1765583999999\" } }";

// Closes MongoClient and points it at a new client for cfg. The service makes its client once
// and keeps it, closed or not, for the life of the process; a test that makes another keeps the
// one it replaces reachable in the same way.
void reopenDataAccess(const Configuration& cfg) {
  // Static, so the one list lasts across calls and holds a pointer for each client that a test has
  // replaced.
  static auto* replaced = new std::vector<DbClient*>;  // never destroyed, as the client isn't
  CloseMongoClient();
  // The pointer has to be saved between these two calls: the old client must be closed first, and
  // InitDataAccess then sets MongoClient to the new one, after which nothing here could name the
  // old.
  replaced->push_back(MongoClient);
  InitDataAccess(cfg);
}

// Gives each test an emptied database on the shared server, a data access client for it and a new
// directory for its files. Tests write through the importer but read back with ReadDocs on
// peer->Uri, so what they see doesn't depend on the service's own reading code. A test that moves
// to another server must change both peer and the client, or it would import into one database and
// check another.
class CifImportDb : public testing::Test {
 protected:
  void SetUp() override {
    Msg.threshold = Level::Info;
    peer = &SharedMongo();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to compare its
    // results with documents left by the one before.
    ASSERT_TRUE(DropDaybrook(*peer));
    InitDataAccess(DbConfig(*peer));
    dir = MakeTempDir("cif");
  }
  // SetUp of the next test calls InitDataAccess again, so the client open at the end is closed
  // here, whichever server it was last pointed at.
  void TearDown() override { CloseMongoClient(); }

  // For imports that should succeed. An error is reported but doesn't end the test, which goes on
  // with a default result, so later expectations may fail as a consequence. AlreadyApplied counts
  // as success here and is told apart by Outcome. Tests that expect an error call ImportCifFile
  // themselves.
  CifImportResult import(const std::string& path, const CifImportOptions& o = {}) {
    dyb::Result<CifImportResult> r = ImportCifFile(path, o);
    EXPECT_TRUE(r.Ok()) << r.Error();
    return r.Ok() ? r.Value() : CifImportResult{};
  }
  // Writes a copy of the named sample into the test's own directory and gives its path, ready for
  // import(). Tests that need to alter the sample start from FixtureLines instead.
  std::string fixture(const std::string& name) { return WriteLines(dir, name, FixtureLines(name)); }

  // trainUid/stpIndicator -> stored documents (canonical, without "_id"), CIF and VSTP alike.
  std::multimap<std::string, std::string> timetable() const {
    // Pairs in a vector can be sorted by key and then by document text, which a multimap alone
    // wouldn't do: it orders by key and leaves equal keys as they were inserted.
    std::vector<std::pair<std::string, std::string>> docs;
    for (const BsonDoc& d : ReadDocs(peer->Uri, kTimetableCollection, "{}")) {
      bson_iter_t it;
      // A document without one of these fields is kept with that part empty, such as "/P", so an
      // incomplete document shows up as an unexpected key instead of dropping out of the
      // comparison.
      std::string uid, stp;
      if (bson_iter_init_find(&it, d.get(), "trainUid")) uid = bson_iter_utf8(&it, nullptr);
      if (bson_iter_init_find(&it, d.get(), "stpIndicator")) stp = bson_iter_utf8(&it, nullptr);
      // The canonical text also leaves out cifGeneration and cifBatch, as the expected documents
      // in the first test show. Without that, two imports of the same file could never compare
      // equal, since each full import tags its documents with its own id.
      docs.emplace_back(uid + "/" + stp, CanonicalCifContent(d.get()));
    }
    // Sorted, so that documents of one key compare in the same order whatever the server's.
    std::sort(docs.begin(), docs.end());
    // Equal keys keep their sorted order here. A CIF document and a VSTP one of the same key
    // differ first at "vstp", and false sorts before true, so the CIF one comes first; keys()
    // takes its order from this.
    return {docs.begin(), docs.end()};
  }
  // Compares the identity of documents, not their content: equal lists before and after mean that
  // the same documents are still there, and that none was removed and written again with the same
  // fields. Sorted, since the server promises no order.
  std::vector<std::string> ids(const char* collection) const {
    std::vector<std::string> out;
    for (const BsonDoc& d : ReadDocs(peer->Uri, collection, "{}")) {
      bson_iter_t it;
      // An object id is 12 bytes, so 24 hex digits and the closing null.
      char hex[25];
      if (bson_iter_init_find(&it, d.get(), "_id")) bson_oid_to_string(bson_iter_oid(&it), hex);
      out.emplace_back(hex);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // One entry for each stored schedule, so a key stored twice appears twice and a test of the
  // exact list also catches duplicates. A VSTP schedule is marked " vstp", which tells it from a
  // CIF one of the same key, as in "A00001/P" and "A00001/P vstp".
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& [k, doc] : timetable())
      out.push_back(k + (doc.find("\"vstp\" : true") != std::string::npos ? " vstp" : ""));
    return out;
  }
  // Stores a schedule as VSTP without going through the importer; day is a day of May 2025. Tests
  // give it the same uid, STP indicator and date as a CIF schedule to show that an import leaves
  // it in place.
  void putVstp(const std::string& uid, const std::string& stp, int day) {
    database::Service s;
    s.TransactionType = "Create";
    s.TrainUid = uid;
    s.StpIndicator = stp;
    s.Vstp = true;
    s.ScheduleStartDate = database::InstantFromDate(2025, 5, day);
    // In a helper, a fatal assertion returns from the helper alone: the calling test is marked
    // failed but carries on.
    ASSERT_TRUE(PutOneService(s));
  }

  // One line per stored association, sorted: "main assoc base/assoc-suffix stp category".
  std::vector<std::string> associations() const {
    std::vector<std::string> out;
    for (const BsonDoc& d : ReadDocs(peer->Uri, kAssociationsCollection, "{}")) {
      // Tells a missing field from an empty one: missing gives "-", empty gives nothing. So
      // "Z90001 Z90002 / P VV" has both suffixes stored as empty strings, while "Y00001 Y00002 / P
      // -" has no category field at all.
      auto text = [&](const char* key) {
        bson_iter_t it;
        return bson_iter_init_find(&it, d.get(), key) && BSON_ITER_HOLDS_UTF8(&it)
                   ? std::string(bson_iter_utf8(&it, nullptr))
                   : std::string("-");
      };
      out.push_back(text("mainTrainUid") + " " + text("assocTrainUid") + " " +
                    text("baseLocationSuffix") + "/" + text("assocLocationSuffix") + " " +
                    text("stpIndicator") + " " + text("category"));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The server that the reading helpers look at. SetUp points it at the shared one; the outage
  // test moves it to a private server and back.
  const MongoPeer* peer = nullptr;
  // Made anew for each test, so files of different tests can share a name; within a test, writing
  // the same name again replaces the earlier file.
  std::string dir;
};

// Associations beside the sample full file's schedules.
std::vector<std::string> fullWithAssociations(const std::vector<std::string>& more) {
  // The new lines go in before the last one, which has to stay last because it marks the file as
  // complete.
  std::vector<std::string> lines = FixtureLines("cif-full.jsonl");
  lines.insert(lines.end() - 1, more.begin(), more.end());
  return lines;
}

// Compares whole canonical documents, so a changed field name, order, type or an extra field fails
// it, as does a wrong value. A deliberate change to the stored form has to be made here too.
TEST_F(CifImportDb, StoresTheExactDocumentFormFieldByField) {
  // The added schedule gathers the odd inputs: a blank operator becomes "UK", the numeric headcode
  // 1234 becomes text, "2359H" loses its half-minute mark and gives "2359", and the day bits
  // 0000011 give "s" and "su", as the first bit stands for Monday.
  std::vector<std::string> lines = FixtureLines("cif-full.jsonl");
  // Public times of 0000 mean none; numbers stand for text; a segment may be an array.
  lines.insert(
      lines.end() - 1,
      R"({"JsonScheduleV1":{"CIF_stp_indicator":"O","CIF_train_uid":"Z90009",)"
      R"("atoc_code":"  ","schedule_days_runs":"0000011","schedule_end_date":"2025-05-26",)"
      R"("schedule_segment":[{"signalling_id":1234,"CIF_power_type":" ","CIF_speed":90,)"
      R"("schedule_location":[{"tiploc_code":"XMPLTWN","departure":"2359H",)"
      R"("public_departure":"0000"},{"tiploc_code":"XMPLCTY","arrival":"0001",)"
      R"("public_arrival":"0000"}]}],"schedule_start_date":"2025-05-19",)"
      R"("transaction_type":"Create"}})");
  import(WriteLines(dir, "full.jsonl", lines));

  const auto stored = timetable();
  // Three schedules of the sample and the one added above. Fatal, because the lookups below
  // dereference what find() returns.
  ASSERT_EQ(stored.size(), 4u);
  // An origin with a half-minute departure, a passing point (no times), a call, a terminus.
  EXPECT_EQ(stored.find("Z90001/P")->second,
            std::string("{ \"transactionType\" : \"Create\", \"stpIndicator\" : \"P\", "
                        "\"vstp\" : false, \"operator\" : \"ZZ\", \"trainUid\" : \"Z90001\", "
                        "\"headcode\" : \"2Z01\", \"powerType\" : \"EMU\", "
                        "\"planSpeed\" : { \"$numberInt\" : \"100\" }, \"scheduleStartDate\" : ") +
                kStart19 + ", \"scheduleEndDate\" : " + kEnd1212 +
                ", \"daysRun\" : [ \"m\", \"t\", \"w\", \"th\", \"f\" ], \"stops\" : [ "
                "{ \"publicDeparture\" : \"0712\", \"wttDeparture\" : \"0712\", "
                "\"isPublic\" : true, \"tiploc\" : \"XMPLTWN\" }, "
                "{ \"tiploc\" : \"XMPLJN\" }, "
                "{ \"publicDeparture\" : \"0725\", \"wttDeparture\" : \"0725\", "
                "\"publicArrival\" : \"0724\", \"wttArrival\" : \"0724\", "
                "\"isPublic\" : true, \"tiploc\" : \"XMPLMID\" }, "
                "{ \"publicArrival\" : \"0732\", \"wttArrival\" : \"0731\", "
                "\"isPublic\" : true, \"tiploc\" : \"XMPLCTY\" } ] }");
  // An empty operator code is "UK"; it crosses midnight; speed "075" is 75.
  EXPECT_EQ(stored.find("Z90002/P")->second,
            std::string("{ \"transactionType\" : \"Create\", \"stpIndicator\" : \"P\", "
                        "\"vstp\" : false, \"operator\" : \"UK\", \"trainUid\" : \"Z90002\", "
                        "\"headcode\" : \"2Z02\", \"powerType\" : \"DMU\", "
                        "\"planSpeed\" : { \"$numberInt\" : \"75\" }, \"scheduleStartDate\" : ") +
                kStart19 + ", \"scheduleEndDate\" : " + kEnd1212 +
                ", \"daysRun\" : [ \"m\", \"t\", \"w\", \"th\", \"f\", \"s\", \"su\" ], "
                "\"stops\" : [ { \"publicDeparture\" : \"2350\", \"wttDeparture\" : \"2350\", "
                "\"isPublic\" : true, \"tiploc\" : \"XMPLCTY\" }, "
                "{ \"publicArrival\" : \"0013\", \"wttArrival\" : \"0012\", "
                "\"isPublic\" : true, \"tiploc\" : \"XMPLTWN\" } ] }");
  // A planned cancellation: no stops, no headcode, power type or speed.
  EXPECT_EQ(stored.find("Z90002/C")->second,
            "{ \"transactionType\" : \"Create\", \"stpIndicator\" : \"C\", \"vstp\" : false, "
            "\"operator\" : \"ZZ\", \"trainUid\" : \"Z90002\", "
            "\"scheduleStartDate\" : { \"$date\" : { \"$numberLong\" : \"1748217600000\" } }, "
            "\"scheduleEndDate\" : { \"$date\" : { \"$numberLong\" : \"1748303999999\" } }, "
            "\"daysRun\" : [ \"m\" ] }");
  // 0000 public times are none, so neither stop is public; blank values are left out.
  EXPECT_EQ(stored.find("Z90009/O")->second,
            std::string("{ \"transactionType\" : \"Create\", \"stpIndicator\" : \"O\", "
                        "\"vstp\" : false, \"operator\" : \"UK\", \"trainUid\" : \"Z90009\", "
                        "\"headcode\" : \"1234\", \"planSpeed\" : { \"$numberInt\" : \"90\" }, "
                        "\"scheduleStartDate\" : ") +
                kStart19 +
                ", \"scheduleEndDate\" : { \"$date\" : { \"$numberLong\" : \"1748303999999\" } }, "
                "\"daysRun\" : [ \"s\", \"su\" ], \"stops\" : [ "
                "{ \"wttDeparture\" : \"2359\", \"tiploc\" : \"XMPLTWN\" }, "
                "{ \"wttArrival\" : \"0001\", \"tiploc\" : \"XMPLCTY\" } ] }");

  // The list is compared in order, so this also fixes where the two generation fields stand in a
  // TIPLOC document: last, after the fields that came from the file.
  auto tiplocs = ReadDocs(peer->Uri, kTiplocsCollection, "{\"tiplocCode\": \"XMPLJN\"}");
  ASSERT_EQ(tiplocs.size(), 1u);
  EXPECT_EQ(KeysOf(tiplocs[0].get()),
            (std::vector<std::string>{"_id", "tiplocCode", "nalco", "stanox", "description",
                                      "tpsDescription", "cifGeneration", "cifBatch"}));

  // Every document of a full file carries its import's generation, after its own keys.
  auto record = LatestCifImport(true);
  // Two things can be absent here: Ok() is false when the records couldn't be read, and the
  // optional is empty when no import matches. The argument true asks for the latest complete
  // import, false for the latest whatever its outcome.
  ASSERT_TRUE(record.Ok() && record->has_value());
  char generation[25];
  bson_oid_to_string(&(*record)->Generation, generation);
  // A full import is its own generation, so both ids are the same. An update's record instead
  // names the generation of the full import that it writes into.
  EXPECT_TRUE(bson_oid_equal(&(*record)->Generation, &(*record)->Id));
  for (const char* collection : {kTimetableCollection, kTiplocsCollection}) {
    // $ne also matches documents that have no such field, so this one filter serves both
    // collections: it drops VSTP schedules, which belong to no generation, and keeps the TIPLOCs,
    // which have no "vstp".
    for (const BsonDoc& d : ReadDocs(peer->Uri, collection, "{\"vstp\": {\"$ne\": true}}")) {
      const std::vector<std::string> k = KeysOf(d.get());
      // Fatal, since k.end() - 2 below would point before the start of a shorter list.
      ASSERT_GE(k.size(), 2u);
      EXPECT_EQ(std::vector<std::string>(k.end() - 2, k.end()),
                (std::vector<std::string>{"cifGeneration", "cifBatch"}));
      bson_iter_t it;
      ASSERT_TRUE(bson_iter_init_find(&it, d.get(), "cifGeneration") && BSON_ITER_HOLDS_OID(&it));
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&it), hex);
      EXPECT_STREQ(hex, generation);
      ASSERT_TRUE(bson_iter_init_find(&it, d.get(), "cifBatch") && BSON_ITER_HOLDS_INT32(&it));
      // Groups count from 0, and the few documents of this file fit in the first. Under a batch
      // size of 2, seven schedules would have been spread over groups 0 to 3.
      EXPECT_EQ(bson_iter_int32(&it), 0);
    }
  }
}

TEST_F(CifImportDb, FullThenUpdateReplacesDeletesAddsAndLeavesVstpAlone) {
  import(fixture("cif-full.jsonl"));
  putVstp("Z90002", "C", 26);  // the same key as the CIF cancellation the update deletes
  CifImportResult r = import(fixture("cif-update.jsonl"));
  EXPECT_EQ(r.Outcome, CifImportOutcome::Complete);
  EXPECT_EQ(r.Counts.Created, 1);
  EXPECT_EQ(r.Counts.Replaced, 1);
  EXPECT_EQ(r.Counts.Deleted, 1);
  // Z90001/P was replaced and Z90003/N created. The CIF Z90002/C was deleted, but the VSTP one
  // with the same key remains, so a delete by key alone, without regard to "vstp", would fail
  // here.
  EXPECT_EQ(keys(),
            (std::vector<std::string>{"Z90001/P", "Z90002/C vstp", "Z90002/P", "Z90003/N"}));
  EXPECT_NE(timetable().find("Z90001/P")->second.find("\"headcode\" : \"2Z11\""),
            std::string::npos);

  // Records come oldest first, so back() is the update and its Sequence is the number that the
  // next update has to follow.
  auto records = ListCifImports();
  ASSERT_TRUE(records.Ok());
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ(records->back().Outcome, kCifComplete);
  EXPECT_EQ(records->back().Sequence, 4101);
}

// An update's keys go a start date at a time: each removes its own service and no other of
// the same date, train or STP indicator, nor the VSTP one of the same key.
TEST_F(CifImportDb, UpdateDeletesOnlyItsKeysAmongServicesOfTheSameStartDate) {
  import(WriteLines(dir, "full.jsonl",
                    {HeaderLine(true, 4100), CreateLine("A00001", "P", "2025-05-19", "1A01"),
                     CreateLine("A00001", "O", "2025-05-19", "1A02"),
                     CreateLine("B00001", "P", "2025-05-19", "1B01"),
                     CreateLine("A00001", "P", "2025-05-20", "1A03"),
                     CreateLine("C00001", "P", "2025-05-19", "1C01"), kEofLine}));
  putVstp("A00001", "P", 19);
  CifImportResult r = import(WriteLines(
      dir, "update.jsonl",
      {HeaderLine(false, 4101), DeleteLine("A00001", "P", "2025-05-19"),
       DeleteLine("B00001", "P", "2025-05-19"), CreateLine("A00001", "P", "2025-05-20", "1A09"),
       DeleteLine("X00001", "P", "2025-05-19"), kEofLine}));
  // Three Deletes but a count of 2: the one for X00001 matches nothing stored, which is neither an
  // error nor counted. The two are A00001/P and B00001/P of 19 May.
  EXPECT_EQ(r.Counts.Deleted, 2);
  EXPECT_EQ(r.Counts.Replaced, 1);
  // A00001/O survives by its STP indicator, the remaining CIF A00001/P by its later start date of
  // 20 May, and C00001/P by its uid. Each differs from a deleted key in one part, so a delete that
  // ignored that part would be seen here.
  EXPECT_EQ(keys(),
            (std::vector<std::string>{"A00001/O", "A00001/P", "A00001/P vstp", "C00001/P"}));
  EXPECT_NE(timetable().find("A00001/P")->second.find("\"headcode\" : \"1A09\""),
            std::string::npos);
}

TEST_F(CifImportDb, UpdateRunTwiceChangesNothing) {
  import(fixture("cif-full.jsonl"));
  // The one path is imported three times, so the runs differ in their options and in what is
  // already stored, not in their content.
  const std::string update = fixture("cif-update.jsonl");
  import(update);
  // Content is compared and not ids, since a forced run may write a document again under a new id
  // and still leave the same timetable.
  const auto after = timetable();
  EXPECT_EQ(import(update).Outcome, CifImportOutcome::AlreadyApplied);
  EXPECT_EQ(timetable(), after);
  // Forced through again, as after a failed run, it still leaves the same timetable.
  CifImportOptions force;
  force.Force = true;
  import(update, force);
  EXPECT_EQ(timetable(), after);
}

TEST_F(CifImportDb, UpdateOutOfSequenceIsRefusedUnlessForced) {
  import(fixture("cif-full.jsonl"));
  const auto before = timetable();
  const std::string gap =
      WriteLines(dir, "gap.jsonl",
                 {HeaderLine(false, 4102), DeleteLine("Z90001", "P", "2025-05-19"), kEofLine});
  // The latest complete import is 4100, so an update has to be 4101. The refusal comes back as an
  // error naming both numbers, and the timetable is checked after it because a file refused for
  // its sequence must not have been applied in part.
  dyb::Result<CifImportResult> refused = ImportCifFile(gap);
  ASSERT_FALSE(refused.Ok());
  // 4102 skips one sequence only: 4101 is missing.
  EXPECT_NE(refused.Error().find("4102"), std::string::npos) << refused.Error();
  EXPECT_NE(refused.Error().find("4100"), std::string::npos) << refused.Error();
  EXPECT_NE(refused.Error().find("full import is needed"), std::string::npos) << refused.Error();
  EXPECT_EQ(timetable(), before);

  // Has the sequence already applied but other content: a Delete for a schedule that is stored.
  // That Z90001/P survives shows that the sequence number decides, without a look at the lines.
  const std::string old =
      WriteLines(dir, "old.jsonl",
                 {HeaderLine(false, 4100), DeleteLine("Z90001", "P", "2025-05-19"), kEofLine});
  EXPECT_EQ(import(old).Outcome, CifImportOutcome::AlreadyApplied);
  EXPECT_EQ(timetable(), before);

  CifImportOptions force;
  force.Force = true;
  // Last of the three, because it is the one that changes the timetable and the checks above
  // compare with the state before.
  EXPECT_EQ(import(gap, force).Counts.Deleted, 1);
  EXPECT_EQ(timetable().count("Z90001/P"), 0u);
}

// Imports in quick succession: what the updates wrote is in the generation a full file straight
// after them replaces, so its sweep takes it too.
TEST_F(CifImportDb, FullFileRightAfterUpdatesReplacesWhatTheyWrote) {
  std::vector<std::string> full = FixtureLines("cif-full.jsonl");
  import(fixture("cif-full.jsonl"));
  // Three rounds: updates 4101, 4103 and 4105, followed by full files 4102, 4104 and 4106. Each
  // number follows the one before, so no import needs Force.
  for (long long seq = 4101; seq <= 4106; seq += 2) {
    import(WriteLines(dir, "u.jsonl",
                      {HeaderLine(false, seq), CreateLine("Y00001", "P", "2025-05-19", "1Y01"),
                       CreateLine("Z90001", "P", "2025-05-19", "1Y02"), kEofLine}));
    // Only the header differs from the sample, so every round must end with the sample's three
    // keys. A leftover Y00001 would mean that the sweep missed what the update wrote; a second
    // Z90001/P, that the update's replacement outlived its generation.
    full[0] = HeaderLine(true, seq + 1);
    import(WriteLines(dir, "f.jsonl", full));
    EXPECT_EQ(keys(), (std::vector<std::string>{"Z90001/P", "Z90002/C", "Z90002/P"})) << seq;
  }
}

TEST_F(CifImportDb, UpdateKeepsTheFileOrderOnOneKey) {
  import(fixture("cif-full.jsonl"));
  // Three keys, three orders: Z90001 is deleted and then created, so it stays with the new
  // headcode; Z90004 is created and then deleted, so it is gone; Z90005 is created twice, so the
  // later headcode 1A03 stands. Running all the deletes before or after all the creates would get
  // at least one of them wrong.
  const std::string update = WriteLines(
      dir, "order.jsonl",
      {HeaderLine(false, 4101), DeleteLine("Z90001", "P", "2025-05-19"),
       CreateLine("Z90001", "P", "2025-05-19", "9Z99"),
       CreateLine("Z90004", "P", "2025-05-19", "1A01"), DeleteLine("Z90004", "P", "2025-05-19"),
       CreateLine("Z90005", "P", "2025-05-19", "1A02"),
       CreateLine("Z90005", "P", "2025-05-19", "1A03"), kEofLine});
  import(update);
  const auto stored = timetable();
  // Exactly one, so that the Create after the Delete left no second copy; the check also guards
  // the dereference of find() below.
  ASSERT_EQ(stored.count("Z90001/P"), 1u);
  EXPECT_NE(stored.find("Z90001/P")->second.find("9Z99"), std::string::npos);
  EXPECT_EQ(stored.count("Z90004/P"), 0u);
  ASSERT_EQ(stored.count("Z90005/P"), 1u);
  EXPECT_NE(stored.find("Z90005/P")->second.find("1A03"), std::string::npos);
}

TEST_F(CifImportDb, TruncatedFullFileLeavesThePreviousTimetable) {
  import(fixture("cif-full.jsonl"));
  // The same key as a schedule of the first file, so that taking back the failed import is also
  // shown to leave VSTP schedules alone.
  putVstp("Z90001", "P", 19);
  const auto before = ids(kTimetableCollection);
  const auto tiplocsBefore = ids(kTiplocsCollection);
  // More than one batch is written before the end shows that the file is incomplete.
  std::vector<std::string> lines = {
      HeaderLine(true, 4200),
      R"({"TiplocV1":{"transaction_type":"Create","tiploc_code":"NEWTPL"}})"};
  // No end line follows, which is the whole fault of this file. With a batch size of 2, its five
  // schedules need three batches, so there is something in the database to take back.
  for (int i = 0; i < 5; ++i)
    lines.push_back(CreateLine("Y0000" + std::to_string(i), "P", "2025-05-19", "1Y01"));
  CifImportOptions o;
  o.BatchSize = 2;
  dyb::Result<CifImportResult> r = ImportCifFile(WriteLines(dir, "cut.jsonl", lines), o);
  ASSERT_FALSE(r.Ok());
  EXPECT_NE(r.Error().find("EOF"), std::string::npos) << r.Error();
  // Ids, because the earlier documents must have stayed untouched the whole time; a restore from a
  // copy would give equal content but could give other ids.
  EXPECT_EQ(ids(kTimetableCollection), before);
  EXPECT_EQ(ids(kTiplocsCollection), tiplocsBefore);
  // The failed import stays on record as the latest one, yet it isn't the latest complete one. The
  // sequence rule and the choice of generation depend on that difference: the next update still
  // follows 4100.
  auto last = LatestCifImport(false);
  ASSERT_TRUE(last.Ok() && last->has_value());
  EXPECT_EQ((*last)->Outcome, kCifRolledBack);
  // The last complete import is still the first full file.
  auto complete = LatestCifImport(true);
  ASSERT_TRUE(complete.Ok() && complete->has_value());
  EXPECT_EQ((*complete)->Sequence, 4100);
}

TEST_F(CifImportDb, SecondFullFileReplacesEveryCifScheduleAndTiploc) {
  import(fixture("cif-full.jsonl"));
  putVstp("Z90001", "P", 19);
  CifImportResult r =
      import(WriteLines(dir, "second.jsonl",
                        {HeaderLine(true, 4200),
                         R"({"TiplocV1":{"transaction_type":"Create","tiploc_code":"NEWTPL"}})",
                         CreateLine("Z90001", "P", "2025-05-19", "7Z07"),
                         CreateLine("Y00001", "O", "2025-05-20", "1Y01"), kEofLine}));
  // Counts schedules only: two were created, and the TIPLOC isn't among them.
  EXPECT_EQ(r.Counts.Created, 2);
  // For a full file this is the number of earlier CIF schedules it displaced, here the sample's
  // three, although only Z90001/P has a successor with the same key. For an update it counts
  // schedules replaced key by key.
  EXPECT_EQ(r.Counts.Replaced, 3);
  EXPECT_EQ(keys(), (std::vector<std::string>{"Y00001/O", "Z90001/P", "Z90001/P vstp"}));
  auto tiplocs = ReadDocs(peer->Uri, kTiplocsCollection, "{}");
  ASSERT_EQ(tiplocs.size(), 1u);
  EXPECT_EQ(CanonicalCifContent(tiplocs[0].get()), "{ \"tiplocCode\" : \"NEWTPL\" }");
}

// With no import recorded, a full file still replaces CIF schedules and TIPLOCs found stored.
TEST_F(CifImportDb, FirstRecordedFullFileReplacesCifDataStoredWithoutARecord) {
  // Written straight to the collection, with no generation field and no import record, which is
  // how data stored before generations looks. A sweep by generation can't find such documents, so
  // they need a removal of their own.
  InsertJson(peer->Uri, kTimetableCollection,
             R"({"_id":{"$oid":"000000000000000000000001"},"trainUid":"OLD001",)"
             R"("stpIndicator":"P","vstp":false})");
  InsertJson(peer->Uri, kTiplocsCollection,
             R"({"_id":{"$oid":"000000000000000000000002"},"tiplocCode":"OLDTPL"})");
  putVstp("OLD002", "P", 19);
  CifImportResult r =
      import(WriteLines(dir, "first.jsonl",
                        {HeaderLine(true, 4200),
                         R"({"TiplocV1":{"transaction_type":"Create","tiploc_code":"NEWTPL"}})",
                         CreateLine("Y00001", "O", "2025-05-20", "1Y01"), kEofLine}));
  // OLD001 alone. The old TIPLOC is removed too but not counted, and OLD002 is VSTP and stays.
  EXPECT_EQ(r.Counts.Replaced, 1);
  EXPECT_EQ(keys(), (std::vector<std::string>{"OLD002/P vstp", "Y00001/O"}));
  auto tiplocs = ReadDocs(peer->Uri, kTiplocsCollection, "{}");
  ASSERT_EQ(tiplocs.size(), 1u);
  EXPECT_EQ(CanonicalCifContent(tiplocs[0].get()), "{ \"tiplocCode\" : \"NEWTPL\" }");
}

// TIPLOCs alone of an earlier version count as stored CIF data too.
TEST_F(CifImportDb, FirstFullFileReplacesTiplocsStoredWithoutAGeneration) {
  // No schedule is stored beside it, so a check for old data that looked at the timetable alone
  // would find nothing and leave this TIPLOC behind.
  InsertJson(peer->Uri, kTiplocsCollection,
             R"({"_id":{"$oid":"000000000000000000000002"},"tiplocCode":"OLDTPL"})");
  import(fixture("cif-full.jsonl"));
  EXPECT_TRUE(ReadDocs(peer->Uri, kTiplocsCollection, "{\"tiplocCode\": \"OLDTPL\"}").empty());
  // The sample gives four TIPLOCs, so a total of four shows that nothing old remains beside them.
  EXPECT_EQ(ReadDocs(peer->Uri, kTiplocsCollection, "{}").size(), 4u);
}

TEST_F(CifImportDb, UnreadableLinesAreSkippedLoggedAndKept) {
  std::vector<std::string> lines = FixtureLines("cif-full.jsonl");
  lines.insert(lines.begin() + 2, "this is not JSON");
  lines.insert(lines.begin() + 3,
               R"({"JsonScheduleV1":{"CIF_stp_indicator":"P","transaction_type":"Create"}})");
  CifImportOptions o;
  o.KeepDeadLetters = true;
  // Two of five is 0.4, under the 0.5 set here. The usual limit of 1% would have refused the file
  // before its skipped lines could be examined.
  o.MaxSkippedShare = 0.5;  // 2 of its 5 schedule lines
  LogCapture log;
  CifImportResult r = import(WriteLines(dir, "bad.jsonl", lines), o);
  log.Stop();
  EXPECT_EQ(r.Counts.Skipped, 2);
  EXPECT_EQ(r.Counts.Created, 3);
  std::vector<std::string> errors;
  for (const LogEntry& e : ServiceEntries(log)) {
    if (e.Level == "ERROR") errors.push_back(e.Message);
  }
  ASSERT_EQ(errors.size(), 2u);
  // rfind with position 0 can match only at the start of the string, so a result of 0 means that
  // the message begins with this text; the rest may vary.
  EXPECT_EQ(errors[0].rfind("CIF line 3 skipped: not JSON", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1].rfind("CIF line 4 skipped: a schedule without its key", 0), 0u) << errors[1];

  DeadLetterSelector which;
  which.Reason = kUnreadableCifLine;
  auto kept = FindDeadLetters(which);
  ASSERT_TRUE(kept.Ok());
  ASSERT_EQ(kept->size(), 2u);
  // The kept body is the line exactly as it stood in the file, so it can be looked at or used
  // again; where it came from is in Error.
  EXPECT_EQ(kept->front().Body.value_or(""), "this is not JSON");
  EXPECT_NE(kept->front().Error.find("line 3 of"), std::string::npos);
}

// An update's TIPLOC replaces the stored one of that code, whichever generation holds it.
TEST_F(CifImportDb, UpdateTiplocReplacesTheStoredOne) {
  import(fixture("cif-full.jsonl"));
  import(WriteLines(
      dir, "tiploc.jsonl",
      {HeaderLine(false, 4101),
       R"({"TiplocV1":{"transaction_type":"Create","tiploc_code":"XMPLJN","description":"NEW"}})",
       kEofLine}));
  auto tiplocs = ReadDocs(peer->Uri, kTiplocsCollection, "{\"tiplocCode\": \"XMPLJN\"}");
  ASSERT_EQ(tiplocs.size(), 1u);
  // The sample's other fields, such as nalco and stanox, are gone: the new line replaces the
  // stored TIPLOC whole and isn't merged into it. A field that an update leaves out is therefore
  // lost.
  EXPECT_EQ(CanonicalCifContent(tiplocs[0].get()),
            "{ \"tiplocCode\" : \"XMPLJN\", \"description\" : \"NEW\" }");
  EXPECT_EQ(ReadDocs(peer->Uri, kTiplocsCollection, "{}").size(), 4u);
}

// A full file that would empty or gut the timetable changes nothing and says why.
TEST_F(CifImportDb, FullFileOfUnreadableSchedulesIsRefused) {
  import(fixture("cif-full.jsonl"));
  const auto before = ids(kTimetableCollection);
  const auto tiplocsBefore = ids(kTiplocsCollection);
  // Valid JSON with the schedule wrapper but neither train uid nor start date, so it is counted as
  // a schedule line that can't be stored.
  const std::string noKey =
      R"({"JsonScheduleV1":{"CIF_stp_indicator":"P","transaction_type":"Create"}})";
  struct Refusal {
    std::vector<std::string> Lines;
    const char* Why;
  };
  // Each file has its end line, so the refusal comes from its content and not from truncation. The
  // first two hold no usable schedule, and TIPLOCs don't make up for that. The third has one good
  // schedule, but 2 of 3 lines unreadable is about 67%, far over the limit of 1%.
  for (const Refusal& c : std::vector<Refusal>{
           {{HeaderLine(true, 4200), "not JSON", "not JSON either", kEofLine}, "gives no schedule"},
           {{HeaderLine(true, 4200),
             R"({"TiplocV1":{"transaction_type":"Create","tiploc_code":"NEWTPL"}})", kEofLine},
            "gives no schedule"},
           {{HeaderLine(true, 4200), CreateLine("Y00001", "P", "2025-05-19", "1Y01"), noKey,
             "not JSON", kEofLine},
            "2 of its 3 schedule lines could not be read, more than 1.00%"}}) {
    dyb::Result<CifImportResult> r = ImportCifFile(WriteLines(dir, "bad.jsonl", c.Lines));
    ASSERT_FALSE(r.Ok());
    EXPECT_NE(r.Error().find(c.Why), std::string::npos) << r.Error();
    EXPECT_NE(r.Error().find("the timetable is left as it was"), std::string::npos) << r.Error();
    EXPECT_EQ(ids(kTimetableCollection), before);
    EXPECT_EQ(ids(kTiplocsCollection), tiplocsBefore);
  }
  // None of the three refusals became the current import, so each round of the loop met the same
  // stored state.
  auto complete = LatestCifImport(true);
  ASSERT_TRUE(complete.Ok() && complete->has_value());
  EXPECT_EQ((*complete)->Sequence, 4100);
}

// A key given twice in a full file is stored once, as its later line says, even when the two
// lines are batches apart.
TEST_F(CifImportDb, FullFileKeyGivenTwiceIsStoredOnceTheLaterWins) {
  CifImportOptions o;
  // Y00001 is the first and the fourth schedule of the file, so groups of two can't hold both
  // lines. The later line has to replace a document that is already written, not just an earlier
  // entry of its own batch.
  o.BatchSize = 2;
  LogCapture log;
  CifImportResult r = import(
      WriteLines(dir, "twice.jsonl",
                 {HeaderLine(true, 4200),
                  R"({"TiplocV1":{"transaction_type":"Create","tiploc_code":"TWICE","nalco":"1"}})",
                  CreateLine("Y00001", "P", "2025-05-19", "1A01"),
                  CreateLine("Y00002", "P", "2025-05-19", "1A02"),
                  CreateLine("Y00003", "P", "2025-05-19", "1A03"),
                  CreateLine("Y00001", "P", "2025-05-19", "9A09"),
                  R"({"TiplocV1":{"transaction_type":"Create","tiploc_code":"TWICE","nalco":"2"}})",
                  kEofLine}),
      o);
  log.Stop();
  // Four Create lines but three schedules: the repeated key isn't counted as another one created.
  EXPECT_EQ(r.Counts.Created, 3);
  EXPECT_EQ(keys(), (std::vector<std::string>{"Y00001/P", "Y00002/P", "Y00003/P"}));
  EXPECT_NE(timetable().find("Y00001/P")->second.find("9A09"), std::string::npos);
  auto tiplocs = ReadDocs(peer->Uri, kTiplocsCollection, "{}");
  ASSERT_EQ(tiplocs.size(), 1u);
  EXPECT_NE(CanonicalCifContent(tiplocs[0].get()).find("\"nalco\" : \"2\""), std::string::npos);
  int warned = 0;
  for (const LogEntry& e : ServiceEntries(log)) {
    if (e.Level == "WARN" &&
        e.Message.find("again: the later line replaces the earlier") != std::string::npos) {
      ++warned;
      EXPECT_TRUE(e.Message.find("Y00001") != std::string::npos ||
                  e.Message.find("TWICE") != std::string::npos)
          << e.Message;
    }
  }
  // One warning for the schedule and one for the TIPLOC.
  EXPECT_EQ(warned, 2);
}

// A full file's own Deletes reach only what it wrote: the earlier generation stays whole (and
// readable) until the file is complete.
TEST_F(CifImportDb, FullFileDeletesLeaveTheEarlierGenerationWholeUntilItIsComplete) {
  import(fixture("cif-full.jsonl"));
  CifImportOptions o;
  // A batch for each line, so the hook below gets to look at the database as often as possible
  // during the import.
  o.BatchSize = 1;
  // Starts above any real count. If the hook never ran, it would still be 99 and the expectation
  // below would fail, so the test can't pass without having looked.
  size_t fewest = 99;
  o.AfterBatch = [&](const CifCounts&) { fewest = std::min(fewest, keys().size()); };
  import(WriteLines(dir, "next.jsonl",
                    {HeaderLine(true, 4200), DeleteLine("Z90001", "P", "2025-05-19"),
                     CreateLine("Y00001", "P", "2025-05-19", "1A01"), kEofLine}),
         o);
  EXPECT_EQ(fewest, 3u);  // the three of the first file, all there through the import
  // Once the file is complete, the earlier generation goes as a whole, including Z90001/P, which
  // the file's own Delete had not touched.
  EXPECT_EQ(keys(), (std::vector<std::string>{"Y00001/P"}));
}

// Sweep groups: a second full file removes the first's documents group by group; a stop in the
// middle of that sweep leaves the import complete, and the next run finishes the sweep.
TEST_F(CifImportDb, SweepCutShortIsFinishedByTheNextRun) {
  CifImportOptions o;
  o.BatchSize = 2;
  o.SweepGroup = 2;
  std::vector<std::string> first = {HeaderLine(true, 4100)};
  // With groups of two, X00000 to X00006 fill groups 0 to 3, the last holding one. The sweep of
  // this generation then has several steps, which is what lets a stop fall inside it.
  for (int i = 0; i < 7; ++i)
    first.push_back(CreateLine("X0000" + std::to_string(i), "P", "2025-05-19", "1X01"));
  first.emplace_back(kEofLine);
  import(WriteLines(dir, "first.jsonl", first), o);
  auto firstRecord = LatestCifImport(true);
  ASSERT_TRUE(firstRecord.Ok() && firstRecord->has_value());
  // BatchTo is one past the last group used, so groups 0, 1, 2 and 3 give 4. An update writing
  // into this generation would start at 4.
  EXPECT_EQ((*firstRecord)->BatchTo, 4);  // 7 documents in groups of 2

  // The stop comes once the new file is written, so only the commit's sweep sees it.
  std::vector<std::string> second = {HeaderLine(true, 4101),
                                     CreateLine("Y00001", "P", "2025-05-19", "1Y01"), kEofLine};
  o.AfterBatch = [](const CifCounts&) { RequestCifStop(CifStopCause::Signal); };
  dyb::Result<CifImportResult> r = ImportCifFile(WriteLines(dir, "second.jsonl", second), o);
  // The request is a flag of the whole process, so leaving it set would stop the next import as
  // well. Reset before the assertions, since a fatal one would end the test and pass the flag on.
  ResetCifStop();
  // The caller gets an error even though the new file is fully in and recorded as complete: an
  // error from ImportCifFile doesn't always mean that the timetable is unchanged.
  ASSERT_FALSE(r.Ok());
  EXPECT_NE(r.Error().find("cannot remove the earlier CIF schedules"), std::string::npos)
      << r.Error();
  auto current = LatestCifImport(true);
  ASSERT_TRUE(current.Ok() && current->has_value());
  EXPECT_EQ((*current)->Sequence, 4101);
  // Seven X schedules and one Y, so the sweep had removed nothing when it was stopped.
  EXPECT_EQ(keys().size(), 8u);  // both generations, for now

  // Otherwise this import's own batch would request a stop again. The update number 4102 is
  // accepted because 4101 counts as complete despite its unfinished sweep.
  o.AfterBatch = nullptr;
  import(WriteLines(
             dir, "update.jsonl",
             {HeaderLine(false, 4102), CreateLine("Y00002", "P", "2025-05-19", "1Y02"), kEofLine}),
         o);
  EXPECT_EQ(keys(), (std::vector<std::string>{"Y00001/P", "Y00002/P"}));
  auto records = ListCifImports();
  ASSERT_TRUE(records.Ok());
  ASSERT_EQ(records->size(), 3u);
  // The sweep sets Swept on the replaced import's record and leaves its Outcome as complete. Swept
  // is what keeps later plans from sweeping the same generation again.
  EXPECT_TRUE((*records)[0].Swept);
  EXPECT_EQ((*records)[0].Outcome, kCifComplete);
}

// SIGTERM or SIGINT mid-file: the import stops at its next batch, takes back what it added and
// is recorded as stopped.
TEST_F(CifImportDb, StopTakesBackAFullImportAndRecordsIt) {
  import(fixture("cif-full.jsonl"));
  const auto before = ids(kTimetableCollection);
  std::vector<std::string> lines = {HeaderLine(true, 4200)};
  // Six schedules in batches of two: the hook asks for the stop after the first batch, while there
  // is still more to write, so the import itself notices it and not the commit.
  for (int i = 0; i < 6; ++i)
    lines.push_back(CreateLine("Y0000" + std::to_string(i), "P", "2025-05-19", "1Y01"));
  lines.emplace_back(kEofLine);
  CifImportOptions o;
  o.BatchSize = 2;
  o.AfterBatch = [](const CifCounts&) { RequestCifStop(CifStopCause::Signal); };
  dyb::Result<CifImportResult> r = ImportCifFile(WriteLines(dir, "next.jsonl", lines), o);
  // Cleared before anything can end the test, for the flag would otherwise reach the imports of
  // later tests.
  ResetCifStop();
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Error(), "stopped by SIGTERM or SIGINT");
  EXPECT_EQ(ids(kTimetableCollection), before);
  auto last = LatestCifImport(false);
  ASSERT_TRUE(last.Ok() && last->has_value());
  // Recorded as stopped and not as rolled back, though what was written has been removed in both
  // cases. Swept says that the removal was finished, so the next import has nothing to take back.
  EXPECT_EQ((*last)->Outcome, kCifStopped);
  EXPECT_TRUE((*last)->Swept);
}

TEST_F(CifImportDb, GzipFileGivesWhatThePlainFileGives) {
  import(WriteLines(dir, "full.jsonl.gz", FixtureLines("cif-full.jsonl"), true));
  const auto fromGzip = timetable();
  // Guards the comparison below, which two empty timetables would also pass.
  ASSERT_EQ(fromGzip.size(), 3u);
  // The plain file starts from an empty database, so what is compared can't be left over from the
  // compressed one.
  ASSERT_TRUE(DropDaybrook(*peer));
  import(fixture("cif-full.jsonl"));
  EXPECT_EQ(timetable(), fromGzip);
}

// A private database, so that it can be taken away in the middle of a full import.
TEST_F(CifImportDb, DatabaseOutageDuringFullImportKeepsThePreviousTimetable) {
  SKIP_IF_EXTERNAL_MONGO();
  MongoPeer own;
  std::string err;
  ASSERT_TRUE(StartMongo(own, &err)) << err;
  Configuration cfg = DbConfig(own);
  // The take-back after the failed write should not wait out 30 s of server selection.
  cfg.DbOptions = "serverSelectionTimeoutMS=1000";
  // SetUp has already opened a client for the shared server, so it must be replaced before the
  // first import, or that import would go there.
  reopenDataAccess(cfg);
  const MongoPeer* shared = peer;
  // The client and peer must move together: the importer writes through the client, and ids() and
  // keys() read from peer. The old value is kept so that both can be put back.
  peer = &own;

  import(fixture("cif-full.jsonl"));
  const auto before = ids(kTimetableCollection);
  std::vector<std::string> lines = {HeaderLine(true, 4200)};
  for (int i = 0; i < 6; ++i)
    lines.push_back(CreateLine("Y0000" + std::to_string(i), "P", "2025-05-19", "1Y01"));
  lines.emplace_back(kEofLine);
  const std::string next = WriteLines(dir, "next.jsonl", lines);

  CifImportOptions o;
  o.BatchSize = 2;
  // Runs between batches, so the first two schedules are stored when the server goes and the next
  // write is the one that fails. SIGKILL allows no orderly shutdown. The pid is checked because
  // the hook may be called again when the server is already down.
  o.AfterBatch = [&](const CifCounts&) {
    if (own.Pid > 0) StopMongo(own, SIGKILL);
  };
  dyb::Result<CifImportResult> r = ImportCifFile(next, o);
  // The server is down, so the importer can't take back its batch or read anything more. The
  // checks below therefore need the server started again on the same data.
  EXPECT_FALSE(r.Ok());
  ASSERT_TRUE(StartMongo(own, &err)) << err;
  // Every earlier schedule is there (beside the batch written before the outage).
  const auto after = ids(kTimetableCollection);
  // A search for each old id and not an equality of the lists, because documents of the
  // interrupted import may still be there at this point.
  for (const std::string& id : before) {
    EXPECT_TRUE(std::find(after.begin(), after.end(), id) != after.end()) << id;
  }

  // The next import first removes what the interrupted one left, then replaces the rest.
  reopenDataAccess(cfg);
  // The very file that was cut off. Its sequence 4200 isn't taken as already applied, because the
  // interrupted run never became complete.
  CifImportResult again = import(next);
  EXPECT_EQ(again.Counts.Created, 6);
  EXPECT_EQ(keys(), (std::vector<std::string>{"Y00000/P", "Y00001/P", "Y00002/P", "Y00003/P",
                                              "Y00004/P", "Y00005/P"}));
  // Puts the client back on the shared server while the private one is still running, and only
  // then stops it. peer is reset too, since own ends with this test and a pointer to it would
  // dangle.
  reopenDataAccess(DbConfig(*shared));
  StopMongo(own);
  peer = shared;
}

TEST_F(CifImportDb, StoresAssociationsFieldByField) {
  import(WriteLines(
      dir, "full.jsonl",
      fullWithAssociations(
          {AssociationLine("Create", "Z90001", "Z90002", "2025-05-19", "XMPLMID", "P",
                           R"(,"assoc_end_date":"2025-12-12T00:00:00Z","assoc_days":"1111100",)"
                           R"("category":"VV","date_indicator":"N","base_location_suffix":null,)"
                           R"("assoc_location_suffix":"2","diagram_type":"T")"),
           // Blank suffixes, no end date, no category: a cancellation.
           AssociationLine("Create", "Z90001", "Z90003", "2025-05-26", "XMPLCTY", "C",
                           R"(,"assoc_days":"1000000","base_location_suffix":" ",)"
                           R"("category":"","assoc_end_date":"not a date")")})));

  // Looked up by the associated train, since both associations have the same main train Z90001.
  auto divide = ReadDocs(peer->Uri, kAssociationsCollection, "{\"assocTrainUid\": \"Z90002\"}");
  ASSERT_EQ(divide.size(), 1u);
  EXPECT_EQ(KeysOf(divide[0].get()),
            (std::vector<std::string>{"_id", "mainTrainUid", "assocTrainUid", "startDate",
                                      "endDate", "daysRun", "category", "dateIndicator", "location",
                                      "baseLocationSuffix", "assocLocationSuffix", "diagramType",
                                      "stpIndicator", "cifGeneration", "cifBatch"}));
  EXPECT_EQ(CanonicalCifContent(divide[0].get()),
            std::string("{ \"mainTrainUid\" : \"Z90001\", \"assocTrainUid\" : \"Z90002\", "
                        "\"startDate\" : ") +
                kStart19 + ", \"endDate\" : " + kEnd1212 +
                ", \"daysRun\" : [ \"m\", \"t\", \"w\", \"th\", \"f\" ], "
                "\"category\" : \"VV\", \"dateIndicator\" : \"N\", \"location\" : \"XMPLMID\", "
                "\"baseLocationSuffix\" : \"\", \"assocLocationSuffix\" : \"2\", "
                "\"diagramType\" : \"T\", \"stpIndicator\" : \"P\" }");
  EXPECT_EQ(TypeOf(divide[0].get(), "_id"), BSON_TYPE_OID);
  EXPECT_EQ(TypeOf(divide[0].get(), "cifBatch"), BSON_TYPE_INT32);
  auto record = LatestCifImport(true);
  ASSERT_TRUE(record.Ok() && record->has_value());
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, divide[0].get(), "cifGeneration") &&
              BSON_ITER_HOLDS_OID(&it));
  EXPECT_TRUE(bson_oid_equal(bson_iter_oid(&it), &(*record)->Generation));

  // Shows how poor values are treated: an end date that can't be read and an empty category are
  // left out without losing the line, while a blank suffix is stored as an empty string. Suffixes
  // are part of an association's key, so they are present even when they have no value.
  auto cancel = ReadDocs(peer->Uri, kAssociationsCollection, "{\"assocTrainUid\": \"Z90003\"}");
  ASSERT_EQ(cancel.size(), 1u);
  EXPECT_EQ(CanonicalCifContent(cancel[0].get()),
            "{ \"mainTrainUid\" : \"Z90001\", \"assocTrainUid\" : \"Z90003\", "
            "\"startDate\" : { \"$date\" : { \"$numberLong\" : \"1748217600000\" } }, "
            "\"daysRun\" : [ \"m\" ], \"location\" : \"XMPLCTY\", "
            "\"baseLocationSuffix\" : \"\", \"assocLocationSuffix\" : \"\", "
            "\"stpIndicator\" : \"C\" }");

  // Associations counts the lines read and AssociationsCreated what was stored from them; the two
  // agree here because no line repeats a key or deletes anything.
  EXPECT_EQ((*record)->Counts.Associations, 2);
  EXPECT_EQ((*record)->Counts.AssociationsCreated, 2);
  EXPECT_EQ((*record)->Counts.Created, 3);  // the schedules, counted apart
  // The second index, its name split over two literals, has the six key fields without the
  // associated suffix. That suits a Delete which gives no such suffix and has to find whatever is
  // stored under the other six.
  const std::vector<std::string> indexes = IndexNames(peer->Uri, kAssociationsCollection);
  for (const char* name :
       {"cifGeneration_1_cifBatch_1",
        "mainTrainUid_1_assocTrainUid_1_startDate_1_location_1_baseLocationSuffix_1_stpIndicator_"
        "1"}) {
    EXPECT_NE(std::find(indexes.begin(), indexes.end(), name), indexes.end()) << name;
  }
}

// A Create of a stored key replaces it; a Delete removes what matches the keys it carries: with
// no associated suffix, every one of its six keys; with one, only that. File order holds on
// one key.
TEST_F(CifImportDb, UpdateReplacesAndDeletesAssociationsInFileOrder) {
  // These fragments begin with a comma because they are added to the fields that AssociationLine
  // already writes; joined with another, as in vv + ..., they still form valid JSON.
  const std::string jj = R"(,"category":"JJ")";
  const std::string vv = R"(,"category":"VV")";
  import(WriteLines(
      dir, "full.jsonl",
      fullWithAssociations(
          {AssociationLine("Create", "Z90001", "Z90002", "2025-05-19", "XMPLMID", "P", jj),
           AssociationLine("Create", "Z90001", "Z90004", "2025-05-19", "XMPLMID", "P",
                           vv + R"(,"assoc_location_suffix":"1")"),
           AssociationLine("Create", "Z90001", "Z90004", "2025-05-19", "XMPLMID", "P",
                           vv + R"(,"assoc_location_suffix":"2")"),
           AssociationLine("Create", "Z90001", "Z90005", "2025-05-19", "XMPLMID", "P",
                           R"(,"category":"NP","base_location_suffix":"1")"),
           AssociationLine("Create", "Z90001", "Z90006", "2025-05-19", "XMPLMID", "P",
                           vv + R"(,"assoc_location_suffix":"1")"),
           AssociationLine("Create", "Z90001", "Z90006", "2025-05-19", "XMPLMID", "P",
                           vv + R"(,"assoc_location_suffix":"2")")})));
  // Makes sure that associations differing only in a suffix were stored apart, as the Deletes
  // below depend on there being two for Z90004 and two for Z90006.
  ASSERT_EQ(associations().size(), 6u);

  CifImportResult r = import(
      WriteLines(dir, "update.jsonl",
                 {HeaderLine(false, 4101),
                  AssociationLine("Create", "Z90001", "Z90002", "2025-05-19", "XMPLMID", "P", vv),
                  AssociationLine("Delete", "Z90001", "Z90004", "2025-05-19", "XMPLMID", "P"),
                  // Its base suffix is blank: it does not reach the one stored with suffix 1.
                  AssociationLine("Delete", "Z90001", "Z90005", "2025-05-19", "XMPLMID", "P"),
                  AssociationLine("Delete", "Z90001", "Z90006", "2025-05-19", "XMPLMID", "P",
                                  R"(,"assoc_location_suffix":"1")"),
                  AssociationLine("Create", "Z90002", "Z90003", "2025-05-20", "XMPLCTY", "N", jj),
                  AssociationLine("Delete", "Z90002", "Z90003", "2025-05-20", "XMPLCTY", "N"),
                  AssociationLine("Create", "Z90002", "Z90003", "2025-05-20", "XMPLCTY", "N",
                                  R"(,"category":"NP")"),
                  kEofLine}));
  // Z90002 was replaced, JJ by VV. Z90004 lost both its suffixes, Z90006 only suffix 1, and Z90005
  // lost nothing. The pair Z90002 and Z90003 was created, deleted and created again, so the last
  // category NP stands.
  EXPECT_EQ(associations(),
            (std::vector<std::string>{"Z90001 Z90002 / P VV", "Z90001 Z90005 1/ P NP",
                                      "Z90001 Z90006 /2 P VV", "Z90002 Z90003 / N NP"}));
  EXPECT_EQ(r.Counts.Associations, 7);
  // Both are the same pair, Z90002 with Z90003: the second Create follows its Delete, so it counts
  // as a new one and not as a replacement.
  EXPECT_EQ(r.Counts.AssociationsCreated, 2);
  EXPECT_EQ(r.Counts.AssociationsReplaced, 1);
  // Deleted documents and not Delete lines: two for Z90004, none for Z90005, one for Z90006, and
  // one for the JJ association created earlier in this same file.
  EXPECT_EQ(r.Counts.AssociationsDeleted, 4);
  // The record of the import keeps them.
  auto record = LatestCifImport(true);
  ASSERT_TRUE(record.Ok() && record->has_value());
  EXPECT_EQ((*record)->Counts, r.Counts);
  // The schedules are as they were.
  EXPECT_EQ(keys(), (std::vector<std::string>{"Z90001/P", "Z90002/C", "Z90002/P"}));
}

TEST_F(CifImportDb, CutFullFileKeepsTheAssociationsAndAWholeOneReplacesThem) {
  import(WriteLines(
      dir, "full.jsonl",
      fullWithAssociations(
          {AssociationLine("Create", "Z90001", "Z90002", "2025-05-19", "XMPLMID", "P"),
           AssociationLine("Create", "Z90001", "Z90003", "2025-05-19", "XMPLMID", "P"),
           AssociationLine("Create", "Z90002", "Z90003", "2025-05-19", "XMPLCTY", "O")})));
  const auto before = ids(kAssociationsCollection);
  ASSERT_EQ(before.size(), 3u);

  // Several batches of associations are written before the end shows the file is incomplete.
  std::vector<std::string> lines = {HeaderLine(true, 4200),
                                    CreateLine("Y00001", "P", "2025-05-19", "1Y01")};
  // Gives Y00002 to Y00006 as associated trains. The one schedule above is needed as well: a full
  // file with associations but no schedule would be refused for that reason once it is complete.
  for (int i = 0; i < 5; ++i) {
    lines.push_back(AssociationLine("Create", "Y00001", "Y0000" + std::to_string(i + 2),
                                    "2025-05-19", "XMPLMID", "P"));
  }
  CifImportOptions o;
  o.BatchSize = 2;
  dyb::Result<CifImportResult> cut = ImportCifFile(WriteLines(dir, "cut.jsonl", lines), o);
  ASSERT_FALSE(cut.Ok());
  EXPECT_EQ(ids(kAssociationsCollection), before);

  // The end line is the one difference from the file that failed, so the two outcomes can be put
  // down to it alone.
  lines.emplace_back(kEofLine);
  CifImportResult whole = import(WriteLines(dir, "whole.jsonl", lines), o);
  EXPECT_EQ(whole.Counts.AssociationsCreated, 5);
  // The three associations of the first file, none of which shares a key with a new one: as with
  // schedules, a full file's count is of what it displaced.
  EXPECT_EQ(whole.Counts.AssociationsReplaced, 3);
  EXPECT_EQ(associations(), (std::vector<std::string>{"Y00001 Y00002 / P -", "Y00001 Y00003 / P -",
                                                      "Y00001 Y00004 / P -", "Y00001 Y00005 / P -",
                                                      "Y00001 Y00006 / P -"}));
}

TEST_F(CifImportDb, UnreadableAssociationLineIsSkippedLoggedAndKept) {
  // Has a location but neither train uid nor a start date, so no key can be formed from it.
  const std::string bad = R"({"JsonAssociationV1":{"transaction_type":"Create","location":"X"}})";
  std::vector<std::string> lines = fullWithAssociations(
      {AssociationLine("Create", "Z90001", "Z90002", "2025-05-19", "XMPLMID", "P")});
  lines.insert(lines.begin() + 2, bad);
  CifImportOptions o;
  o.KeepDeadLetters = true;
  // Well above the usual 1%, so that a single bad line in so small a file doesn't lead to a
  // refusal.
  o.MaxSkippedShare = 0.5;
  LogCapture log;
  CifImportResult r = import(WriteLines(dir, "bad.jsonl", lines), o);
  log.Stop();
  EXPECT_EQ(r.Counts.Skipped, 1);
  EXPECT_EQ(r.Counts.AssociationsCreated, 1);
  EXPECT_EQ(associations(), (std::vector<std::string>{"Z90001 Z90002 / P -"}));
  std::vector<std::string> errors;
  for (const LogEntry& e : ServiceEntries(log)) {
    if (e.Level == "ERROR") errors.push_back(e.Message);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("CIF line 3 skipped: an association without its key", 0), 0u)
      << errors[0];
  DeadLetterSelector which;
  which.Reason = kUnreadableCifLine;
  auto kept = FindDeadLetters(which);
  ASSERT_TRUE(kept.Ok());
  ASSERT_EQ(kept->size(), 1u);
  // The whole line is kept, wrapper included, just as for an unreadable schedule.
  EXPECT_EQ(kept->front().Body.value_or(""), bad);
  EXPECT_NE(kept->front().Error.find("line 3 of"), std::string::npos);
}

// An association a full file gives twice is stored once, as its later line says; one that
// differs only by its associated suffix is another.
TEST_F(CifImportDb, FullFileAssociationGivenTwiceIsStoredOnce) {
  CifImportOptions o;
  // Each association is written before the next is read into a batch, so the third line has to
  // replace a stored document. It must pick the one with no associated suffix and leave the one
  // with suffix 2.
  o.BatchSize = 1;
  LogCapture log;
  CifImportResult r = import(
      WriteLines(dir, "twice.jsonl",
                 fullWithAssociations(
                     {AssociationLine("Create", "Z90001", "Z90002", "2025-05-19", "XMPLMID", "P",
                                      R"(,"category":"JJ")"),
                      AssociationLine("Create", "Z90001", "Z90002", "2025-05-19", "XMPLMID", "P",
                                      R"(,"category":"JJ","assoc_location_suffix":"2")"),
                      AssociationLine("Create", "Z90001", "Z90002", "2025-05-19", "XMPLMID", "P",
                                      R"(,"category":"VV")")})),
      o);
  log.Stop();
  EXPECT_EQ(associations(),
            (std::vector<std::string>{"Z90001 Z90002 / P VV", "Z90001 Z90002 /2 P JJ"}));
  // Three lines but two keys; the repeated one counts once.
  EXPECT_EQ(r.Counts.AssociationsCreated, 2);
  int warned = 0;
  for (const LogEntry& e : ServiceEntries(log)) {
    if (e.Level == "WARN" && e.Message.find("gives association") != std::string::npos) ++warned;
  }
  // The line with suffix 2 has a key of its own and must not raise a warning, so one is the exact
  // number.
  EXPECT_EQ(warned, 1);
}

}  // namespace
