// The check that keeps a Create sent again from being stored twice, against a real database:
// only a document equal to the service's stored form in every key but "_id" counts.
#include "dbAccess/stored.h"

#include <gtest/gtest.h>

#include "dbAccess/client.h"
#include "db_helpers.h"
#include "pkg/database/bson.h"
#include "support/log_capture.h"
#include "support/sample.h"

namespace {

using StoredDb = OnSharedDb;

// The service's stored form as canonical extended JSON, "_id" first as the service writes it.
std::string storedJson(const database::Service& s) {
  bson_t doc = BSON_INITIALIZER;
  database::AppendNewId(&doc);
  database::AppendService(&doc, s);
  char* json = bson_as_canonical_extended_json(&doc, nullptr);
  std::string out(json);
  bson_free(json);
  bson_destroy(&doc);
  return out;
}

void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from << " not in " << text;
  text.replace(at, from.size(), to);
}

struct Near {
  const char* Name;
  std::string From, To;  // one change to the stored JSON; From empty: none
  StoredCheck Want;
};

TEST_F(StoredDb, OnlyAnEqualDocumentCounts) {
  const std::string speed = "\"planSpeed\" : { \"$numberInt\" : \"100\" }, ";
  const std::string firstStop =
      "{ \"publicDeparture\" : \"1251\", \"wttDeparture\" : \"1251\", \"isPublic\" : true, "
      "\"tiploc\" : \"WOKNGHM\" }";
  const Near cases[] = {
      {"the same document", "", "", StoredCheck::Stored},
      {"a key more", "\"vstp\" : true, ", "\"vstp\" : true, \"note\" : \"x\", ",
       StoredCheck::Absent},
      {"a key less", speed, "", StoredCheck::Absent},
      {"keys in another order", "\"vstp\" : true, \"operator\" : \"SW\", ",
       "\"operator\" : \"SW\", \"vstp\" : true, ", StoredCheck::Absent},
      {"planSpeed as a 64-bit integer", speed, "\"planSpeed\" : { \"$numberLong\" : \"100\" }, ",
       StoredCheck::Absent},
      {"a stop's time differs", "\"1251\", \"wttDeparture\" : \"1251\"",
       "\"1252\", \"wttDeparture\" : \"1251\"", StoredCheck::Absent},
      {"a stop's keys in another order",
       "\"publicDeparture\" : \"1251\", \"wttDeparture\" : \"1251\"",
       "\"wttDeparture\" : \"1251\", \"publicDeparture\" : \"1251\"", StoredCheck::Absent},
      {"a stop less", firstStop + ", ", "", StoredCheck::Absent},
      {"a day less", "\"m\", \"t\", ", "\"t\", ", StoredCheck::Absent},
      {"the end date a millisecond earlier", "1711929599999", "1711929599998", StoredCheck::Absent},
  };
  for (const Near& c : cases) {
    SCOPED_TRACE(c.Name);
    const database::Service s = SampleService(UniqueUid());
    std::string json = storedJson(s);
    if (!c.From.empty()) replaceOnce(json, c.From, c.To);
    InsertJson(peer->Uri, kTimetableCollection, json);
    LogCapture log;
    EXPECT_EQ(ServiceAlreadyStored(s), c.Want);
    log.Stop();
    EXPECT_TRUE(ServiceLines(log).empty());
  }
}

TEST_F(StoredDb, AnEqualDocumentAmongNearOnesIsFound) {
  // A service with most fields empty, so its stored form leaves out the STP indicator and the
  // start date of its key. A copy with a speed shares the key and must still not count; so must
  // copies that hold the left-out keys, or hold another value for "vstp".
  database::Service s;
  s.TransactionType = "Create";
  s.Vstp = true;
  s.TrainUid = UniqueUid();
  database::Service faster = s;
  faster.PlanSpeed = 75;
  database::Service withStp = s;
  withStp.StpIndicator = "N";
  database::Service withStart = s;
  withStart.ScheduleStartDate = database::InstantFromDate(2024, 3, 25);
  database::Service notVstp = s;
  notVstp.Vstp = false;
  for (const database::Service* near : {&faster, &withStp, &withStart, &notVstp}) {
    InsertJson(peer->Uri, kTimetableCollection, storedJson(*near));
  }
  EXPECT_EQ(ServiceAlreadyStored(s), StoredCheck::Absent);
  InsertJson(peer->Uri, kTimetableCollection, storedJson(s));
  EXPECT_EQ(ServiceAlreadyStored(s), StoredCheck::Stored);
  // Once found it stays found: a near one after it, in the server's order, does not undo it.
  database::Service slower = s;
  slower.PlanSpeed = 50;
  InsertJson(peer->Uri, kTimetableCollection, storedJson(slower));
  EXPECT_EQ(ServiceAlreadyStored(s), StoredCheck::Stored);
}

TEST(StoredLookupDb, AFailedLookupIsAFailedInsert) {
  Configuration cfg = DbConfig(SharedMongo());
  cfg.DbPass = "Wrong-Pass-4471";
  InitDataAccess(cfg);
  LogCapture log;
  StoredCheck got = ServiceAlreadyStored(SampleService(UniqueUid()));
  log.Stop();
  CloseMongoClient();
  EXPECT_EQ(got, StoredCheck::Failed);
  std::vector<LogEntry> entries = ServiceEntries(log);
  ASSERT_EQ(entries.size(), 1u) << log.Text();
  EXPECT_EQ(entries[0].Level, "ERROR");
  EXPECT_EQ(entries[0].Message.rfind("Unable to insert to database: ", 0), 0u)
      << entries[0].Message;
  EXPECT_NE(entries[0].Message.find("uthentication failed"), std::string::npos)
      << entries[0].Message;
  EXPECT_EQ(log.Text().find("Wrong-Pass-4471"), std::string::npos) << log.Text();
}

}  // namespace
