// The service binary's start-up: configuration lookup, the configuration dump and the first
// log line, observed from outside as an operator would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <regex>

#include "support/log_capture.h"
#include "support/service.h"

using namespace std::chrono_literals;

namespace {

// Enough to get past configuration; the database is never reached in these tests.
Environment baseEnv(const std::string& confDir) {
  // Each caller gets its own copy, then erases a key to test its absence or overwrites it.
  return {{"DYB_CONF_DIR", confDir}, {"DYB_NROD_USER", "feeduser"}, {"DYB_NROD_PASS", "feedpass"},
          {"DYB_DB_USER", "dbuser"}, {"DYB_DB_PASS", "dbpass"},     {"DYB_DB_HOST", "127.0.0.1"},
          {"DYB_DB_PORT", "1"},      {"DYB_VSTP_ON", "off"},        {"TZ", "UTC"}};
}

// What DEBUG=true prints for baseEnv.
const std::string kBaseDump =
    "Configuration:\n"
    "VstpOn:  false\n"
    "NrodUser:  feeduser\n"
    "NrodPass:  ********\n"
    "DbHost:  127.0.0.1\n"
    "DbUser:  dbuser\n"
    "DbPass:  ********\n"
    "DbPort:  1\n";

// Creates one folder level at most: for "db/user" it makes dir/db. The result of mkdir is ignored,
// so a folder that already exists is no obstacle.
void writeFile(const std::string& dir, const std::string& rel, const std::string& contents) {
  std::string path = dir + "/" + rel;
  ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
  // The unnamed stream is closed at the end of this statement, so the file is complete before a
  // service starts. Binary mode keeps the bytes as given.
  std::ofstream(path, std::ios::binary) << contents;
}

struct ConfigRun {
  ChildProcess child;
  std::string out;
  std::string err;
};

// Starts the service and stops it once the given text is on the given stream (or it exits).
ConfigRun runUntil(const Environment& env, Stream s, const std::string& needle) {
  ConfigRun r;
  std::string startErr;
  ChildOptions opts{PLANWRIGHT_BINARY, {}, env, false, "", ""};
  EXPECT_TRUE(r.child.Start(opts, &startErr)) << startErr;
  // The result is not checked here: if the text never came, the caller's own checks on the output
  // show it.
  r.child.WaitForOutput(s, needle, 10s);
  // Killed before the streams are read, so both copies are taken from a child that no longer
  // writes.
  r.child.Kill();
  r.out = r.child.Output(Stream::Out);
  r.err = r.child.Output(Stream::Err);
  return r;
}

// Finds a label only at the start of a line and returns the rest of that line. An empty value
// gives "", which differs from "<absent>" for a label that was not printed.
std::string dumpValue(const std::string& out, const std::string& label) {
  auto at = out.find("\n" + label + "  ");
  if (at == std::string::npos) return "<absent>";
  // Skips the newline, the label and two spaces. For "\nDbPort:  1" that is 7 + 3 = 10, the index
  // of the "1".
  at += label.size() + 3;
  return out.substr(at, out.find('\n', at) - at);
}

}  // namespace

TEST(ConfigProcess, MissingRequiredSettingPrintsOneLineAndExitsZero) {
  std::string dir = MakeTempDir("conf");
  for (const char* missing : {"DYB_NROD_USER", "DYB_NROD_PASS", "DYB_DB_USER", "DYB_DB_PASS"}) {
    Environment env = baseEnv(dir);
    env.erase(missing);
    ChildProcess child;
    std::string err;
    ASSERT_TRUE(child.Start({PLANWRIGHT_BINARY, {}, env, false, "", ""}, &err)) << err;
    // A configuration error ends with status 0, unlike the database failures further down, which
    // end with 1. Scripts have to look at the text on standard output.
    EXPECT_EQ(child.WaitExit(10s), 0) << missing;
    // The message names the setting by its key, not by its variable: "DYB_NROD_USER" loses its
    // first four characters and becomes "nrod_user".
    std::string key = std::string(missing).substr(4);
    for (auto& c : key) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(child.Output(Stream::Out),
              "Error loading configuration Failed to load configuration: " + key +
                  " is required but not set\n");
    // Nothing but the logger's own first line: no database step was reached.
    std::string log = child.Output(Stream::Err);
    EXPECT_EQ(CountOccurrences(log, "\n"), 1) << log;
    EXPECT_NE(log.find("Log level set to: debug"), std::string::npos);
  }
}

