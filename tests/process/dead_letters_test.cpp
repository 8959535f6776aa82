// The dead letters against a real ActiveMQ and database, in durable mode: what the service
// receives and cannot use is kept in daybrook.deadLetters before it is acknowledged, nothing is
// kept with the setting off, a failed write is not acknowledged, and planwright-deadletters
// sends kept messages again as an operator would after a fix.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/feed_fixture.h"
#include "support/prometheus_peer.h"
#include "tools/time_text.h"

using namespace std::chrono_literals;

namespace {

// One document of daybrook.deadLetters as the test reads it back.
struct Kept {
  // Compared as a whole list by the first test, so a missing, extra or reordered field in the
  // stored document fails it.
  std::vector<std::string> Keys;  // in stored order, "_id" first
  bool ReceivedAtIsDate = false;
  std::string Reason, Error, MessageId;
  std::vector<std::pair<std::string, std::string>> Headers;
  // Stays empty when the document has no body field, which differs from a stored empty string.
  // readKept fills it from a UTF-8 or a binary value, and BodyIsBinary tells which.
  std::optional<std::string> Body;
  bool BodyIsBinary = false;
  // Filled only from a 64-bit integer. A length stored as another type, or no length at all,
  // leaves -1, which matches no real size.
  int64_t BodyLength = -1;
};

// Gives "" for a value of any other type, so a field of the wrong type reads like an empty one.
// The length comes from the iterator rather than from strlen, so a NUL inside the value does not
// cut it short.
std::string text(const bson_iter_t& it) {
  uint32_t n = 0;
  const char* s = BSON_ITER_HOLDS_UTF8(&it) ? bson_iter_utf8(&it, &n) : "";
  return std::string(s, n);
}

// Reads the document in one pass and copies all it needs, so the result outlives doc. A field that
// is absent or fails its type check keeps the default from Kept, and the test's comparison then
// shows it.
Kept readKept(const bson_t* doc) {
  Kept k;
  bson_iter_t it;
  bson_iter_init(&it, doc);
  while (bson_iter_next(&it)) {
    std::string key = bson_iter_key(&it);
    k.Keys.push_back(key);
    if (key == "receivedAt") k.ReceivedAtIsDate = BSON_ITER_HOLDS_DATE_TIME(&it);
    if (key == "reason") k.Reason = text(it);
    if (key == "error") k.Error = text(it);
    if (key == "messageId") k.MessageId = text(it);
    if (key == "bodyLength" && BSON_ITER_HOLDS_INT64(&it)) k.BodyLength = bson_iter_int64(&it);
    if (key == "body" && BSON_ITER_HOLDS_UTF8(&it)) k.Body = text(it);
    // The bytes belong to the document, so they are copied here with their length; they need be
    // neither valid text nor free of NULs. The subtype is asked for by the call but not checked.
    if (key == "body" && BSON_ITER_HOLDS_BINARY(&it)) {
      bson_subtype_t sub;
      uint32_t n = 0;
      const uint8_t* b = nullptr;
      bson_iter_binary(&it, &sub, &n, &b);
      k.Body = std::string(reinterpret_cast<const char*>(b), n);
      k.BodyIsBinary = true;
    }
    if (key == "headers" && BSON_ITER_HOLDS_ARRAY(&it)) {
      // Headers are an array of documents with a name and a value, which keeps their order and
      // lets a name occur twice. bson_iter_find only moves forward, so the search for "value" goes
      // on from where "name" was found: the name has to be stored first.
      bson_iter_t pairs, pair;
      bson_iter_recurse(&it, &pairs);
      while (bson_iter_next(&pairs)) {
        bson_iter_recurse(&pairs, &pair);
        std::pair<std::string, std::string> p;
        if (bson_iter_find(&pair, "name")) p.first = text(pair);
        if (bson_iter_find(&pair, "value")) p.second = text(pair);
        k.Headers.push_back(std::move(p));
      }
    }
  }
  return k;
}

// The dead letters in natural order, without the subscription probes ("{}") the rig sends.
std::vector<Kept> deadLetters(const std::string& uri) {
  std::vector<Kept> out;
  mongoc_client_t* client = KeptClient(uri);
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "daybrook", "deadLetters");
  bson_t filter = BSON_INITIALIZER;
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, nullptr, nullptr);
  const bson_t* doc;
  // The cursor owns doc and may reuse it at the next step, which is why readKept copies before the
  // loop goes on.
  while (mongoc_cursor_next(cursor, &doc)) {
    Kept k = readKept(doc);
    // An empty optional is unequal to "{}", so a dead letter stored without its body, such as one
    // that was too large, stays in the result.
    if (k.Body != "{}") out.push_back(std::move(k));
  }
  mongoc_cursor_destroy(cursor);
  mongoc_collection_destroy(coll);
  return out;
}

