// planwright-cif fetch and sync as the nightly job runs them, against the feed on loopback and
// the database: what sync does from nothing, along the chain, when current and across a broken
// chain; the refusals' one line; the textfile metrics; and the password kept out of everything.
#include "cif/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "base/file.h"
#include "cif_files.h"
#include "db/db_helpers.h"
#include "dbAccess/access.h"
#include "support/cif_feed_peer.h"
#include "support/process.h"

namespace {

// Every line gets its own newline, the last one included, before the whole text is compressed in
// one piece.
std::string gzipLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return Gzip(text);
}

// Trailing newlines are cut first, as otherwise a text ending in one would have nothing after its
// last newline. "a\nb\n\n" is cut to "a\nb" and gives "b"; a text with no newline inside comes
// back whole.
std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// Status starts at -1, which is neither the 0 nor the 1 the tests look for, until run() fills it
// in.
struct Outcome {
  int Status = -1;
  std::string Out, Err;
};

// Runs the real binary as a child process, so a test sees only what an operator would: exit
// status, output, the metrics file and the database. The state folder and metrics file are made in
// SetUp and carry over between the runs of one test.
class CifJob : public testing::Test {
 protected:
  void SetUp() override {
    feed = &SharedCifFeed();
    // The feed is shared between tests, so the files put there and the requests recorded by an
    // earlier test have to go first.
    feed->Reset();
    state = MakeTempDir("cif-state");
    // The metrics file gets a folder of its own because run() checks that the state folder holds
    // nothing but the lock.
    metrics = MakeTempDir("cif-metrics") + "/planwright-cif.prom";
  }
  // The settings the packaged unit gives it, pointed at the loopback peers.
  Environment env(int dbPort, const std::string& user, const std::string& password,
                  bool tls = true) const {
    // The configuration folder named here does not exist, so the settings under test are the ones
    // in this list. The feed's address follows tls.
    Environment e = {{"DYB_DB_HOST", "127.0.0.1"},
                     {"DYB_DB_PORT", std::to_string(dbPort)},
                     {"DYB_DB_USER", user},
                     {"DYB_DB_PASS", password},
                     {"DYB_CONF_DIR", "/nonexistent"},
                     {"DYB_NROD_USER", feed->User},
                     {"DYB_NROD_PASS", feed->Password},
                     {"DYB_CIF_URL", feed->Url(tls)},
                     {"DYB_CIF_STATE_DIR", state},
                     {"DYB_CIF_METRICS_FILE", metrics},
                     {"runtime", "production"}};
    // The CA file goes with the TLS address only; a run over plain HTTP has no certificate to
    // check.
    if (tls) e["DYB_CIF_CA_FILE"] = feed->CaFile;
    return e;
  }
  // Starts the binary, waits up to two minutes for it to end, then makes the checks that hold
  // after every run, refused or not. They are EXPECTs because a gtest ASSERT cannot be used in a
  // function that returns a value.
  Outcome run(const std::vector<std::string>& args, const Environment& e) const {
    ChildProcess p;
    std::string why;
    Outcome r;
    EXPECT_TRUE(p.Start({CIF_BINARY, args, e, false, "", ""}, &why)) << why;
    r.Status = p.WaitExit(std::chrono::seconds(120));
    r.Out = p.Output(Stream::Out);
    r.Err = p.Output(Stream::Err);
    // The password is in no output, no log entry, no error and no metric.
    EXPECT_EQ(r.Out.find(feed->Password), std::string::npos) << r.Out;
    EXPECT_EQ(r.Err.find(feed->Password), std::string::npos) << r.Err;
    // A metrics file that cannot be read counts as an empty text here, so this check does not
    // demand that the file exists.
    EXPECT_EQ(dyb::ReadWholeFile(metrics).value_or("").find(feed->Password), std::string::npos);
    // Nothing but the lock is left in the state folder.
    EXPECT_EQ(FilesIn(state), std::vector<std::string>{"planwright-cif.lock"});
    return r;
  }
  // Finds the value by the name and the space after it, so a longer name with the same start is
  // not taken for it. Labels are part of the name and must be given as the file writes them,
  // braces included. "absent" can't be mistaken for a number.
  std::string metric(const std::string& name) const {
    std::istringstream in(dyb::ReadWholeFile(metrics).value_or(""));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(name + " ")) return line.substr(name.size() + 1);
    }
    return "absent";
  }
  // Counts the file requests since the feed's last Reset(), not since the last run, so a test with
  // several runs sees the number grow. Each one counted must also have come without an
  // authorization header; other kinds of request are passed over.
  int fileRequests() const {
    int n = 0;
    for (const std::string& r : feed->Requests()) {
      if (!r.starts_with("file ")) continue;
      ++n;
      EXPECT_TRUE(r.ends_with("authorization=no")) << r;
    }
    return n;
  }

  // Borrowed from SharedCifFeed() and not freed here.
  CifFeedPeer* feed = nullptr;
  std::string state, metrics;
};