// With VSTP off the feed password would seem needless, yet it is still demanded.
TEST(ConfigProcess, RequiredEvenWithVstpOff) {
  std::string dir = MakeTempDir("conf");
  Environment env = baseEnv(dir);
  env.erase("DYB_NROD_PASS");
  ChildProcess child;
  std::string err;
  ASSERT_TRUE(child.Start({PLANWRIGHT_BINARY, {}, env, false, "", ""}, &err)) << err;
  EXPECT_EQ(child.WaitExit(10s), 0);
  EXPECT_NE(child.Output(Stream::Out).find("nrod_pass is required but not set"), std::string::npos);
}

TEST(ConfigProcess, EnvironmentThenFileThenDefault) {
  // Removal needs a marker of its own because "" is a real value here: an empty variable counts as
  // set and hides both file and default.
  struct Case {
    const char* name;
    Environment envChanges;  // value "<unset>" removes the variable
    std::vector<std::pair<std::string, std::string>> files;
    std::string label, want;
  };
  // The VSTP cases show that only the exact text "on" has been accepted: a capital letter or a
  // trailing newline turns it off. The default-on case points the feed at the local machine, so
  // that no outside host is contacted.
  const std::vector<Case> cases = {
      {"file used without env",
       {{"DYB_DB_USER", "<unset>"}},
       {{"db/user", "fileuser"}},
       "DbUser:",
       "fileuser"},
      {"env wins over file",
       {{"DYB_DB_USER", "envuser"}},
       {{"db/user", "fileuser"}},
       "DbUser:",
       "envuser"},
      {"empty env wins over default", {{"DYB_DB_HOST", ""}}, {}, "DbHost:", ""},
      {"default host", {{"DYB_DB_HOST", "<unset>"}}, {}, "DbHost:", "localhost"},
      {"default port", {{"DYB_DB_PORT", "<unset>"}}, {}, "DbPort:", "27017"},
      {"file port over default", {{"DYB_DB_PORT", "<unset>"}}, {{"db/port", "1"}}, "DbPort:", "1"},
      {"vstp default on",
       {{"DYB_VSTP_ON", "<unset>"}, {"DYB_NROD_HOST", "127.0.0.1"}, {"DYB_NROD_PORT", "1"}},
       {},
       "VstpOn:",
       "true"},
      {"vstp empty env is off", {{"DYB_VSTP_ON", ""}}, {}, "VstpOn:", "false"},
      {"vstp file with newline is off",
       {{"DYB_VSTP_ON", "<unset>"}},
       {{"vstp/on", "on\n"}},
       "VstpOn:",
       "false"},
      {"vstp capital On is off", {{"DYB_VSTP_ON", "On"}}, {}, "VstpOn:", "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so a file written for one cannot supply a value to the next.
    std::string dir = MakeTempDir("conf");
    Environment env = baseEnv(dir);
    env["DEBUG"] = "true";
    for (const auto& [k, v] : c.envChanges) {
      if (v == "<unset>") {
        env.erase(k);
      } else {
        env[k] = v;
      }
    }
    for (const auto& [rel, contents] : c.files) writeFile(dir, rel, contents);
    // DbPort is the last line of the dump, so by the time it shows up the other labels have been
    // printed too.
    ConfigRun r = runUntil(env, Stream::Out, "DbPort:");
    EXPECT_EQ(dumpValue(r.out, c.label), c.want) << r.out;
  }
}

TEST(ConfigProcess, FileValuesAreNotTrimmed) {
  std::string dir = MakeTempDir("conf");
  Environment env = baseEnv(dir);
  env.erase("DYB_DB_USER");
  env["DEBUG"] = "true";
  writeFile(dir, "db/user", "spaced user \n");
  ConfigRun r = runUntil(env, Stream::Out, "DbPort:");
  // The first newline belongs to the value and the second ends the dump line. Trimming the file's
  // text would lose both the trailing space and one newline.
  EXPECT_NE(r.out.find("\nDbUser:  spaced user \n\n"), std::string::npos) << r.out;
}

TEST(ConfigProcess, DumpOnlyWhenDebugIsExactlyTrue) {
  for (const char* debug : {"TRUE", "1", "true ", ""}) {
    std::string dir = MakeTempDir("conf");
    Environment env = baseEnv(dir);
    env["DEBUG"] = debug;
    // The dump is printed before the database step, so once this later log line is out, a missing
    // dump is really missing and not just late.
    ConfigRun r = runUntil(env, Stream::Err, "Database connection successful");
    EXPECT_EQ(r.out.find("Configuration:"), std::string::npos) << debug;
  }
  std::string dir = MakeTempDir("conf");
  Environment env = baseEnv(dir);
  env["DEBUG"] = "true";
  ConfigRun r = runUntil(env, Stream::Out, "DbPort:");
  // Comparing the whole output also proves that the passwords are masked and that nothing else is
  // printed.
  EXPECT_EQ(r.out, kBaseDump);
  EXPECT_EQ(r.err.find("feedpass"), std::string::npos);
  EXPECT_EQ(r.err.find("dbpass"), std::string::npos);
}

TEST(LogProcess, FirstLineAndLevelFollowRuntime) {
  struct Case {
    const char* runtime;  // nullptr: unset
    const char* level;
    bool debugLines;
  };
  const MongoPeer& mongo = SharedMongo();
  // Only "production" raises the level to info. Unset, empty and any other name, such as
  // "staging", give debug.
  for (const Case& c : {Case{nullptr, "debug", true}, Case{"", "debug", true},
                        Case{"staging", "debug", true}, Case{"production", "info", false}}) {
    SCOPED_TRACE(c.runtime ? c.runtime : "(unset)");
    // Past the version record (a Debug entry) to a Fatal end: the feed's port is closed.
    Environment env = ServiceEnvForFeed(mongo, RefusingLoopbackPort(), "feeduser", "feedpass");
    // Tests the pointer, not the text: nullptr leaves the variable unset, while "" sets it to an
    // empty value.
    if (c.runtime) env["runtime"] = c.runtime;
    ChildProcess child;
    StartService(child, env);
    EXPECT_EQ(child.WaitExit(60s), 1);
    std::string err = child.Output(Stream::Err);
    std::string first = err.substr(0, err.find('\n'));
    EXPECT_TRUE(first.ends_with(std::string("Log level set to: ") + c.level)) << first;
    // Compares two booleans, so it checks both ways: debug entries must be there in the first
    // three cases and absent in production.
    EXPECT_EQ(err.find("\x1b[35mDEBUG\x1b[0m") != std::string::npos, c.debugLines) << err;
    EXPECT_NE(err.find("Unable to connect to STOMP Client: "), std::string::npos) << err;
  }
}

TEST(LogProcess, LineFormat) {
  struct Case {
    const char* tz;
    const char* zone;
  };
  // Kolkata has no daylight saving, so its offset is fixed. New York is -0500 or -0400 depending
  // on the day the test runs, and the pattern takes either.
  for (const Case& c :
       {Case{"UTC", "Z"}, Case{"Asia/Kolkata", "\\+0530"}, Case{"America/New_York", "-0[45]00"}}) {
    SCOPED_TRACE(c.tz);
    std::string dir = MakeTempDir("conf");
    Environment env = baseEnv(dir);
    env["TZ"] = c.tz;
    ConfigRun r = runUntil(env, Stream::Err, "Database connection successful");
    std::string first = r.err.substr(0, r.err.find('\n'));
    // Must match the entire first line: time with milliseconds and zone, coloured level, source
    // position and message, separated by tabs.
    std::regex line(std::string(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})") + c.zone +
                    "\t\x1b\\[34mINFO\x1b\\[0m\tlog/log\\.cpp:\\d+\tLog level set to: debug$");
    EXPECT_TRUE(std::regex_match(first, line)) << first;
    // The entry point's own entries name their file with its folder.
    std::regex startup(
        "\t\x1b\\[34mINFO\x1b\\[0m\tsrc/main\\.cpp:\\d+\t"
        "Initialised Daybrook planwright 2024\\.3\\.0-beta\n");
    EXPECT_TRUE(std::regex_search(r.err, startup)) << r.err;
  }
}

