// The entry actions against a real database: what each transaction type does to the
// timetable, its outcome, and what it logs with the outcome's closing entry.
#include "vstp/actions.h"

#include <gtest/gtest.h>

#include "dbAccess/access.h"
#include "dbAccess/client.h"
#include "db_helpers.h"
#include "support/log_capture.h"
#include "support/sample.h"
#include "vstp/handler.h"

namespace {

// Each test works on a train UID of its own, so the shared database need not be emptied and
// stored() counts only what the test itself wrote.
class ActionsDb : public OnSharedDb {
 protected:
  void SetUp() override {
    OnSharedDb::SetUp();
    uid = UniqueUid();
  }

  // Reads through the test helper with the peer's address and not through the client under test,
  // so it still works after CloseMongoClient().
  size_t stored() const {
    return ReadDocs(peer->Uri, kTimetableCollection, "{\"trainUid\": \"" + uid + "\"}").size();
  }
  // The headcode and operator are set here because they appear in the log lines the tests compare
  // word for word. The other fields, the key's start date and STP indicator among them, stay those
  // of the sample.
  database::Service entry(const std::string& type) const {
    database::Service s = SampleService(uid);
    s.TransactionType = type;
    s.Headcode = "";
    s.Operator = "UK";
    return s;
  }

  // The entry action and its closing entry, as the handler runs them.
  static Outcome act(database::Service entry, bool mayBeRedelivery = false) {
    // The outcome passes through CloseMessage, which logs the closing entry, so both halves of the
    // log are under test. No real message is involved; a default Item stands in its place.
    return CloseMessage(processEntryType(std::move(entry), {.MayBeRedelivery = mayBeRedelivery}),
                        stomp::Item{});
  }

