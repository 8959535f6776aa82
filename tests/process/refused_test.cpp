// Messages whose write the database refuses, against a real ActiveMQ and database, in durable
// mode with dead letters on. FerretDB on PostgreSQL refuses a NUL in a text and an index row
// over 8191 bytes; on SQLite it takes both. Either way each message is handled once, with no
// restart, and the Creates behind them are stored.
#include <gtest/gtest.h>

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

}  // namespace

TEST_F(RefusedDb, EachRefusedMessageIsKeptOnceAndTheCreatesBehindItAreStored) {
  const bool postgresql = Rig.Mongo->Backend == MongoBackend::PostgreSQL;
  Environment env = Rig.Env("on");
  env["DYB_DEAD_LETTERS"] = "on";
  ASSERT_TRUE(Rig.StartListening(env)) << Rig.AllLogs();

  // Each a JSON \u0000 (a NUL once read) or a 10,000-letter UID; all within the first window
  // after the SUBSCRIBE, so each Create is looked up before it is inserted.
  const std::string uid = "\"Z00000\"";
  const std::vector<std::string> bodies = {
      replaced(DistinctCreates('Z', 0, 1).front(), uid, R"("Z\u0000NUL")"),
      replaced(DistinctCreates('Z', 0, 1).front(), uid, "\"" + longUid() + "\""),
      replaced(DeleteOf('Z', 0), uid, R"("Z\u0000DEL")"),
      replaced(DistinctCreates('Z', 0, 1).front(), "\"Create\"", R"("Cr\u0000eate")"),
  };
  std::vector<std::string> all = bodies;
  for (std::string& create : DistinctCreates('K', 0, 10)) all.push_back(std::move(create));
  std::string err;
  ASSERT_TRUE(Rig.Publish(all, true, &err)) << err;

  // SQLite stores the two refused elsewhere.
  const long stored = postgresql ? 10 : 12;
  ASSERT_EQ(WaitForDocumentCount(Rig.Mongo->Uri, "timetable", "{}", stored, 60s), stored)
      << Rig.AllLogs();
  EXPECT_EQ(WaitForDocumentCount(Rig.Mongo->Uri, "timetable", R"({"trainUid": "K00009"})", 1, 0ms),
            1);

  // Handled once each: no restart, and each one's entry once.
  const std::string log = Rig.AllLogs();
  EXPECT_TRUE(Rig.Service.Running()) << log;
  EXPECT_EQ(CountOccurrences(log, "GOROUTINE: VSTP Message Handler Stopped"), 0) << log;
  EXPECT_EQ(CountOccurrences(log, "Entry Creation requested for: Z\\x00NUL"), 1) << log;
  EXPECT_EQ(CountOccurrences(log, "Entry Creation requested for: " + longUid().substr(0, 100)), 1);
  EXPECT_EQ(CountOccurrences(log, "Entry DELETE requested for: Z\\x00DEL"), 1) << log;
  EXPECT_EQ(CountOccurrences(log, "Unknown transaction type: Cr\\x00eate"), 1) << log;

  // The unknown type is kept however the server takes its NUL: as it is, or escaped with the
  // body as binary.
  const std::vector<std::string> unknown = letters(Rig, "unknown transaction type");
  ASSERT_EQ(unknown.size(), 1u) << log;
  const std::vector<std::string> refused = letters(Rig, "refused by the database");
  if (!postgresql) {
    EXPECT_NE(unknown[0].find(R"("error" : "Unknown transaction type: Cr\u0000eate")"),
              std::string::npos)
        << unknown[0];
    EXPECT_NE(unknown[0].find(R"("body" : "{)"), std::string::npos) << unknown[0];
    EXPECT_EQ(refused.size(), 0u) << log;
    return;
  }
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
}