// The names come as an array ended by a null pointer. When listing fails the array itself is null
// and the answer is false, so a caller expecting false should also check a collection that must be
// there.
bool collectionExists(const std::string& uri, const std::string& name) {
  mongoc_client_t* client = KeptClient(uri);
  mongoc_database_t* db = mongoc_client_get_database(client, "daybrook");
  bson_error_t err;
  char** names = mongoc_database_get_collection_names_with_opts(db, nullptr, &err);
  bool found = false;
  for (char** n = names; n && *n; ++n) found = found || name == *n;
  bson_strfreev(names);
  mongoc_database_destroy(db);
  return found;
}

// Sets the body of the dead letter with this message id.
void setBody(const std::string& uri, const std::string& messageId, const std::string& body) {
  mongoc_client_t* client = KeptClient(uri);
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "daybrook", "deadLetters");
  bson_t* filter = BCON_NEW("messageId", BCON_UTF8(messageId.c_str()));
  bson_t* update = BCON_NEW("$set", "{", "body", BCON_UTF8(body.c_str()), "}");
  bson_error_t err;
  // $set changes the body alone. The message id, reason and headers stay as kept, so the document
  // can still be picked by the same id afterwards.
  EXPECT_TRUE(mongoc_collection_update_one(coll, filter, update, nullptr, nullptr, &err))
      << err.message;
  bson_destroy(update);
  bson_destroy(filter);
  mongoc_collection_destroy(coll);
}

// Returns the first header of that name. The marker keeps a missing header apart from one with an
// empty value.
std::string header(const Kept& k, const std::string& name) {
  for (const auto& [n, v] : k.Headers) {
    if (n == name) return v;
  }
  return "<absent>";
}

// A message the service cannot use, and how it must be kept.
struct Unusable {
  const char* Name;
  std::string Body;
  std::string Reason;
  std::string Error;  // "" where the reader's own text is checked against the log instead
  // When false, the document must hold bodyLength in place of body.
  bool KeptBody;
  bool Binary;
};

// 1,048,577 bytes, one more than 1 MiB, so the smallest body over that size is what gets tested.
const std::string kOverLimit(1024 * 1024 + 1, ' ');

// The order matters: the first test compares entry i with the i-th dead letter. The 8 characters
// replaced are Create with its two quotes; were the fixture to lose that text, find would give
// npos and replace would throw std::out_of_range.
std::vector<Unusable> unusables() {
  std::string amend = Fixture("vstp-create.json");
  amend.replace(amend.find("\"Create\""), 8, "\"Amend\"");
  return {
      {"not JSON", "not json", "unreadable", "", true, false},
      {"unknown type", amend, "unknown transaction type", "Unknown transaction type: Amend", true,
       false},
      {"over 1 MiB", kOverLimit, "too large", "body too large", false, false},
      {"invalid UTF-8", "{\"VSTPCIFMsgV1\":\"\xff\xfe\"}", "unreadable", "", true, true},
  };
}

// Each unusable message followed by a good Create, L00000 to L00003.
std::vector<std::string> unusablesThenCreates() {
  // Gives eight bodies, bad and good in turn. The Creates show that the service carries on after
  // each bad message, and the last one, L00003, comes behind every bad message.
  std::vector<std::string> bodies;
  int i = 0;
  for (const Unusable& u : unusables()) {
    bodies.push_back(u.Body);
    bodies.push_back(DistinctCreates('L', i++, 1).front());
  }
  return bodies;
}

