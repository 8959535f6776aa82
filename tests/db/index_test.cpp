// The timetable's delete-key index at start-up, against a real database: made once, left as it
// is by a second start, and a refusal that is only a warning.
#include "dbAccess/index.h"

#include <gtest/gtest.h>

#include "dbAccess/client.h"
#include "db_helpers.h"
#include "support/log_capture.h"

namespace {

const std::string kKey =
    "{ \"trainUid\" : { \"$numberInt\" : \"1\" }, \"stpIndicator\" : { \"$numberInt\" : \"1\" }, "
    "\"scheduleStartDate\" : { \"$numberInt\" : \"1\" } }";

class IndexDb : public testing::Test {
 protected:
  void SetUp() override {
    peer = &SharedMongo();
    ASSERT_TRUE(DropDaybrook(*peer));
    InitDataAccess(DbConfig(*peer));
  }
  void TearDown() override { CloseMongoClient(); }

  const MongoPeer* peer = nullptr;
};

TEST_F(IndexDb, MadeOnceAndLeftAsItIsByASecondStart) {
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    LogCapture log;
    EnsureTimetableIndex("");
    log.Stop();
    for (const LogEntry& e : ServiceEntries(log)) EXPECT_EQ(e.Level, "DEBUG") << e.Message;
    std::vector<IndexInfo> indexes = ListIndexes(peer->Uri, "timetable");
    ASSERT_EQ(indexes.size(), 2u);
    EXPECT_EQ(indexes[0].Name, "_id_");
    EXPECT_EQ(indexes[1].Name, "trainUid_1_stpIndicator_1_scheduleStartDate_1");
    EXPECT_EQ(indexes[1].Key, kKey);
  }
}

TEST_F(IndexDb, ARefusalIsAWarning) {
  // Another index holds the name already, so the server refuses ours. (A user without the
  // createIndex privilege cannot be made: FerretDB 1.24 has no roles.)
  mongoc_client_t* client = mongoc_client_new(peer->Uri.c_str());
  bson_t* cmd =
      BCON_NEW("createIndexes", BCON_UTF8("timetable"), "indexes", "[", "{", "key", "{", "trainUid",
               BCON_INT32(-1), "}", "name", BCON_UTF8(kTimetableIndexName), "}", "]");
  bson_error_t err;
  ASSERT_TRUE(
      mongoc_client_write_command_with_opts(client, "daybrook", cmd, nullptr, nullptr, &err))
      << err.message;
  bson_destroy(cmd);
  DestroyQuietly(client);

  LogCapture log;
  EnsureTimetableIndex("");
  log.Stop();
  std::vector<LogEntry> entries = ServiceEntries(log);
  ASSERT_EQ(entries.size(), 1u) << log.Text();
  EXPECT_EQ(entries[0].Level, "WARN");
  EXPECT_EQ(entries[0].Message.rfind("Unable to ensure timetable index: ", 0), 0u)
      << entries[0].Message;
  EXPECT_GT(entries[0].Message.size(), std::string("Unable to ensure timetable index: ").size());
}

TEST_F(IndexDb, AServerTheVersionStepFoundUnreachableIsNotWaitedForAgain) {
  LogCapture log;
  EnsureTimetableIndex("No suitable servers found: example");
  log.Stop();
  EXPECT_EQ(ServiceLines(log),
            std::vector<std::string>{"WARN Unable to ensure timetable index: No suitable servers "
                                     "found: example"});
  // Nothing was asked of the server.
  EXPECT_TRUE(ListIndexes(peer->Uri, "timetable").empty());
}

}  // namespace