// An empty subclass gives its tests a suite name of their own while they share the whole CifJob
// fixture.
class CifRefusalDb : public CifJob {};

// Refusals end the run with one line saying why, status 1, and the run counted as failed.
TEST_F(CifRefusalDb, RefusalsGiveOneLineAndStatusOne) {
  const MongoPeer& db = SharedMongo();
  // Neither the emptied database nor this test's new metrics file knows of an earlier success,
  // which is why the time and the sequence are expected to be 0 below.
  ASSERT_TRUE(DropDaybrook(db));
  struct Case {
    const char* Name;
    std::string Body;
    bool WrongPassword;
    const char* Line;
  } cases[] = {
      {"a wrong password", gzipLines(FixtureLines("cif-full.jsonl")), true,
       "planwright-cif: cannot download toc-full: the feed refused the login (HTTP 401 from "
       "https://127.0.0.1:"},
      {"no such file", "", false,
       "planwright-cif: cannot download toc-full: no such file at the feed (HTTP 404 from "
       "https://127.0.0.1:"},
      {"not gzip", "<html>maintenance</html>", false,
       "planwright-cif: cannot download toc-full: the answer from https://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Takes away the file of the case before, without which "no such file" would still find one.
    feed->Reset();
    if (!c.Body.empty()) feed->Put("toc-full", c.Body);
    Environment e = env(db.Port, db.User, db.Password);
    // The wrong password contains the right one, so the search in run() would also notice this one
    // being printed.
    if (c.WrongPassword) e["DYB_NROD_PASS"] = "wrong-" + feed->Password;
    Outcome r = run({"fetch", "full"}, e);
    EXPECT_EQ(r.Status, 1) << r.Err;
    EXPECT_TRUE(lastLine(r.Err).starts_with(c.Line)) << r.Err;
    // Counts the program's own prefix: other log entries may come before, but the refusal itself
    // is told once.
    EXPECT_EQ(CountOccurrences(r.Err, "planwright-cif: "), 1) << r.Err;
    EXPECT_EQ(r.Err.find(e["DYB_NROD_PASS"]), std::string::npos) << r.Err;
    EXPECT_EQ(metric("planwright_cif_last_run_success"), "0");
    EXPECT_EQ(metric("planwright_cif_last_success_timestamp_seconds"), "0");
    EXPECT_EQ(metric("planwright_cif_last_sequence"), "0");
  }
}

class CifFetchDb : public CifJob {};

// The same three schedules must show up in the closing log entry, in the database and in the
// metric, so a count that strays from what was stored is noticed.
TEST_F(CifFetchDb, FetchFullImportsOverTlsAndWritesMetricsPromtoolReads) {
  const MongoPeer& db = SharedMongo();
  ASSERT_TRUE(DropDaybrook(db));
  feed->Put("toc-full", gzipLines(FixtureLines("cif-full.jsonl")));
  Outcome r = run({"fetch", "full"}, env(db.Port, db.User, db.Password));
  ASSERT_EQ(r.Status, 0) << r.Err;
  // The expected texts stop where a size or a port number would follow, as those are not fixed.
  EXPECT_NE(r.Err.find("CIF download of toc-full complete: "), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("CIF import of full file toc-full from https://127.0.0.1:"),
            std::string::npos)
      << r.Err;
  EXPECT_NE(r.Err.find("complete: 3 created, 0 replaced, 0 deleted, 4 TIPLOCs"), std::string::npos)
      << r.Err;
  EXPECT_EQ(fileRequests(), 1);
  EXPECT_EQ(ReadDocs(db.Uri, "timetable", "{\"vstp\": false}").size(), 3u);

  EXPECT_EQ(metric("planwright_cif_last_run_success"), "1");
  EXPECT_EQ(metric("planwright_cif_last_sequence"), "4100");
  EXPECT_EQ(metric("planwright_cif_schedules{operation=\"created\"}"), "3");
  EXPECT_NE(metric("planwright_cif_last_success_timestamp_seconds"), "0");
  ChildProcess promtool;
  std::string why;
  // The metrics path is handed to the shell as $0 and the file goes to promtool on standard input,
  // so the path needs no quoting inside the script. promtool must be installed where the test
  // runs.
  ASSERT_TRUE(promtool.Start(
      {"/bin/sh", {"-c", "promtool check metrics < \"$0\"", metrics}, {}, true, "", ""}, &why))
      << why;
  EXPECT_EQ(promtool.WaitExit(std::chrono::seconds(60)), 0)
      << promtool.Output(Stream::Out) << promtool.Output(Stream::Err);

  // A failed run keeps the last success's time and sequence, so the stale alert counts from it.
  const std::string success = metric("planwright_cif_last_success_timestamp_seconds");
  // With its files gone the feed has no toc-full any more, which makes the second fetch fail.
  feed->Reset();
  EXPECT_EQ(run({"fetch", "full"}, env(db.Port, db.User, db.Password)).Status, 1);
  EXPECT_EQ(metric("planwright_cif_last_run_success"), "0");
  EXPECT_EQ(metric("planwright_cif_last_success_timestamp_seconds"), success);
  EXPECT_EQ(metric("planwright_cif_last_sequence"), "4100");
}

class CifSyncDb : public CifJob {};

// An update file of these lines: its header, then creates of the given UIDs, then EOF.
std::string updateFile(long long sequence, const std::vector<std::string>& uids) {
  // The first argument tells an update's header (false) from a full file's (true).
  std::vector<std::string> lines = {HeaderLine(false, sequence)};
  // The schedules differ in their UID alone, so the UIDs found later tell which file was imported.
  for (const std::string& uid : uids) lines.push_back(CreateLine(uid, "P", "2025-05-19", "2Z99"));
  lines.push_back(kEofLine);
  return gzipLines(lines);
}

// One long story whose parts build on each other: the database keeps the result of each run and
// only the feed's files change between them. A part moved or left out changes the last sequence
// that the later parts count from.
TEST_F(CifSyncDb, FromNothingAlongTheChainWhenCurrentAndAcrossABreak) {
  const MongoPeer& db = SharedMongo();
  ASSERT_TRUE(DropDaybrook(db));
  const Environment e = env(db.Port, db.User, db.Password, false);
  // Sorted because the server promises no order, and with duplicates kept: the full file's two
  // Z90002 schedules are two documents and are listed twice.
  auto uids = [&] {
    std::vector<std::string> out;
    for (const BsonDoc& d : ReadDocs(db.Uri, "timetable", "{\"vstp\": false}")) {
      bson_iter_t it;
      if (bson_iter_init_find(&it, d.get(), "trainUid"))
        out.push_back(bson_iter_utf8(&it, nullptr));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // Last week's updates in every slot; the full file is sequence 4100.
  const char* days[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  // Monday gets 4093 and Sunday 4099, so all seven are older than the full file's 4100. Their Y
  // UIDs would appear in uids() if one were imported by mistake.
  for (int i = 0; i < 7; ++i) {
    feed->Put(std::string("toc-update-") + days[i],
              updateFile(4093 + i, {"Y9000" + std::to_string(i)}));
  }
  feed->Put("toc-full", gzipLines(FixtureLines("cif-full.jsonl")));

  // From nothing: the full file, and no update is looked at.
  Outcome r = run({"sync"}, e);
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(fileRequests(), 1);
  EXPECT_EQ(uids(), (std::vector<std::string>{"Z90001", "Z90002", "Z90002"}));

  // Along the chain: Tuesday's 4102 after Monday's 4101, in sequence order, whatever the slots'.
  feed->Put("toc-update-tue", gzipLines(FixtureLines("cif-update.jsonl")));  // 4101
  // Wednesday to Sunday still hold 4095 to 4099, which are older than the last import, 4100, and
  // play no part. Only 4101 and 4102 are left to apply.
  feed->Put("toc-update-mon", updateFile(4102, {"Z90004"}));
  r = run({"sync"}, e);
  ASSERT_EQ(r.Status, 0) << r.Err;
  // The positions of the two entries in the log stand for the order in which the files were
  // imported.
  EXPECT_LT(r.Err.find("CIF import of update file toc-update-tue"),
            r.Err.find("CIF import of update file toc-update-mon"))
      << r.Err;
  // Seen by UID, 4101 leaves one Z90002 fewer and adds Z90003, and 4102 adds Z90004.
  EXPECT_EQ(uids(), (std::vector<std::string>{"Z90001", "Z90002", "Z90003", "Z90004"}));
  EXPECT_EQ(metric("planwright_cif_last_sequence"), "4102");

  // Current: seven headers read, nothing else fetched, a fraction of a MiB.
  feed->Reset();
  for (int i = 0; i < 7; ++i) {
    feed->Put(std::string("toc-update-") + days[i],
              updateFile(4096 + i, {"Y9000" + std::to_string(i)}));
  }
  // Saturday's 4101 gives way to a long file with Sunday's sequence, 4102. Nothing is above the
  // last import, and only the beginning of this file is needed to learn that.
  feed->Put("toc-update-sat", updateFile(4102, std::vector<std::string>(3000, "Z90004")));
  r = run({"sync"}, e);
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Err.find("CIF timetable is current: no update file is newer than sequence 4102"),
            std::string::npos)
      << r.Err;
  EXPECT_EQ(fileRequests(), 7);
  EXPECT_EQ(CountOccurrences(r.Err, "CIF download of"), 0) << r.Err;
  const std::string read = "Read the headers of 7 update files: ";
  const size_t at = r.Err.find(read);
  ASSERT_NE(at, std::string::npos) << r.Err;
  // std::stoll takes the number right after the words and stops at the first character that does
  // not belong to it. The limit, 1 << 20, is 1048576.
  EXPECT_LT(std::stoll(r.Err.substr(at + read.size())), 1 << 20) << r.Err;
  EXPECT_EQ(metric("planwright_cif_last_run_success"), "1");
  // The schedule counts are those of the last run, not a running total, so a run that imports
  // nothing sets them back to 0.
  EXPECT_EQ(metric("planwright_cif_schedules{operation=\"created\"}"), "0");

  // Broken: 4104 is there, 4103 nowhere; the full file mends it.
  feed->Put("toc-update-sun", updateFile(4104, {"Z90005"}));
  std::vector<std::string> full = FixtureLines("cif-full.jsonl");
  // The new full file carries 4104, the same sequence as the update beyond the gap, so that update
  // is no longer needed once it is in.
  full[0] = HeaderLine(true, 4104);
  // Inserting at end() - 1 puts the new schedule before the EOF line, which has to stay last.
  full.insert(full.end() - 1, CreateLine("Z90006", "P", "2025-05-19", "2Z06"));
  feed->Put("toc-full", gzipLines(full));
  r = run({"sync"}, e);
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Err.find("CIF sync imports the full file: the chain of updates is broken: sequence "
                       "4103 is in no update file, but 4104 is"),
            std::string::npos)
      << r.Err;
  // The full file replaces what was there: Z90003 and Z90004 are gone and the second Z90002 is
  // back. Z90005 is missing because the update with 4104 was not applied on top.
  EXPECT_EQ(uids(), (std::vector<std::string>{"Z90001", "Z90002", "Z90002", "Z90006"}));
  EXPECT_EQ(metric("planwright_cif_last_sequence"), "4104");
}

// A record of imports as the job would have left it, written straight into cifImports.
void recordImport(const MongoPeer& db, const char* type, int64_t sequence, int64_t startedMillis,
                  const char* outcome) {
  // Extended JSON with the milliseconds as a $numberLong, so that the field is stored as a date
  // and not as text or a plain number.
  auto date = [](int64_t ms) {
    return "{\"$date\": {\"$numberLong\": \"" + std::to_string(ms) + "\"}}";
  };
  InsertJson(db.Uri, "cifImports",
             std::string("{\"file\": \"f\", \"type\": \"") + type +
                 "\", \"sequence\": {\"$numberLong\": \"" + std::to_string(sequence) +
                 "\"}, \"started\": " + date(startedMillis) +
                 ", \"finished\": " + date(startedMillis + 60000) + ", \"outcome\": \"" + outcome +
                 "\", \"firstId\": {\"$oid\": \"000000000000000000000000\"}}");
}

// Updates that hold their chain do not keep the last full file for ever: past
// cif_full_every_days, counted from the last complete full import, the full file comes again.
TEST_F(CifSyncDb, TakesTheFullFileOnceTheLastFullImportIsTooOld) {
  const MongoPeer& db = SharedMongo();
  ASSERT_TRUE(DropDaybrook(db));
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const int64_t day = int64_t{24} * 60 * 60 * 1000;
  // The age counts from this record, eight days back. The failed full import of a day ago must not
  // count, or the age would be one day and under the limit. The update of an hour ago (day / 24)
  // makes 4101 the last sequence.
  recordImport(db, "full", 4100, now - 8 * day, "complete");
  recordImport(db, "full", 4101, now - day, "failed");
  recordImport(db, "update", 4101, now - day / 24, "complete");
  const char* days[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  for (int i = 0; i < 7; ++i) {
    // 4095 on Monday to 4101 on Sunday: the newest equals the last import, so the chain has
    // nothing to add.
    feed->Put(std::string("toc-update-") + days[i],
              updateFile(4095 + i, {"Y9000" + std::to_string(i)}));
  }
  std::vector<std::string> full = FixtureLines("cif-full.jsonl");
  full[0] = HeaderLine(true, 4101);
  feed->Put("toc-full", gzipLines(full));

  // 0: never by age, so the chain alone decides: current.
  Environment e = env(db.Port, db.User, db.Password, false);
  e["DYB_CIF_FULL_EVERY_DAYS"] = "0";
  Outcome r = run({"sync"}, e);
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Err.find("CIF timetable is current: "), std::string::npos) << r.Err;
  EXPECT_EQ(fileRequests(), 7);

  // By default, 7 days: the full file, without a look at the updates' headers.
  e.erase("DYB_CIF_FULL_EVERY_DAYS");
  r = run({"sync"}, e);
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Err.find("CIF sync imports the full file: the last full import is 8.0 days old "
                       "(cif_full_every_days is 7)"),
            std::string::npos)
      << r.Err;
  // The count goes on from the 7 above: one more request, for the full file itself.
  EXPECT_EQ(fileRequests(), 8);
  // The records above were written without any schedules, so these three all come from the full
  // file.
  EXPECT_EQ(ReadDocs(db.Uri, "timetable", "{\"vstp\": false}").size(), 3u);
  EXPECT_EQ(metric("planwright_cif_last_sequence"), "4101");

  // Taken just now, it is the last full import from here on.
  r = run({"sync"}, e);
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Err.find("CIF timetable is current: "), std::string::npos) << r.Err;
  // 8 and another 7 headers: with the full import now recent, the run is back to looking at the
  // chain.
  EXPECT_EQ(fileRequests(), 15);
}