// Adds to the feed rig the dead letter setting and a way to run the replay tool. With keep false,
// env does not add the setting at all rather than turning it off, so the service's default is what
// the test meets.
struct DeadLetters : FeedRigTest {
  Environment env(bool keep) {
    Environment e = Rig.Env("on");
    if (keep) e["DYB_DEAD_LETTERS"] = "on";
    return e;
  }
  std::string log() { return Rig.AllLogs(); }
  // planwright-deadletters with the service's settings; its exit status, output in out.
  int tool(const Environment& e, const std::vector<std::string>& args, std::string* out) {
    ChildOptions opts;
    // The tool runs with the environment given to the service, so both work on the same database
    // and broker.
    opts.Binary = DEADLETTERS_BINARY;
    opts.Args = args;
    opts.Env = e;
    ChildProcess c;
    std::string err;
    EXPECT_TRUE(c.Start(opts, &err)) << err;
    int status = c.WaitExit(90s);
    *out = c.Output(Stream::Out) + c.Output(Stream::Err);
    // By now out has been overwritten, not appended to, with standard output first and standard
    // error after it. A test that compares out whole therefore also checks that nothing else was
    // printed.
    return status;
  }
};

}  // namespace

// Publishes the bad messages with good ones between them, compares every kept document with its
// entry in unusables, then the log and the counters, and last restarts the service to see whether
// the broker sends anything again.
TEST_F(DeadLetters, EachUnusableMessageIsKeptAndAcknowledged) {
  Environment first = env(true);
  const int metricsPort = FreeLoopbackPort();
  first["DYB_METRICS_LISTEN"] = "127.0.0.1:" + std::to_string(metricsPort);
  ASSERT_TRUE(Rig.StartListening(first)) << log();
  std::string err;
  ASSERT_TRUE(Rig.Publish(unusablesThenCreates(), true, &err)) << err;
  // The fourth Create was published after the last bad message, so once it is stored the bad ones
  // before it have been dealt with and the dead letters can be read without a further wait.
  ASSERT_EQ(WaitForDocumentCount(Rig.Mongo->Uri, "timetable", "{}", 4, 60s), 4) << log();

  const std::vector<Unusable> want = unusables();
  std::vector<Kept> kept = deadLetters(Rig.Mongo->Uri);
  ASSERT_EQ(kept.size(), want.size()) << log();
  const std::vector<std::string> msgs = LogMessages(Rig.Log());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].Name);
    const Kept& k = kept[i];
    EXPECT_EQ(k.Reason, want[i].Reason);
    EXPECT_TRUE(k.ReceivedAtIsDate);
    EXPECT_EQ(k.MessageId, header(k, "message-id"));
    EXPECT_NE(k.MessageId, "<absent>");
    EXPECT_EQ(header(k, "destination"), "/topic/VSTP_ALL");
    EXPECT_EQ(header(k, "persistent"), "true");
    if (want[i].Error.empty()) {
      // The reading error's own text, as the log gave it.
      EXPECT_FALSE(k.Error.empty());
      // The parser's wording is not fixed here; the kept error only has to be the same text that
      // was logged.
      EXPECT_NE(FindMessage(msgs, "Unable to unmarshal message body: " + k.Error), -1);
    } else {
      EXPECT_EQ(k.Error, want[i].Error);
    }
    std::vector<std::string> keys = {"_id",       "receivedAt", "reason", "error",
                                     "messageId", "headers",    "body"};
    if (want[i].KeptBody) {
      EXPECT_EQ(k.Body, want[i].Body);
      EXPECT_EQ(k.BodyIsBinary, want[i].Binary);
    } else {
      // The last expected key changes from body to bodyLength; the six before it are the same for
      // both kinds.
      keys.back() = "bodyLength";
      EXPECT_EQ(k.BodyLength, static_cast<int64_t>(want[i].Body.size()));
    }
    EXPECT_EQ(k.Keys, keys);
    EXPECT_NE(FindMessage(msgs, "Message kept in dead letters: " + want[i].Reason), -1);
  }
  EXPECT_TRUE(MessagesInOrder(
      Rig.Log(), {"Unknown transaction type: ", "Message kept in dead letters: unreadable"}));
  // Counted by reason in snake case; the subscription probes are unknown types too.
  std::string scraped;
  ASSERT_EQ(HttpGet(metricsPort, "/metrics", &scraped), 200);
  // The number of probes is not fixed, and deadLetters leaves them out, so the expected count is
  // taken from the log. The other two are fixed: "not json" and the invalid UTF-8 make 2
  // unreadable, the oversized body 1 too large.
  const double unknownKept =
      CountOccurrences(Rig.Log(), "Message kept in dead letters: unknown transaction type");
  for (const auto& [reason, count] : {std::pair{"unreadable", 2.0}, std::pair{"too_large", 1.0},
                                      std::pair{"unknown_transaction_type", unknownKept}}) {
    // The leading newline ties the match to the start of a line, and the closing brace and space
    // put the value right after it. For a line ending in "} 2", stod starts at the 2 and stops at
    // the line's end.
    const std::string series =
        std::string("\nplanwright_dead_letters_total{reason=\"") + reason + "\"} ";
    const size_t at = scraped.find(series);
    ASSERT_NE(at, std::string::npos) << series << scraped;
    EXPECT_EQ(std::stod(scraped.substr(at + series.size())), count) << reason;
  }

  // Acknowledged: nothing of it comes again after a restart, and a later message does.
  ASSERT_EQ(Rig.StopService(SIGTERM), 1) << log();
  ASSERT_TRUE(Rig.StartListening(env(true))) << log();
  // L00009 is not among L00000 to L00003, so finding it proves that the restarted service is
  // receiving.
  ASSERT_TRUE(Rig.Publish(DistinctCreates('L', 9, 1), true, &err)) << err;
  ASSERT_EQ(WaitForDocumentCount(Rig.Mongo->Uri, "timetable", R"({"trainUid":"L00009"})", 1, 60s),
            1)
      << log();
  EXPECT_EQ(deadLetters(Rig.Mongo->Uri).size(), want.size());
  // Four Creates from the first run and one from the second; a Create delivered and stored again
  // would show here or in the count of dead letters above.
  EXPECT_EQ(StoredUids(Rig.Mongo->Uri).size(), 5u);
  EXPECT_EQ(Rig.Log().find("Message kept in dead letters: unreadable"), std::string::npos);
}

