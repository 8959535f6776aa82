// planwright-cif as an operator runs it: its settings, exit statuses and output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include "base/file.h"
#include "cif_files.h"
#include "db/db_helpers.h"
#include "dbAccess/cif_imports.h"
#include "dbAccess/client.h"
#include "support/process.h"
#include "support/sample.h"

namespace {

// The configuration folder does not exist, so the settings come from these variables. None of them
// concerns the feed, which the import test below relies on.
Environment dbEnv(const MongoPeer& peer) {
  return {{"DYB_DB_HOST", peer.Host},
          {"DYB_DB_PORT", std::to_string(peer.Port)},
          {"DYB_DB_USER", peer.User},
          {"DYB_DB_PASS", peer.Password},
          {"DYB_CONF_DIR", "/nonexistent"}};
}

// Gives the exit status after waiting up to 120 s. A failed start is recorded without ending the
// test. Output is read after the wait and assigned, not appended, so a string reused between runs
// holds the last run's text.
int run(const std::vector<std::string>& args, const Environment& env, std::string* out = nullptr,
        std::string* err = nullptr) {
  ChildProcess p;
  std::string why;
  EXPECT_TRUE(p.Start({CIF_BINARY, args, env, true, "", ""}, &why)) << why;
  int status = p.WaitExit(std::chrono::seconds(120));
  if (out) *out = p.Output(Stream::Out);
  if (err) *err = p.Output(Stream::Err);
  return status;
}

TEST(CifCommand, WrongUsageIsStatusTwo) {
  // No settings are passed, so status 2 and the usage text must come without a database to reach.
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"fetch"},
                                               {"import"},
                                               {"import", "--dry", "f"},
                                               {"status", "x"}}) {
    std::string err;
    EXPECT_EQ(run(args, {}, nullptr, &err), 2) << args.size();
    EXPECT_NE(err.find("usage: planwright-cif"), std::string::npos) << err;
  }
}

TEST(CifCommandDb, ImportsWithoutFeedSettingsAndShowsStatus) {
  const MongoPeer& peer = SharedMongo();
  ASSERT_TRUE(DropDaybrook(peer));
  const std::string full = std::string(SOURCE_DIR) + "/tests/fixtures/cif-full.jsonl";
  std::string out, err;
  EXPECT_EQ(run({"import", full}, dbEnv(peer), &out, &err), 0) << err;
  EXPECT_NE(err.find("complete: 3 created, 0 replaced, 0 deleted, 4 TIPLOCs"), std::string::npos)
      << err;

  // A missing file: one line saying why, status 1.
  EXPECT_EQ(run({"import", "/nonexistent/cif.jsonl"}, dbEnv(peer), &out, &err), 1);
  EXPECT_NE(err.find("planwright-cif: import failed: cannot open /nonexistent/cif.jsonl"),
            std::string::npos)
      << err;

  EXPECT_EQ(run({"status"}, dbEnv(peer), &out, &err), 0) << err;
  ASSERT_EQ(CountOccurrences(out, "\n"), 2) << out;
  EXPECT_NE(out.find("\tfull\t4100\t2025-05-18T00:00:00.000Z\tcomplete\t3\t0\t0\t4\t0\t0\t" + full +
                     "\t-\t0\t0\t0\n"),
            std::string::npos)
      << out;
}

// A failed run's metrics carry the last complete sequence from the record of imports, also
// when the file is new and has none to carry over.
TEST(CifCommandDb, AFailedRunsMetricsCarryTheLastCompleteSequence) {
  const MongoPeer& peer = SharedMongo();
  ASSERT_TRUE(DropDaybrook(peer));
  std::string err;
  ASSERT_EQ(run({"import", std::string(SOURCE_DIR) + "/tests/fixtures/cif-full.jsonl"}, dbEnv(peer),
                nullptr, &err),
            0)
      << err;

  const std::string metrics = MakeTempDir("cif-command-metrics") + "/planwright-cif.prom";
  EXPECT_EQ(run({"import", "--metrics-file", metrics, "/nonexistent/cif.jsonl"}, dbEnv(peer),
                nullptr, &err),
            1);
  const std::string text = dyb::ReadWholeFile(metrics).value_or("");
  EXPECT_NE(text.find("\nplanwright_cif_last_sequence 4100\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nplanwright_cif_last_run_success 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nplanwright_cif_last_success_timestamp_seconds 0\n"), std::string::npos)
      << text;
}

}  // namespace