// A broken standard error (a pipe nobody reads) must not end the process with SIGPIPE at its
// first log line: it still reaches its configuration error.
TEST(LogProcess, ClosedStandardErrorPipeDoesNotKillTheProcess) {
  std::string dir = MakeTempDir("conf");
  Environment env = baseEnv(dir);
  env.erase("DYB_DB_PASS");
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  // A second loop, because envText may move its strings while it grows, which would leave earlier
  // pointers dangling. From here on envText must not change and must outlive the spawn.
  for (std::string& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);

  int errPipe[2];
  // Close-on-exec keeps the original descriptors out of the service. The copy that dup2 makes as
  // standard error does not carry the flag and stays open.
  ASSERT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
  ::close(errPipe[0]);
  std::string outPath = dir + "/stdout.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Standard output goes to a file, so nobody has to read it while the service runs.
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT, 0644);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  // The child must start with SIGPIPE at its default action, whatever the test runner set.
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec. Under a runner that ignores SIGPIPE the test
  // would otherwise pass whatever the service does.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The group and the signal set take effect only when their flags are given here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>(PLANWRIGHT_BINARY), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, PLANWRIGHT_BINARY, &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(errPipe[1]);
  // Checked after the clean-up, since a failed ASSERT returns at once. posix_spawn returns the
  // error number itself and does not report through errno.
  ASSERT_EQ(rc, 0);

  int status = 0;
  bool ended = ReapChild(pid, 10s, &status);
  // A service that hangs is killed before the assertion leaves the test, so it does not linger.
  if (!ended) StopChild(pid, SIGKILL, 5s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ExitCodeOf(status), 0);
  std::ifstream in(outPath);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(out,
            "Error loading configuration Failed to load configuration: db_pass is required but "
            "not set\n");
}