TEST_F(DeadLetters, OffByDefaultKeepsNothing) {
  ASSERT_TRUE(Rig.StartListening(env(false))) << log();
  std::string err;
  ASSERT_TRUE(Rig.Publish(unusablesThenCreates(), true, &err)) << err;
  ASSERT_EQ(WaitForDocumentCount(Rig.Mongo->Uri, "timetable", "{}", 4, 60s), 4) << log();
  EXPECT_FALSE(collectionExists(Rig.Mongo->Uri, "deadLetters"));
  // The control for the line above: it shows that the listing works, so the false there means the
  // collection is absent.
  EXPECT_TRUE(collectionExists(Rig.Mongo->Uri, "timetable"));
  EXPECT_EQ(Rig.Log().find("dead letter"), std::string::npos) << log();
}

TEST_F(DeadLetters, ReplayAfterAFix) {
  const Environment e = env(true);
  ASSERT_TRUE(Rig.StartListening(e)) << log();
  // Well-formed JSON, but the transaction type is a number, so it is unreadable for another reason
  // than "not json".
  const std::string uncorrected = "{\"VSTPCIFMsgV1\":{\"schedule\":{\"transaction_type\":1}}}";
  std::string err;
  ASSERT_TRUE(Rig.Publish({"not json", uncorrected}, true, &err)) << err;
  // Waits for the second such line, one for each message. The probes are kept under another reason
  // and do not count towards it.
  ASSERT_TRUE(
      Rig.Service.WaitForOutput(Stream::Err, "Message kept in dead letters: unreadable", 60s, 2))
      << log();
  std::vector<Kept> kept = deadLetters(Rig.Mongo->Uri);
  ASSERT_EQ(kept.size(), 2u);
  const std::string fixedId = kept[0].MessageId, uncorrectedId = kept[1].MessageId;

  std::string out;
  ASSERT_EQ(tool(e, {"list"}, &out), 0) << out;
  // A listed line is time, reason, message id and error, split by tabs. The time is left out of
  // the comparison by starting at the first tab.
  EXPECT_NE(out.find("\tunreadable\t" + fixedId + "\t" + kept[0].Error + "\n"), std::string::npos)
      << out;

  // The operator mends the body and sends it again.
  setBody(Rig.Mongo->Uri, fixedId, DistinctCreates('R', 0, 1).front());
  ASSERT_EQ(tool(e, {"replay", "--id", fixedId, "--delete"}, &out), 0) << out;
  EXPECT_NE(out.find("replayed 1 dead letter to /topic/VSTP_ALL"), std::string::npos) << out;
  EXPECT_NE(out.find("deleted 1 dead letter"), std::string::npos) << out;
  EXPECT_EQ(WaitForDocumentCount(Rig.Mongo->Uri, "timetable", R"({"trainUid":"R00000"})", 1, 60s),
            1)
      << log();
  EXPECT_EQ(WaitForDocumentCount(Rig.Mongo->Uri, "deadLetters",
                                 R"({"messageId":")" + fixedId + R"("})", 0, 0ms),
            0);

  // Sent again unmended, it is kept again, as a new message.
  ASSERT_EQ(tool(e, {"replay", "--id", uncorrectedId}, &out), 0) << out;
  // The third line: two came from the first publish, this one from the replay.
  ASSERT_TRUE(
      Rig.Service.WaitForOutput(Stream::Err, "Message kept in dead letters: unreadable", 60s, 3))
      << log();
  kept = deadLetters(Rig.Mongo->Uri);
  // The mended letter was deleted, and the other was replayed without --delete, so its original
  // remains beside the newly kept copy, which carries the same body under a new message id.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].MessageId, uncorrectedId);
  EXPECT_EQ(kept[1].Body, uncorrected);
  EXPECT_NE(kept[1].MessageId, uncorrectedId);
}