  std::string uid;
};

TEST_F(ActionsDb, CreateInsertsAndLogsWithTheEmptyHeadcodesTwoSpaces) {
  LogCapture log;
  EXPECT_EQ(act(entry("Create")), Outcome::Stored);
  // This second create is not marked as a possible redelivery, so it is inserted without a lookup.
  act(entry("Create"));
  log.Stop();
  EXPECT_EQ(ServiceLines(log), (std::vector<std::string>{
                                   "INFO Entry Creation requested for: " + uid + " -  - UK",
                                   "INFO Database entry created",
                                   "INFO Entry Creation requested for: " + uid + " -  - UK",
                                   "INFO Database entry created",
                               }));
  // Nothing checks for a stored copy: two creates give two documents.
  EXPECT_EQ(stored(), 2u);
}

TEST_F(ActionsDb, UpdateOnlyLogsAndNeverTouchesTheDatabase) {
  act(entry("Create"));
  auto before = ReadDocs(peer->Uri, kTimetableCollection, "{\"trainUid\": \"" + uid + "\"}");
  // Has to be an ASSERT: the comparison at the end reads before[0].
  ASSERT_EQ(before.size(), 1u);

  database::Service update = entry("Update");
  // Headcode and speed are changed so that an update written to the database would make the stored
  // document differ.
  update.Headcode = "2B45";
  update.PlanSpeed = 60;
  LogCapture log;
  EXPECT_EQ(act(update), Outcome::UpdateLogged);
  // Even without a usable client an update logs nothing else.
  CloseMongoClient();
  // The same outcome with the client closed shows that an update does not need the database at
  // all.
  EXPECT_EQ(act(update), Outcome::UpdateLogged);
  log.Stop();
  std::string requested = "INFO Entry UPDATE requested for: " + uid + " - 2B45 - UK";
  // The middle line comes from closing the client, between the two updates.
  EXPECT_EQ(ServiceLines(log),
            (std::vector<std::string>{requested, "INFO MongoDB client disconnected.", requested}));

  auto after = ReadDocs(peer->Uri, kTimetableCollection, "{\"trainUid\": \"" + uid + "\"}");
  ASSERT_EQ(after.size(), 1u);
  // Compares the whole documents byte for byte, so a change in any field, or in their order, is
  // found.
  EXPECT_TRUE(bson_equal(before[0].get(), after[0].get()));
}

// A delete finds its service by train UID, start date and STP indicator.
TEST_F(ActionsDb, DeleteRemovesTheStoredServiceAndLogsWithoutOperator) {
  act(entry("Create"));
  ASSERT_EQ(stored(), 1u);
  database::Service del = entry("Delete");
  del.Operator = "XX";  // not part of the key
  // Not part of the key either: the stored service has another headcode and is deleted all the
  // same. It is set so that the log line has one to show.
  del.Headcode = "1A23";
  LogCapture log;
  EXPECT_EQ(act(del), Outcome::Deleted);
  log.Stop();
  EXPECT_EQ(ServiceLines(log), (std::vector<std::string>{
                                   "INFO Entry DELETE requested for: " + uid + " - 1A23",
                                   "INFO Database entry deleted",
                               }));
  EXPECT_EQ(stored(), 0u);
}

TEST_F(ActionsDb, DeleteWithUnparsedStartDateMatchesNothingAndSucceeds) {
  act(entry("Create"));
  database::Service del = entry("Delete");
  // A default Instant is 1 January of the year 1, as the failed deletion below prints it, and no
  // stored service starts then.
  del.ScheduleStartDate = database::Instant{};
  LogCapture log;
  // A delete that matches nothing still counts as done, with the same outcome and log as one that
  // removed a service. Only the count afterwards tells them apart.
  EXPECT_EQ(act(del), Outcome::Deleted);
  log.Stop();
  EXPECT_EQ(ServiceLines(log), (std::vector<std::string>{
                                   "INFO Entry DELETE requested for: " + uid + " - ",
                                   "INFO Database entry deleted",
                               }));
  EXPECT_EQ(stored(), 1u);
}

TEST_F(ActionsDb, UnknownTransactionTypesAreLoggedAndIgnored) {
  // The type is compared exactly: another case or a space before or after makes it unknown, and
  // the log repeats it as it came.
  for (const char* type : {"create", "", "CREATE", " Create", "Create ", "DELETE", "Upsert"}) {
    LogCapture log;
    EXPECT_EQ(act(entry(type)), Outcome::UnknownType);
    log.Stop();
    EXPECT_EQ(ServiceLines(log),
              std::vector<std::string>{std::string("ERROR Unknown transaction type: ") + type});
  }
  EXPECT_EQ(stored(), 0u);
}

// Line is the end of the printed key, from the start date on; the test puts the UID in front,
// since that is new in each run.
struct FailedDelete {
  database::Instant Start;
  const char* Line;
};

TEST_F(ActionsDb, FailedDeletionPrintsTheKey) {
  CloseMongoClient();  // every operation now fails
  const FailedDelete cases[] = {
      {database::InstantFromDate(2024, 3, 25),
       "ScheduleStartDate:2024-03-25 00:00:00 +0000 UTC StpIndicator:O}\n"},
      {database::Instant{}, "ScheduleStartDate:0001-01-01 00:00:00 +0000 UTC StpIndicator:O}\n"},
  };
  for (const FailedDelete& c : cases) {
    database::Service del = entry("Delete");
    del.ScheduleStartDate = c.Start;
    LogCapture log;
    // The key is printed to standard output and not logged, so it is captured apart from the log.
    testing::internal::CaptureStdout();
    EXPECT_EQ(act(del), Outcome::DeleteFailed);
    std::string out = testing::internal::GetCapturedStdout();
    log.Stop();
    EXPECT_EQ(out, "{TrainUid:" + uid + " " + c.Line);
    // Two errors for one failure: the first gives the database's reason, the second is the entry
    // that closes the message.
    EXPECT_EQ(ServiceLines(log), (std::vector<std::string>{
                                     "INFO Entry DELETE requested for: " + uid + " - ",
                                     "ERROR Unable to delete service: client is disconnected",
                                     "ERROR Database deletion failed, skipped deletion",
                                 }));
  }
}

TEST_F(ActionsDb, FailedCreateIsLoggedTwiceAndDropped) {
  CloseMongoClient();
  LogCapture log;
  testing::internal::CaptureStdout();
  EXPECT_EQ(act(entry("Create")), Outcome::WriteFailed);
  std::string out = testing::internal::GetCapturedStdout();
  log.Stop();
  // A failed create prints no key, unlike a failed delete.
  EXPECT_EQ(out, "");
  EXPECT_EQ(ServiceLines(log), (std::vector<std::string>{
                                   "INFO Entry Creation requested for: " + uid + " -  - UK",
                                   "ERROR Unable to insert to database: client is disconnected",
                                   "ERROR Database entry failed, skipped service",
                               }));
  EXPECT_EQ(stored(), 0u);
}

TEST_F(ActionsDb, PossibleRedeliveryOfAStoredCreateIsNotInsertedAgain) {
  act(entry("Create"));
  LogCapture log;
  // Marked as a possible redelivery, the create first looks for a stored copy. It finds the one
  // from above and leaves it as the only one.
  EXPECT_EQ(act(entry("Create"), true), Outcome::AlreadyStored);
  log.Stop();
  EXPECT_EQ(ServiceLines(log), (std::vector<std::string>{
                                   "INFO Entry Creation requested for: " + uid + " -  - UK",
                                   "INFO Database entry already stored",
                               }));
  EXPECT_EQ(stored(), 1u);
}

TEST_F(ActionsDb, PossibleRedeliveryWhoseLookupFailsIsAFailedCreate) {
  CloseMongoClient();
  LogCapture log;
  // A lookup that fails is not taken for "not stored": the create ends as a failed write, with the
  // same log lines as a failed insert.
  EXPECT_EQ(act(entry("Create"), true), Outcome::WriteFailed);
  log.Stop();
  EXPECT_EQ(ServiceLines(log), (std::vector<std::string>{
                                   "INFO Entry Creation requested for: " + uid + " -  - UK",
                                   "ERROR Unable to insert to database: client is disconnected",
                                   "ERROR Database entry failed, skipped service",
                               }));
}

// Durable: by the time of its write the connection the message came on may have been dropped
// (a frozen process wakes with its heart-beats missed), and the broker may have handed the
// message to another subscriber. Neither the insert nor the delete is made then.
TEST_F(ActionsDb, NothingIsWrittenOnceTheFeedConnectionMayBeDropped) {
  // One service is stored beforehand, so a create that got through would make two and a delete
  // that got through would leave none. The count of 1 below rules out either.
  act(entry("Create"));
  // MayBeDropped is a callback and not a plain flag, because the answer can change between the
  // message's arrival and its write.
  const Delivery dropped{.MayBeDropped = [] { return true; }};
  LogCapture log;
  // The request is logged as usual; what is held back is the write, and the outcome says so.
  EXPECT_EQ(CloseMessage(processEntryType(entry("Create"), dropped), {}), Outcome::Withheld);
  EXPECT_EQ(CloseMessage(processEntryType(entry("Delete"), dropped), {}), Outcome::Withheld);
  log.Stop();
  EXPECT_EQ(ServiceLines(log), (std::vector<std::string>{
                                   "INFO Entry Creation requested for: " + uid + " -  - UK",
                                   "ERROR STOMP connection may be lost, entry left for redelivery",
                                   "INFO Entry DELETE requested for: " + uid + " - ",
                                   "ERROR STOMP connection may be lost, entry left for redelivery",
                               }));
  EXPECT_EQ(stored(), 1u);
  // A possible redelivery found stored needs no write, so it is done with all the same.
  const Delivery droppedRedelivery{.MayBeRedelivery = true, .MayBeDropped = [] { return true; }};
  EXPECT_EQ(CloseMessage(processEntryType(entry("Create"), droppedRedelivery), {}),
            Outcome::AlreadyStored);
  // Still held: written as ever.
  const Delivery held{.MayBeDropped = [] { return false; }};
  EXPECT_EQ(CloseMessage(processEntryType(entry("Create"), held), {}), Outcome::Stored);
  // Not marked as a possible redelivery, the held create is inserted beside the first copy, as any
  // plain create is.
  EXPECT_EQ(stored(), 2u);
}

}  // namespace
