// A refused write against a lost one, on FerretDB's PostgreSQL backend: FerretDB answers both
// with an internal error, a NUL refused while PostgreSQL is up and every write while it is
// gone, so the same calls must call the first a refusal and the second an outage.
#include "dbAccess/refusal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "dbAccess/access.h"
#include "dbAccess/client.h"
#include "dbAccess/dead_letters.h"
#include "dbAccess/stored.h"
#include "db_helpers.h"
#include "pkg/database/instant.h"
#include "support/peer_common.h"
#include "support/sample.h"

namespace {

struct Peer {
  MongoPeer Mongo;
  ~Peer() { StopMongo(Mongo, SIGKILL); }
};

}  // namespace

TEST(RefusalDb, AnInternalErrorIsARefusalOnlyWhileTheServerReads) {
  SKIP_IF_EXTERNAL_MONGO();
  Peer peer;
  if (peer.Mongo.Backend != MongoBackend::PostgreSQL) {
    GTEST_SKIP() << "FerretDB on SQLite takes a NUL, and has no server of its own to lose";
  }
  std::string err;
  ASSERT_TRUE(StartMongo(peer.Mongo, &err)) << err;
  InitDataAccess(DbConfig(peer.Mongo));
  ASSERT_TRUE(PutOneService(SampleService(UniqueUid())));

  const database::Service nul = SampleService(std::string("N\0L", 3));
  const database::DeleteQuery nulKey{nul.TrainUid, database::InstantFromDate(2024, 3, 25), "O"};
  DeadLetter letter;
  letter.Reason = "unknown transaction type";
  letter.Error = std::string("Unknown transaction type: Cr\0eate", 33);
  letter.MessageId = "ID:refusal-" + UniqueUid();
  letter.Body = "{}";

  WriteError failed;
  EXPECT_FALSE(PutOneService(nul, &failed));
  EXPECT_TRUE(failed.Refused);
  EXPECT_NE(failed.Reason.find("SQLSTATE 22P05"), std::string::npos) << failed.Reason;
  failed = {};
  EXPECT_FALSE(DeleteOneService(nulKey, &failed));
  EXPECT_TRUE(failed.Refused) << failed.Reason;
  failed = {};
  EXPECT_EQ(ServiceAlreadyStored(nul, &failed), StoredCheck::Failed);
  EXPECT_TRUE(failed.Refused) << failed.Reason;
  // Written again escaped.
  EXPECT_TRUE(PutDeadLetter(letter));

  // PostgreSQL gone, FerretDB still answering.
  peers::StopPeer(&peer.Mongo.PgPid, SIGKILL);
  for (const database::Service& s : {nul, SampleService(UniqueUid())}) {
    failed = {true, ""};
    EXPECT_FALSE(PutOneService(s, &failed));
    EXPECT_FALSE(failed.Refused) << failed.Reason;
    EXPECT_FALSE(failed.Reason.empty());
  }
  failed = {true, ""};
  EXPECT_FALSE(DeleteOneService(nulKey, &failed));
  EXPECT_FALSE(failed.Refused) << failed.Reason;
  failed = {true, ""};
  EXPECT_EQ(ServiceAlreadyStored(nul, &failed), StoredCheck::Failed);
  EXPECT_FALSE(failed.Refused) << failed.Reason;
  letter.MessageId += "-2";
  EXPECT_FALSE(PutDeadLetter(letter));
  CloseMongoClient();
}