TEST_F(DeadLetters, CopiesOfOneMessageAreReplayedOnceAndAMissIsAFailure) {
  const Environment e = env(true);
  ASSERT_TRUE(Rig.StartListening(e)) << log();
  // Three copies of one message, as an earlier version kept a message delivered three times.
  const std::string body = DistinctCreates('C', 0, 1).front();
  // A client of this test's own, unlike the one from KeptClient, so it is destroyed below, after
  // the collection taken from it.
  mongoc_client_t* client = mongoc_client_new(Rig.Mongo->Uri.c_str());
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "daybrook", "deadLetters");
  // Stored out of time order, so the list's order is its own.
  for (int64_t i : {3, 1, 2}) {
    bson_t* copy =
        BCON_NEW("receivedAt", BCON_DATE_TIME(i), "reason", BCON_UTF8("unknown transaction type"),
                 "error", BCON_UTF8(""), "messageId", BCON_UTF8("ID:copied:1"), "headers", "[", "]",
                 "body", BCON_UTF8(body.c_str()));
    bson_error_t err;
    EXPECT_TRUE(mongoc_collection_insert_one(coll, copy, nullptr, nullptr, &err)) << err.message;
    bson_destroy(copy);
  }
  // A body read past and never kept, which no replay can send.
  bson_t* readPast =
      BCON_NEW("receivedAt", BCON_DATE_TIME(4), "reason", BCON_UTF8("too large"), "error",
               BCON_UTF8("body too large"), "messageId", BCON_UTF8("ID:too-large:1"), "headers",
               "[", "]", "bodyLength", BCON_INT64(2000000));
  bson_error_t insertErr;
  EXPECT_TRUE(mongoc_collection_insert_one(coll, readPast, nullptr, nullptr, &insertErr))
      << insertErr.message;
  bson_destroy(readPast);
  mongoc_collection_destroy(coll);
  DestroyQuietly(client);

  std::string out;
  ASSERT_EQ(tool(e, {"list", "--id", "ID:copied:1"}, &out), 0) << out;
  std::string oldestFirst;
  for (int64_t i = 1; i <= 3; ++i) {
    // The times are 1, 2 and 3 ms after the epoch, inserted as 3, 1, 2. The stored error is "", so
    // each line ends in a tab and a newline.
    oldestFirst += FormatUtcMillis(i) + "\tunknown transaction type\tID:copied:1\t\n";
  }
  EXPECT_EQ(out, oldestFirst);

  // What could not be sent stays, also with --delete.
  EXPECT_EQ(tool(e, {"replay", "--reason", "too large", "--delete"}, &out), 1) << out;
  EXPECT_NE(out.find("skipped ID:too-large:1 (too large): its body of 2000000 bytes was not kept"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("deleted 0 dead letters"), std::string::npos) << out;
  EXPECT_EQ(WaitForDocumentCount(Rig.Mongo->Uri, "deadLetters", R"({"messageId":"ID:too-large:1"})",
                                 1, 0ms),
            1);

  // The three copies share one message id: one is sent, and all three are deleted.
  ASSERT_EQ(tool(e, {"replay", "--id", "ID:copied:1", "--delete"}, &out), 0) << out;
  EXPECT_NE(out.find("replayed 1 dead letter to /topic/VSTP_ALL"), std::string::npos) << out;
  EXPECT_NE(out.find("deleted 3 dead letters"), std::string::npos) << out;
  // Whatever the tool sent comes before this one, in order.
  std::string err;
  ASSERT_TRUE(Rig.Publish(DistinctCreates('D', 0, 1), true, &err)) << err;
  ASSERT_EQ(WaitForDocumentCount(Rig.Mongo->Uri, "timetable", R"({"trainUid":"D00000"})", 1, 60s),
            1)
      << log();
  // D00000 has been stored by now, so the replayed message ahead of it has been handled and the
  // count needs no wait.
  EXPECT_EQ(WaitForDocumentCount(Rig.Mongo->Uri, "timetable", R"({"trainUid":"C00000"})", 1, 0ms),
            1);

  // What matches nothing says so and fails, and nothing is sent.
  struct Case {
    std::vector<std::string> Args;
    std::string Says;
  };
  // The first id matched until the replay above deleted its copies. In the last case the argument
  // holds a real escape byte, and the tool must print it as the four characters \x1b.
  for (const Case& c :
       {Case{{"replay", "--id", "ID:copied:1"}, "no dead letter matches --id ID:copied:1"},
        Case{{"replay", "--reason", "nosuch", "--delete"},
             "no dead letter matches --reason nosuch"},
        Case{{"list", "--reason", "no\x1bsuch"}, "no dead letter matches --reason no\\x1bsuch"}}) {
    EXPECT_EQ(tool(e, c.Args, &out), 1) << c.Args.back();
    EXPECT_EQ(out, "planwright-deadletters: " + c.Says + "\n");
  }
}