// A Fatal entry on the main task: its stack runs from the function that logged to main, and
// nothing of the C library's process start follows.
TEST(LogProcess, FatalStackOnTheMainTaskEndsAtMain) {
  std::string dir = MakeTempDir("conf");
  Environment env = baseEnv(dir);
  // Above 65535, the highest port number, so the address is refused without any network traffic.
  env["DYB_DB_PORT"] = "70000";
  env["runtime"] = "production";
  ChildProcess child;
  StartService(child, env);
  EXPECT_EQ(child.WaitExit(30s), 1);
  std::string err = child.Output(Stream::Err);
  std::vector<LogEntry> entries = ParseLogEntries(err);
  ASSERT_FALSE(entries.empty()) << err;
  const LogEntry& fatal = entries.back();
  ASSERT_EQ(fatal.Level, "FATAL") << err;
  // One frame is a function name on its own line, then a tab, an absolute path, a colon and a line
  // number.
  std::regex pair("([^\t\n]+)\n\t(/[^\n]+):([0-9]+)(\n|$)");
  std::vector<std::pair<std::string, std::string>> frames;
  size_t covered = 0;
  for (std::sregex_iterator it(fatal.Stack.begin(), fatal.Stack.end(), pair), end; it != end;
       ++it) {
    frames.emplace_back((*it)[1], (*it)[2]);
    // The iterator silently skips text that does not match. Adding up the matched lengths and
    // comparing them with the stack's size shows that every byte belongs to a frame.
    covered += static_cast<size_t>(it->length());
  }
  EXPECT_EQ(covered, fatal.Stack.size()) << fatal.Stack;
  // With a single frame, front and back would be the same one.
  ASSERT_GE(frames.size(), 2u) << fatal.Stack;
  // The line number is captured but not compared, so edits to the source don't break the test.
  EXPECT_EQ(frames.front(), std::make_pair(std::string("InitDataAccess"),
                                           std::string(SOURCE_DIR "/src/dbAccess/client.cpp")));
  EXPECT_EQ(frames.back(),
            std::make_pair(std::string("main"), std::string(SOURCE_DIR "/src/main.cpp")));
}

TEST(ConfigProcess, DbOptionsFromTheFileReachTheDriverAndStayOutOfTheDump) {
  std::string dir = MakeTempDir("conf");
  Environment env = baseEnv(dir);
  env["DEBUG"] = "true";
  // A known option with a bad value is an error that ends the service with 1. An unknown option,
  // as in the next test, only gives a warning.
  writeFile(dir, "db/options", "tls=maybe");
  ChildProcess child;
  std::string err;
  ASSERT_TRUE(child.Start({PLANWRIGHT_BINARY, {}, env, false, "", ""}, &err)) << err;
  EXPECT_EQ(child.WaitExit(10s), 1);
  const std::string driverError = "error parsing uri: Unsupported value for \"tls\": \"maybe\"";
  // The eight lines of the dump, then the error on its own line.
  EXPECT_EQ(child.Output(Stream::Out), kBaseDump + driverError + "\n");
  std::vector<std::string> messages = LogMessages(child.Output(Stream::Err));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Error connecting to database: " + driverError);
  EXPECT_EQ(child.Output(Stream::Err).find("dbpass"), std::string::npos);
}

TEST(ConfigProcess, UnknownDbOptionIsAWarningNamingIt) {
  std::string dir = MakeTempDir("conf");
  Environment env = baseEnv(dir);
  // The second name is misspelt on purpose. The driver reports it in lower case, which is why the
  // text searched for below differs from the one set here.
  env["DYB_DB_OPTIONS"] = "replicaSet=rs0&readPreferenz=nearest";
  ConfigRun r = runUntil(env, Stream::Err, "Database connection successful");
  std::vector<std::string> messages = LogMessages(r.err);
  int warn =
      FindMessage(messages, "MongoDB driver (mongoc): Unsupported URI option \"readpreferenz\"");
  // Needed before the order check: a missing message gives -1, which would count as earlier than
  // any other.
  EXPECT_GE(warn, 0) << r.err;
  EXPECT_LT(warn, FindMessage(messages, "Database connection successful")) << r.err;
  EXPECT_NE(r.err.find("\x1b[33mWARN\x1b[0m\tdbAccess/client.cpp"), std::string::npos) << r.err;
}
