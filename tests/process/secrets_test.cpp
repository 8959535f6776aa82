// Neither the feed password nor the database password ever reaches the service's standard
// output or standard error, whatever the run: a normal one, failing logins and operations,
// connection strings the driver refuses, the configuration dump.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include "support/service.h"

using namespace std::chrono_literals;

namespace {

// The peers' real passwords, distinctive enough that any occurrence is a leak.
const std::string kFeedPass = "Feed-S3cret-xyz";
const std::string kDbPass = "Db-S3cret-xyz";

// One row of the table below. The test goes through the fields in order: Prepare, start, Before,
// Publish, After, Signal, then exit and the search of the output. Empty or zero defaults skip
// their step, except Prepare, which is called unconditionally: an empty std::function would throw,
// so a run without changes passes set({}).
struct ServiceRun {
  const char* Name = "";
  std::function<void(Environment&)> Prepare = {};  // changes to the normal environment
  // List each form in which a password could surface. For Db%2DPct-S3cret that is the text as
  // given and the decoded Db-Pct-S3cret; a password with a colon or a line break is listed as its
  // two halves, since a message could quote just one of them.
  std::vector<std::string> Secrets = {};           // this run's own passwords, besides the peers'
  std::vector<std::string> Before = {};            // log texts to wait for, in turn
  bool Publish = false;                            // then publish a Create once subscribed
  std::vector<std::string> After = {};             // log texts to wait for after publishing
  int Signal = 0;                                  // 0: the run ends by itself
  std::vector<std::string> StdoutHas = {};
};

// The line of text around at, for a failure message.
std::string lineAround(const std::string& text, size_t at) {
  // Example: in "a\nbcd\ne" with at = 3, the newline before is at 1, so start is 2; the next is at
  // 5, so the result is the 3 characters "bcd". With no newline before, the line starts at 0; with
  // none after, it runs to the end of the text.
  size_t start = text.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  size_t end = text.find('\n', at);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The stream is a temporary, closed at the end of its statement, so the contents are in the file
// before the service starts. Binary mode keeps the newline as given.
void writeFile(const std::string& path, const std::string& contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

}  // namespace

TEST(Secrets, NoPasswordInAnyOutput) {
  SKIP_IF_EXTERNAL_MONGO();  // its password is not ours to choose
  // Peers of this test's own, as their passwords have to be set before they start.
  MongoPeer mongo;
  mongo.Password = kDbPass;
  BrokerPeer broker;
  broker.Password = kFeedPass;
  std::string err;
  ASSERT_TRUE(StartMongo(mongo, &err)) << err;
  ASSERT_TRUE(StartBroker(broker, &err)) << err;

  // Builds a Prepare step that overwrites the given variables. The inner lambda captures the map
  // by copy because it is called long after set has returned.
  auto set = [](std::map<std::string, std::string> values) {
    return [values](Environment& env) {
      for (const auto& [k, v] : values) env[k] = v;
    };
  };
  // Designated initializers must follow the order of the fields in ServiceRun. The last two runs
  // set no Signal: a failed feed login has to end the service without help.
  const std::vector<ServiceRun> runs = {
      {.Name = "a normal run stopped by SIGINT",
       .Prepare = set({}),
       .Publish = true,
       .After = {"Database entry created"},
       .Signal = SIGINT},
      {.Name = "the configuration dump",
       .Prepare = set({{"DEBUG", "true"}}),
       .Before = {"Subscription to VSTP topic successful"},
       .Signal = SIGTERM,
       .StdoutHas = {"NrodPass:  ********\n", "DbPass:  ********\n"}},
      {.Name = "a wrong database password",
       .Prepare = set({{"DYB_DB_PASS", "Db-Wrong-S3cret"}}),
       .Secrets = {"Db-Wrong-S3cret"},
       .Before = {"Unable to push version to database: "},
       .Publish = true,
       .After = {"Unable to insert to database: ", "Database entry failed, skipped service"},
       .Signal = SIGINT},
      {.Name = "a wrong database password with a percent escape",
       .Prepare = set({{"DYB_DB_PASS", "Db%2DPct-S3cret"}, {"DYB_VSTP_ON", "off"}}),
       .Secrets = {"Db%2DPct-S3cret", "Db-Pct-S3cret"},
       .Before = {"Unable to push version to database: "},
       .Signal = SIGTERM},
      {.Name = "a database password file with its newline",
       .Prepare =
           [](Environment& env) {
             // The variable is removed so that the password comes from the file. The path relies
             // on ServiceEnv having set DYB_CONF_DIR, as operator[] would otherwise add an empty
             // value. The secret is listed without its newline, so it is found with or without one
             // behind it.
             env.erase("DYB_DB_PASS");
             env["DYB_VSTP_ON"] = "off";
             writeFile(env["DYB_CONF_DIR"] + "/db/pass", "Db-File-S3cret\n");
           },
       .Secrets = {"Db-File-S3cret"},
       .Before = {"Unable to push version to database: "},
       .Signal = SIGTERM},
      {.Name = "a database password with a colon",
       .Prepare = set({{"DYB_DB_PASS", "Db-Colon-S3cret:Tail-S3cret"}, {"DEBUG", "true"}}),
       .Secrets = {"Db-Colon-S3cret", "Tail-S3cret"},
       .StdoutHas = {"DbPass:  ********\n", "unescaped colon in password\n"}},
      {.Name = "a refused feed login",
       .Prepare = set({{"DYB_NROD_PASS", "Feed-Wrong-S3cret"}}),
       .Secrets = {"Feed-Wrong-S3cret"},
       .Before = {"Unable to connect to STOMP Client: "}},
      {.Name = "a feed password that cannot go in a frame",
       .Prepare = set({{"DYB_NROD_PASS", "Feed-Line-S3cret\nNext-S3cret"}}),
       .Secrets = {"Feed-Line-S3cret", "Next-S3cret"},
       .Before = {"Unable to connect to STOMP Client: "}},
  };

  for (const ServiceRun& run : runs) {
    SCOPED_TRACE(run.Name);
    // Prepare comes after the normal environment is complete, so a run's wrong password replaces
    // the right one.
    Environment env = ServiceEnv(mongo, &broker);
    run.Prepare(env);
    ChildProcess service;
    StartService(service, env);
    auto log = [&] { return service.Output(Stream::Err); };
    for (const auto& text : run.Before) {
      ASSERT_TRUE(service.WaitForOutput(Stream::Err, text, 60s)) << text << "\n" << log();
    }
    if (run.Publish) {
      // Publishing before the service listens could lose the Create, and the texts in After would
      // then not appear.
      ASSERT_TRUE(WaitUntilSubscribed(service, broker, 60s)) << log();
      ASSERT_TRUE(PublishBodies(broker, {Fixture("vstp-create.json")}, &err)) << err;
    }
    for (const auto& text : run.After) {
      ASSERT_TRUE(service.WaitForOutput(Stream::Err, text, 60s)) << text << "\n" << log();
    }
    // Sent only after the awaited texts, so the code paths that might print a password have run by
    // then.
    if (run.Signal != 0) {
      ASSERT_TRUE(SignalService(service, run.Signal));
    }
    // Status 1 is expected of every run, whether ended by a signal or by itself. Output is
    // searched only after this wait, so that what is printed while stopping is covered too.
    EXPECT_EQ(service.WaitExit(60s), 1) << log();

    std::string out = service.Output(Stream::Out);
    for (const auto& text : run.StdoutHas) {
      EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    }
    // The peers' real passwords are looked for in each run, including those that log in with a
    // wrong one.
    std::vector<std::string> secrets = run.Secrets;
    secrets.push_back(kFeedPass);
    secrets.push_back(kDbPass);
    for (const auto& [name, text] : {std::pair{"stdout", out}, std::pair{"stderr", log()}}) {
      for (const auto& secret : secrets) {
        size_t at = text.find(secret);
        EXPECT_EQ(at, std::string::npos)
            << secret << " in " << name << ": " << lineAround(text, at == text.npos ? 0 : at);
      }
    }
  }
  // The peers serve all the runs, so they are stopped only after the loop.
  StopBroker(broker);
  StopMongo(mongo);
}