// planwright-cif keeps a SCHEDULE file's unreadable lines among the dead letters too. They are
// no VSTP messages: a replay sends them only when its --reason names them.
TEST_F(DeadLetters, ReplaySendsCifLinesOnlyWhenAskedFor) {
  const Environment e = env(true);
  ASSERT_TRUE(Rig.StartListening(e)) << log();
  const std::vector<std::string> cifLines = {"not a CIF line", "nor this one"};
  std::string file = Fixture("cif-full.jsonl");
  file.insert(file.find('\n') + 1, cifLines[0] + "\n" + cifLines[1] + "\n");
  const std::string dir = MakeTempDir("cif-lines");
  std::ofstream(dir + "/full.jsonl", std::ios::binary) << file;
  ChildProcess cif;
  std::string err;
  Environment cifEnv = e;
  cifEnv["DYB_CIF_MAX_SKIPPED_PERCENT"] = "100";  // a full file of 2 bad lines in 5
  ASSERT_TRUE(cif.Start({CIF_BINARY, {"import", dir + "/full.jsonl"}, cifEnv, true, "", ""}, &err))
      << err;
  ASSERT_EQ(cif.WaitExit(120s), 0) << cif.Output(Stream::Err);
  RemoveTempDir(dir);
  ASSERT_TRUE(Rig.Publish({"not json"}, true, &err)) << err;
  ASSERT_TRUE(
      Rig.Service.WaitForOutput(Stream::Err, "Message kept in dead letters: unreadable", 60s))
      << log();
  auto kept = [&](const std::string& reason, const std::string& body) {
    size_t n = 0;
    for (const Kept& k : deadLetters(Rig.Mongo->Uri)) n += k.Reason == reason && k.Body == body;
    return n;
  };
  for (const std::string& line : cifLines) ASSERT_EQ(kept("unreadable CIF line", line), 1u);
  // Whatever the tool sent comes before a message published after it, in order.
  auto sentBefore = [&](char marker) {
    std::string published;
    EXPECT_TRUE(Rig.Publish(DistinctCreates(marker, 0, 1), true, &published)) << published;
    const std::string uid = std::string(R"({"trainUid":")") + marker + "00000\"}";
    EXPECT_EQ(WaitForDocumentCount(Rig.Mongo->Uri, "timetable", uid, 1, 60s), 1) << log();
  };

  // No selector: every VSTP letter goes, the CIF lines stay and are counted.
  std::string out;
  ASSERT_EQ(tool(e, {"replay", "--delete"}, &out), 0) << out;
  EXPECT_NE(out.find(" to /topic/VSTP_ALL, left out 2 unreadable CIF lines "
                     "(--reason \"unreadable CIF line\" sends them)\n"),
            std::string::npos)
      << out;
  sentBefore('M');
  EXPECT_EQ(kept("unreadable", "not json"), 1u);  // sent, kept again, and the first deleted
  for (const std::string& line : cifLines) {
    EXPECT_EQ(kept("unreadable CIF line", line), 1u);
    EXPECT_EQ(kept("unreadable", line), 0u);
  }

  // Asked for by their reason, they go, and the summary is the plain one.
  ASSERT_EQ(tool(e, {"replay", "--reason", "unreadable CIF line", "--delete"}, &out), 0) << out;
  EXPECT_EQ(out, "replayed 2 dead letters to /topic/VSTP_ALL\ndeleted 2 dead letters\n");
  sentBefore('N');
  for (const std::string& line : cifLines) {
    EXPECT_EQ(kept("unreadable CIF line", line), 0u);
    EXPECT_EQ(kept("unreadable", line), 1u);
  }
}

