// Messages whose write the database refuses, against a real ActiveMQ and database, in durable
// mode with dead letters on. FerretDB on PostgreSQL refuses a NUL in a text and an index row
// over 8191 bytes; on SQLite it takes both. Either way each message is handled once, with no
// restart, and the Creates behind them are stored.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/feed_fixture.h"

using namespace std::chrono_literals;

namespace {

struct RefusedDb : FeedRigTest {};

std::string replaced(std::string body, const std::string& from, const std::string& to) {
  const size_t at = body.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) body.replace(at, from.size(), to);
  return body;
}

// A train UID of 10,000 letters that PostgreSQL cannot compress below its index row limit.
std::string longUid() {
  std::string uid;
  unsigned x = 12345;
  for (int i = 0; i < 10000; ++i) {
    x = x * 1103515245u + 12345u;
    uid += static_cast<char>('A' + (x >> 16) % 26);
  }
  return uid;
}

// The dead letters of one reason, as relaxed extended JSON, without the rig's subscription
// probes ("{}").
std::vector<std::string> letters(const FeedRig& rig, const std::string& reason) {
  std::vector<std::string> out;
  for (std::string& doc :
       FindDocuments(rig.Mongo->Uri, "deadLetters", R"({"reason": ")" + reason + R"("})")) {
    if (doc.find(R"("body" : "{}")") == std::string::npos) out.push_back(std::move(doc));
  }
  return out;
}

// The four bodies of the issue's kind: a Create with a NUL in its UID (refused at the lookup
// before the insert), one with a 10,000-letter UID (at the insert), a Delete with a NUL in its
// UID, and a NUL in the transaction type (whose dead letter is refused). Their UIDs start with
// tag; within the first window after the SUBSCRIBE, so each Create is looked up first.
std::vector<std::string> refusedBodies(char tag) {
  const std::string uid = "\"" + BurstUid(tag, 0) + "\"";
  const std::string t(1, tag);
  return {
      replaced(DistinctCreates(tag, 0, 1).front(), uid, "\"" + t + R"(\u0000NUL")"),
      replaced(DistinctCreates(tag, 0, 1).front(), uid, "\"" + t + longUid() + "\""),
      replaced(DeleteOf(tag, 0), uid, "\"" + t + R"(\u0000DEL")"),
      replaced(DistinctCreates(tag, 0, 1).front(), "\"Create\"", R"("Cr\u0000eate")"),
  };
}

// Publishes the four bodies and ten Creates behind them, and checks that the service took each
// once, without a restart, and stored the Creates: `stored` documents in all by then.
void feedRefusedThenCreates(FeedRig& rig, char tag, char creates, long stored) {
  std::vector<std::string> all = refusedBodies(tag);
  for (std::string& create : DistinctCreates(creates, 0, 10)) all.push_back(std::move(create));
  std::string err;
  ASSERT_TRUE(rig.Publish(all, true, &err)) << err;
  ASSERT_EQ(WaitForDocumentCount(rig.Mongo->Uri, "timetable", "{}", stored, 60s), stored)
      << rig.AllLogs();
  EXPECT_EQ(WaitForDocumentCount(rig.Mongo->Uri, "timetable",
                                 R"({"trainUid": ")" + BurstUid(creates, 9) + R"("})", 1, 0ms),
            1);
  const std::string log = rig.Log();
  const std::string t(1, tag);
  EXPECT_TRUE(rig.Service.Running()) << log;
  EXPECT_EQ(CountOccurrences(log, "GOROUTINE: VSTP Message Handler Stopped"), 0) << log;
  EXPECT_EQ(CountOccurrences(log, "Entry Creation requested for: " + t + "\\x00NUL"), 1) << log;
  EXPECT_EQ(CountOccurrences(log, "Entry Creation requested for: " + t + longUid() + " - "), 1);
  EXPECT_EQ(CountOccurrences(log, "Entry DELETE requested for: " + t + "\\x00DEL"), 1) << log;
  EXPECT_EQ(CountOccurrences(log, "Unknown transaction type: Cr\\x00eate"), 1) << log;
}

}  // namespace

TEST_F(RefusedDb, EachRefusedMessageIsHandledOnceAndTheCreatesBehindItAreStored) {
  // SQLite stores the two Creates that PostgreSQL refuses.
  const bool postgresql = Rig.Mongo->Backend == MongoBackend::PostgreSQL;
  const long perRun = postgresql ? 10 : 12;
  Environment env = Rig.Env("on");
  env["DYB_DEAD_LETTERS"] = "on";
  ASSERT_TRUE(Rig.StartListening(env)) << Rig.AllLogs();
  feedRefusedThenCreates(Rig, 'Z', 'K', perRun);
  const std::string log = Rig.Log();

  // The unknown type is kept however the server takes its NUL: as it is, or escaped with the
  // body as binary.
  const std::vector<std::string> unknown = letters(Rig, "unknown transaction type");
  ASSERT_EQ(unknown.size(), 1u) << log;
  const std::vector<std::string> refused = letters(Rig, "refused by the database");
  if (postgresql) {
    EXPECT_NE(unknown[0].find(R"("error" : "Unknown transaction type: Cr\\x00eate")"),
              std::string::npos)
        << unknown[0];
    EXPECT_NE(unknown[0].find(R"("body" : { "$binary")"), std::string::npos) << unknown[0];
    // The Create with the NUL refused at its lookup, the long one at its insert, the Delete;
    // each kept as it came, with the server's reason.
    ASSERT_EQ(refused.size(), 3u) << log;
    int nul = 0, tooLong = 0;
    for (const std::string& letter : refused) {
      nul += CountOccurrences(letter, "unsupported Unicode escape sequence (SQLSTATE 22P05)");
      tooLong += CountOccurrences(letter, "maximum size is 8191 (SQLSTATE 54000)");
      EXPECT_NE(letter.find(R"("body" : "{)"), std::string::npos) << letter;
    }
    EXPECT_EQ(nul, 2);
    EXPECT_EQ(tooLong, 1);
    EXPECT_EQ(CountOccurrences(log, "Message kept in dead letters: refused by the database"), 3);
  } else {
    EXPECT_NE(unknown[0].find(R"("error" : "Unknown transaction type: Cr\u0000eate")"),
              std::string::npos)
        << unknown[0];
    EXPECT_NE(unknown[0].find(R"("body" : "{)"), std::string::npos) << unknown[0];
    EXPECT_TRUE(refused.empty()) << log;
  }

  // Dead letters off: each refusal logged with its message id and the server's reason instead.
  ASSERT_EQ(Rig.StopService(SIGTERM), 1) << Rig.AllLogs();
  env.erase("DYB_DEAD_LETTERS");
  ASSERT_TRUE(Rig.StartListening(env)) << Rig.AllLogs();
  feedRefusedThenCreates(Rig, 'Y', 'L', 2 * perRun);
  EXPECT_EQ(CountOccurrences(Rig.Log(), "Message refused by the database, dropped: message-id ID:"),
            postgresql ? 3 : 0)
      << Rig.Log();
  EXPECT_EQ(letters(Rig, "refused by the database").size(), refused.size());
}
