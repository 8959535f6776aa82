// planwright-cif as an operator runs it: its settings, exit statuses and output.
#include <gtest/gtest.h>

#include "db/db_helpers.h"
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
  // The leading tab leaves the column before it unchecked. The counts repeat the import's 3
  // created and 4 TIPLOCs, with the file's path after them.
  EXPECT_NE(out.find("\tfull\t4100\t2025-05-18T00:00:00.000Z\tcomplete\t3\t0\t0\t4\t0\t0\t" + full +
                     "\t-\n"),
            std::string::npos)
      << out;
}

}  // namespace