// The test below kills its database, so it asks the rig for one of its own.
struct DeadLettersOwnDatabase : DeadLetters {
  FeedRigOptions RigOptions() const override {
    FeedRigOptions o;
    o.OwnMongo = true;
    return o;
  }
};

TEST_F(DeadLettersOwnDatabase, SlowAFailedWriteIsNotAcknowledged) {
  const Environment e = env(true);
  ASSERT_TRUE(Rig.StartListening(e)) << log();
  // A subscription probe is kept first, which shows that writing dead letters works before the
  // database is killed.
  ASSERT_TRUE(Rig.Service.WaitForOutput(Stream::Err, "Message kept in dead letters: ", 30s));
  StopMongo(Rig.OwnMongo, SIGKILL);
  std::string err;
  ASSERT_TRUE(Rig.Publish({"not json"}, true, &err)) << err;
  ASSERT_TRUE(
      Rig.Service.WaitForOutput(Stream::Err, "Unable to insert dead letter to database: ", 60s))
      << log();
  // Not acknowledged: the handler leaves and the process ends 10 s later.
  ASSERT_EQ(Rig.Service.WaitExit(30s), 1) << log();
  EXPECT_EQ(Rig.Log().find("Message kept in dead letters: unreadable"), std::string::npos);
  ASSERT_TRUE(StartMongo(Rig.OwnMongo, &err)) << err;

  std::vector<Kept> kept;
  bool done = Rig.Supervise(
      e,
      [&] {
        // Read afresh on each call. The probes sent after a restart are filtered out by
        // deadLetters, so only the message sent again can end the wait.
        kept = deadLetters(Rig.Mongo->Uri);
        return !kept.empty();
      },
      120s, 1s);
  ASSERT_TRUE(done) << log();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Body, "not json");
  EXPECT_EQ(kept[0].Reason, "unreadable");
}