// SIGTERM mid-file (a systemd stop): the import stops at its next batch, takes back what it
// added, is recorded as stopped, writes its metrics and exits 1. The file is a pipe, so that
// the signal is sure to come while the import still waits for lines.
TEST(CifCommandDb, SigtermStopsAFullImportCleanly) {
  const MongoPeer& peer = SharedMongo();
  ASSERT_TRUE(DropDaybrook(peer));
  const std::string dir = MakeTempDir("cif-command-stop");
  const std::string fifo = dir + "/full.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string metrics = dir + "/planwright-cif.prom";
  ChildProcess p;
  std::string why;
  ASSERT_TRUE(p.Start(
      {CIF_BINARY, {"import", "--metrics-file", metrics, fifo}, dbEnv(peer), true, "", ""}, &why))
      << why;
  std::signal(SIGPIPE, SIG_IGN);               // the import closes the pipe once it has stopped
  std::ofstream pipe(fifo, std::ios::binary);  // waits for the import to open it
  auto lines = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      pipe << CreateLine("Y" + std::to_string(10000 + i), "P", "2025-05-19", "1Y01") << "\n";
    pipe.flush();
  };
  pipe << HeaderLine(true, 4200) << "\n";
  lines(0, 1500);  // one batch written
  ASSERT_TRUE(p.WaitForOutput(Stream::Err, "started", std::chrono::seconds(60)))
      << p.Output(Stream::Err);
  // SIGTERM and SIGINT are blocked from the start of main, well before "started".
  ASSERT_TRUE(p.SendSignal(SIGTERM));
  ASSERT_TRUE(p.WaitForOutput(Stream::Err, "Received SIGTERM", std::chrono::seconds(30)))
      << p.Output(Stream::Err);
  lines(1500, 2500);  // the next batch, where the stop is seen
  pipe << kEofLine << "\n";
  pipe.close();
  EXPECT_EQ(p.WaitExit(std::chrono::seconds(120)), 1);
  const std::string err = p.Output(Stream::Err);
  EXPECT_NE(err.find("planwright-cif: import failed: stopped by SIGTERM or SIGINT\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(ReadDocs(peer.Uri, kTimetableCollection, "{}").empty());
  auto records = ReadDocs(peer.Uri, kCifImportsCollection, "{}");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(CanonicalWithoutId(records[0].get()).find("\"outcome\" : \"stopped\""),
            std::string::npos);
  EXPECT_NE(dyb::ReadWholeFile(metrics).value_or("").find("planwright_cif_last_run_success 0"),
            std::string::npos);
  RemoveTempDir(dir);
}

// One run at a time on any host: a lease another host holds refuses the run at once.
TEST(CifCommandDb, ARunRefusesWhileAnotherHoldsTheImportLease) {
  const MongoPeer& peer = SharedMongo();
  ASSERT_TRUE(DropDaybrook(peer));
  InsertJson(peer.Uri, "cifLease",
             R"({"_id": {"$numberLong": "7"}, "owner": "otherhost pid 42",)"
             R"( "token": "0123456789abcdef0123456789abcdef",)"
             R"( "since": {"$date": {"$numberLong": "1747612800000"}},)"
             R"( "expires": {"$date": {"$numberLong": "4102444800000"}}})");
  std::string err;
  EXPECT_EQ(run({"import", std::string(SOURCE_DIR) + "/tests/fixtures/cif-full.jsonl"}, dbEnv(peer),
                nullptr, &err),
            1);
  EXPECT_NE(err.find("planwright-cif: another planwright-cif run holds the import lease: "
                     "otherhost pid 42, until 2100-01-01T00:00:00Z\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(ReadDocs(peer.Uri, kTimetableCollection, "{}").empty());
  EXPECT_TRUE(ReadDocs(peer.Uri, kCifImportsCollection, "{}").empty());
}