TEST(CifSyncPlan, FollowsTheChainOrFallsBackToTheFullFile) {
  // Starting from int64_t keeps the products below in 64 bits: 30 days are 2592000000 ms, already
  // too many for a 32-bit int.
  constexpr int64_t kDay = int64_t{24} * 60 * 60 * 1000;
  // A fixed time makes the ages exact to the millisecond, so the case at 7 * kDay is still current
  // and the one a millisecond older takes the full file.
  constexpr int64_t kNow = 1747526400000;
  struct Case {
    const char* Name;
    std::optional<int64_t> Last;
    // In any order. With 10 imported last and 12, 11 and 5 in the slots, 5 is passed over and 11
    // goes before 12, giving sun, mon. The same sequence in two slots is applied once, from the
    // slot listed first.
    std::vector<CifSlot> Slots;
    // A gap anywhere in the chain means the full file: after 10, with 11 and 13 there, not even 11
    // is applied as an update.
    CifSyncStep Step;
    std::vector<std::string> Days;
    std::optional<int64_t> FullAge = 0;  // since the last full import started; none: none recorded
    int64_t Every = 7;                   // cif_full_every_days
    const char* Why = "";                // the start of Why
  } cases[] = {
      {"nothing imported", std::nullopt, {{"mon", 7}}, CifSyncStep::Full, {}},
      {"nothing newer", 10, {{"mon", 9}, {"tue", 10}}, CifSyncStep::Current, {}},
      {"no slot at all", 10, {}, CifSyncStep::Current, {}},
      {"the next two, out of slot order",
       10,
       {{"mon", 12}, {"sun", 11}, {"tue", 5}},
       CifSyncStep::Updates,
       {"sun", "mon"}},
      {"one file in two slots", 10, {{"mon", 11}, {"tue", 11}}, CifSyncStep::Updates, {"mon"}},
      {"the next one missing", 10, {{"mon", 12}}, CifSyncStep::Full, {}},
      {"a gap further on", 10, {{"mon", 11}, {"tue", 13}}, CifSyncStep::Full, {}},
      {"the last full import exactly at the limit",
       10,
       {{"mon", 10}},
       CifSyncStep::Current,
       {},
       7 * kDay},
      {"just past the limit",
       10,
       {{"mon", 10}},
       CifSyncStep::Full,
       {},
       7 * kDay + 1,
       7,
       "the last full import is 7.0 days old (cif_full_every_days is 7)"},
      {"past the limit with an update to apply",
       10,
       {{"mon", 11}},
       CifSyncStep::Full,
       {},
       30 * kDay,
       7,
       "the last full import is 30.0 days old"},
      {"0: never by age", 10, {{"mon", 11}}, CifSyncStep::Updates, {"mon"}, 400 * kDay, 0},
      {"no full import recorded, updates complete",
       10,
       {{"mon", 10}},
       CifSyncStep::Full,
       {},
       std::nullopt,
       7,
       "no full import is recorded (cif_full_every_days is 7)"},
      {"no full import recorded, never by age",
       10,
       {{"mon", 11}},
       CifSyncStep::Updates,
       {"mon"},
       std::nullopt,
       0},
      {"a broken chain still wins",
       10,
       {{"mon", 12}},
       CifSyncStep::Full,
       {},
       kDay,
       0,
       "the chain of updates is broken: sequence 11 is in no update file, but 12 is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    CifSyncState state;
    state.LastSequence = c.Last;
    // Left unset when the case has no age, which stands for no full import on record. That calls
    // for the full file when the limit is 7 days, and makes no difference when it is 0.
    if (c.FullAge) state.LastFullMillis = kNow - *c.FullAge;
    state.NowMillis = kNow;
    state.FullEveryDays = c.Every;
    CifSyncPlan p = PlanCifSync(state, c.Slots);
    EXPECT_EQ(p.Step, c.Step) << p.Why;
    EXPECT_EQ(p.Days, c.Days);
    EXPECT_TRUE(p.Why.starts_with(c.Why)) << p.Why;
  }
}

// A sync's counts are the sum of its files': each of the six in its own.
TEST(CifCounts, AddEachToItsOwn) {
  // The numbers are chosen so that a mix-up shows: the first field must be 1 + 10 = 11, and adding
  // its neighbour's 20 instead would give 21.
  CifCounts sum{1, 2, 3, 4, 5, 6};
  sum += CifCounts{10, 20, 30, 40, 50, 60};
  EXPECT_EQ(sum, (CifCounts{11, 22, 33, 44, 55, 66}));
}

}  // namespace
