// The service binary's start-up and shutdown as far as the database goes.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "db_helpers.h"
#include "support/log_capture.h"
#include "support/service.h"

using namespace std::chrono_literals;

namespace {

// One setting that makes the connection string invalid. Error is compared in full twice: as the
// whole of standard output, and as the end of the FATAL entry's message.
struct BadSetting {
  const char* Name;
  const char* Host;
  const char* Port;
  const char* Pass;
  const char* Error;
};
// Test names show the case's name rather than its bytes.
void PrintTo(const BadSetting& c, std::ostream* os) { *os << c.Name; }

class BadConnectionString : public testing::TestWithParam<BadSetting> {};

// No server is needed: the string is refused before anything is contacted.
TEST_P(BadConnectionString, EndsStartUpWithOneLineAndAFatalEntryHidingThePassword) {
  const BadSetting& c = GetParam();
  MongoPeer nowhere;
  // This peer is not started; it only gives ServiceEnv something to build from. The case's own
  // host, port and password then replace the values in the environment.
  nowhere.Port = 27017;
  Environment env = ServiceEnv(nowhere, nullptr);
  env["DYB_DB_HOST"] = c.Host;
  env["DYB_DB_PORT"] = c.Port;
  env["DYB_DB_PASS"] = c.Pass;
  ChildProcess child;
  StartService(child, env);
  ASSERT_EQ(child.WaitExit(30s), 1);

  std::string out = child.Output(Stream::Out);
  std::string err = child.Output(Stream::Err);
  // Comparing the whole stream also proves that nothing else was printed there. Log entries are
  // looked for on standard error instead.
  EXPECT_EQ(out, std::string(c.Error) + "\n");
  std::vector<LogEntry> fatal;
  for (const LogEntry& e : ParseLogEntries(err)) {
    if (e.Level == "FATAL") fatal.push_back(e);
  }
  ASSERT_EQ(fatal.size(), 1u) << err;
  EXPECT_EQ(fatal[0].Message, std::string("Error connecting to database: ") + c.Error);
  EXPECT_EQ(err.find("Database connection successful"), std::string::npos);
  // A case needs a password that is not empty, since an empty string is found at position 0 of any
  // text and would fail both checks.
  EXPECT_EQ(out.find(c.Pass), std::string::npos);
  EXPECT_EQ(err.find(c.Pass), std::string::npos) << err;
  // The driver's own line format ("2024/03/25 10:00:00.0000: [ pid]: ERROR: ...") never shows.
  EXPECT_FALSE(std::regex_search(err, std::regex("(^|\n)[0-9]{4}/[0-9]{2}/[0-9]{2} "))) << err;
}

// Each row breaks one thing. The two passwords hold a character that has a meaning of its own in a
// URI, 70000 is above the highest port 65535, and the last host is empty. The other values in each
// row are well formed, so the expected error has one cause.
const BadSetting kBadSettings[] = {
    {"ColonInPassword", "127.0.0.1", "27017", "Db:Secret-Zq7",
     "error parsing uri: unescaped colon in password"},
    {"AtInPassword", "127.0.0.1", "27017", "Db@Secret-Zq7",
     "error parsing uri: unescaped @ sign in password"},
    {"PortOutOfRange", "127.0.0.1", "70000", "Db-Secret-Zq7",
     "error validating uri: port must be in the range [1, 65535]"},
    {"EmptyHost", "", "27017", "Db-Secret-Zq7", "error parsing uri: Invalid host string in URI"},
};

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, BadConnectionString, testing::ValuesIn(kBadSettings),
                         [](const testing::TestParamInfo<BadSetting>& caseInfo) {
                           return std::string(caseInfo.param.Name);
                         });

// Runs the service until it has logged its version step, then stops it with SIGTERM. Waiting for
// that line keeps the signal from cutting the step short. The expected exit status is 1 even for
// this orderly stop, so the disconnect message is what shows that the shutdown ran.
void runOnceAndStop(const Environment& env) {
  ChildProcess child;
  StartService(child, env);
  ASSERT_TRUE(child.WaitForOutput(Stream::Err, "Version up to date in Database", 40s))
      << child.Output(Stream::Err);
  ASSERT_TRUE(SignalService(child, SIGTERM));
  EXPECT_EQ(child.WaitExit(30s), 1);
  EXPECT_NE(child.Output(Stream::Err).find("MongoDB client disconnected."), std::string::npos)
      << child.Output(Stream::Err);
}

TEST(ServiceStartupDb, TwoStartUpsLeaveOneVersionRecordAndOneTimetableIndex) {
  const MongoPeer& mongo = SharedMongo();
  // An external database may hold other data, so it is not dropped, and the checks below must hold
  // with what is already there.
  if (!MongoIsExternal()) {
    ASSERT_TRUE(DropDaybrook(mongo));
  }
  Environment env = ServiceEnv(mongo, nullptr);
  // The second run gets the same environment and meets the record and index left by the first, so
  // a plain insert in place of an upsert would leave two records.
  runOnceAndStop(env);
  runOnceAndStop(env);
  std::string err;
  std::vector<std::string> docs =
      FindDocuments(mongo.Uri, "versions", "{\"component\": \"mq-client\"}", &err);
  ASSERT_EQ(docs.size(), 1u) << err;
  EXPECT_NE(docs[0].find("\"version\" : \"2024.3.0-beta\""), std::string::npos) << docs[0];
  // The whole list is compared, so an extra index fails the test as much as a missing one.
  EXPECT_EQ(IndexNames(mongo.Uri, "timetable"),
            (std::vector<std::string>{"_id_", "trainUid_1_stpIndicator_1_scheduleStartDate_1"}));
  EXPECT_EQ(IndexNames(mongo.Uri, "versions"), std::vector<std::string>{"_id_"});
}

TEST(ServiceStartupDb, WrongPasswordIsOnlyAWarningAtStartUp) {
  const MongoPeer& mongo = SharedMongo();
  Environment env = ServiceEnv(mongo, nullptr);
  env["DYB_DB_PASS"] = "Not-The-Pw-4471";
  ChildProcess child;
  StartService(child, env);
  ASSERT_TRUE(child.WaitForOutput(Stream::Err, "Unable to push version to database: ", 40s))
      << child.Output(Stream::Err);
  // Still running after the warning: a failed login must not end the process.
  ASSERT_TRUE(child.Running());
  ASSERT_TRUE(SignalService(child, SIGTERM));
  EXPECT_EQ(child.WaitExit(30s), 1);

  std::string err = child.Output(Stream::Err);
  auto msgs = LogMessages(err);
  int connected = FindMessage(msgs, "Database connection successful");
  int warned = FindMessage(msgs, "Unable to push version to database: ");
  ASSERT_GE(connected, 0) << err;
  // Positions in the log stand for order in time: connected first, then the version warning, and
  // after it the index warning and the shutdown messages.
  EXPECT_GT(warned, connected);
  EXPECT_GT(FindMessage(msgs, "Unable to ensure timetable index: ", warned), warned) << err;
  // Start-up went on: the signal watcher, started after the version step, runs the shutdown.
  EXPECT_GT(FindMessage(msgs, "Signal received: terminated", warned), warned) << err;
  EXPECT_GE(FindMessage(msgs, "MongoDB client disconnected.", warned), 0) << err;
  // Both streams are searched, as an error text could carry the connection string with its
  // password.
  EXPECT_EQ(err.find("Not-The-Pw-4471"), std::string::npos) << err;
  EXPECT_EQ(child.Output(Stream::Out).find("Not-The-Pw-4471"), std::string::npos);
}

}  // namespace
