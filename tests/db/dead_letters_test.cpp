// The dead letters in a real database: a message kept again replaces its letter, keyed on its
// message id, in the stored form; and the batched delete of planwright-deadletters.
#include "dbAccess/dead_letters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbAccess/client.h"
#include "db_helpers.h"

namespace {

class DeadLetterStoreDb : public testing::Test {
 protected:
  void SetUp() override {
    peer = &SharedMongo();
    InitDataAccess(DbConfig(*peer));
  }
  void TearDown() override { CloseMongoClient(); }

  std::vector<BsonDoc> kept(const std::string& field, const std::string& value) const {
    return ReadDocs(peer->Uri, kDeadLettersCollection, "{\"" + field + "\": \"" + value + "\"}");
  }

  const MongoPeer* peer = nullptr;
};

DeadLetter letter(const std::string& id, const std::string& reason, const std::string& body) {
  DeadLetter d;
  d.ReceivedAtMillis = 1711368000000;
  d.Reason = reason;
  d.Error = "error of " + body;
  d.MessageId = id;
  d.Headers = {{"message-id", id}, {"destination", "/topic/VSTP_ALL"}};
  d.Body = body;
  return d;
}

const std::vector<std::string> kStoredKeys = {"_id",       "receivedAt", "reason", "error",
                                              "messageId", "headers",    "body"};

TEST_F(DeadLetterStoreDb, AMessageKeptAgainReplacesItsLetter) {
  struct Case {
    const char* Name;
    int OlderCopies;  // kept by an earlier version, one per delivery, each its own ObjectId
    bool WithId;
    size_t Want;  // letters afterwards
  };
  for (const Case& c : {Case{"delivered again", 0, true, 1},
                        Case{"copies from before stay, and the message is added once", 2, true, 3},
                        Case{"no message id: nothing to match, each one kept", 0, false, 2}}) {
    SCOPED_TRACE(c.Name);
    const std::string unique = UniqueUid();
    const std::string id = c.WithId ? "ID:broker-" + unique + ":1" : "";
    for (int i = 0; i < c.OlderCopies; ++i) {
      InsertJson(peer->Uri, kDeadLettersCollection,
                 R"({"receivedAt": {"$date": {"$numberLong": "1"}}, "reason": "unreadable", )"
                 R"("error": "old", "messageId": ")" +
                     id + R"(", "headers": [], "body": "old )" + unique + R"("})");
    }
    ASSERT_TRUE(PutDeadLetter(letter(id, "unreadable", "first " + unique)));
    ASSERT_TRUE(PutDeadLetter(letter(id, "unknown transaction type", "second " + unique)));

    // Without an id, found by their bodies, which no other test uses.
    std::vector<BsonDoc> docs = c.WithId ? kept("messageId", id) : kept("body", "first " + unique);
    if (!c.WithId) {
      for (BsonDoc& d : kept("body", "second " + unique)) docs.push_back(std::move(d));
    }
    ASSERT_EQ(docs.size(), c.Want);
    // The latest delivery is the one kept, in the stored form, under an ObjectId.
    size_t latest = 0;
    for (const BsonDoc& d : docs) {
      if (CanonicalWithoutId(d.get()).find("second " + unique) == std::string::npos) continue;
      ++latest;
      EXPECT_EQ(KeysOf(d.get()), kStoredKeys);
      EXPECT_EQ(TypeOf(d.get(), "_id"), BSON_TYPE_OID);
      EXPECT_NE(CanonicalWithoutId(d.get()).find(R"("reason" : "unknown transaction type")"),
                std::string::npos)
          << CanonicalWithoutId(d.get());
    }
    EXPECT_EQ(latest, 1u);
    if (c.WithId) {
      EXPECT_TRUE(kept("body", "first " + unique).empty());
    }
  }
}

TEST_F(DeadLetterStoreDb, DeletedInBatchesAndOnlyThoseNamed) {
  // One more than a batch, so that two requests are made.
  const std::string reason = "batch " + UniqueUid();
  const int n = 501;
  for (int i = 0; i <= n; ++i) ASSERT_TRUE(PutDeadLetter(letter("", reason, std::to_string(i))));
  dyb::Result<std::vector<DeadLetter>> found = FindDeadLetters({"", reason});
  ASSERT_TRUE(found) << found.Error();
  ASSERT_EQ(found->size(), static_cast<size_t>(n + 1));
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back((*found)[i].Id);

  // A text that is not an ObjectId deletes nothing.
  std::vector<std::string> bad = ids;
  bad.push_back("not an id");
  EXPECT_EQ(DeleteDeadLetters(bad).Error(), "not an ObjectId: not an id");
  EXPECT_EQ(kept("reason", reason).size(), static_cast<size_t>(n + 1));

  dyb::Result<size_t> gone = DeleteDeadLetters(ids);
  ASSERT_TRUE(gone) << gone.Error();
  EXPECT_EQ(*gone, static_cast<size_t>(n));
  std::vector<BsonDoc> left = kept("reason", reason);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(CanonicalWithoutId(left[0].get()).find("\"body\" : \"" + std::to_string(n) + "\""),
            std::string::npos);
  // Deleting them again finds none, and is no failure.
  gone = DeleteDeadLetters(ids);
  ASSERT_TRUE(gone) << gone.Error();
  EXPECT_EQ(*gone, 0u);
}

}  // namespace
