// planwright-timetable serve as an operator runs it: its address from the setting or
// --address, its exit statuses, and its orderly stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support/http_client.h"
#include "support/loopback.h"
#include "support/peers.h"
#include "support/process.h"

using namespace std::chrono_literals;

namespace {

Environment serveEnv(const MongoPeer& peer) {
  return {{"DYB_DB_HOST", peer.Host},
          {"DYB_DB_PORT", std::to_string(peer.Port)},
          {"DYB_DB_USER", peer.User},
          {"DYB_DB_PASS", peer.Password},
          {"DYB_CONF_DIR", "/nonexistent"}};
}

// The port the server's log names ("Serving the timetable on http://127.0.0.1:PORT/"), 0 when
// it names none within the wait.
int servedPort(ChildProcess& p) {
  const std::string said = "Serving the timetable on http://127.0.0.1:";
  if (!p.WaitForOutput(Stream::Err, said, 60s)) return 0;
  const std::string err = p.Output(Stream::Err);
  return std::atoi(err.c_str() + err.find(said) + said.size());
}

TEST(TimetableServeCommand, AWrongAddressIsRefusedBeforeAnythingIsServed) {
  struct Case {
    std::vector<std::string> Args;
    Environment Env;
    int Status;
    std::string Says;
  };
  const std::vector<Case> cases = {
      {{"serve", "--address", "localhost:8380"}, {}, 2, "--address takes HOST:PORT"},
      {{"serve", "--address"}, {}, 2, "unexpected argument --address"},
      {{"serve", "extra"}, {}, 2, "unexpected argument extra"},
      {{"serve"},
       {{"DYB_TIMETABLE_ADDRESS", "127.0.0.1:99999"}},
       1,
       "Failed to load configuration: timetable_address is not an address HOST:PORT"},
  };
  for (const Case& c : cases) {
    Environment env = c.Env;
    env["DYB_DB_USER"] = "u";
    env["DYB_DB_PASS"] = "p";
    env["DYB_CONF_DIR"] = "/nonexistent";
    ChildProcess p;
    std::string why;
    ASSERT_TRUE(p.Start({TIMETABLE_BINARY, c.Args, env, true, "", ""}, &why)) << why;
    EXPECT_EQ(p.WaitExit(60s), c.Status) << c.Args.back();
    EXPECT_NE(p.Output(Stream::Err).find(c.Says), std::string::npos) << p.Output(Stream::Err);
  }
}

TEST(TimetableServeCommandDb, ServesOnItsAddressAndStopsInOrder) {
  const MongoPeer& peer = SharedMongo();
  ChildProcess p;
  std::string why;
  ASSERT_TRUE(p.Start(
      {TIMETABLE_BINARY, {"serve", "--address", "127.0.0.1:0"}, serveEnv(peer), true, "", ""},
      &why))
      << why;
  const int port = servedPort(p);
  ASSERT_GT(port, 0) << p.Output(Stream::Err);
  EXPECT_EQ(HttpStatusOf(HttpFetch(port, "/healthz")), 200);

  // A second server on the same address cannot listen: one line, status 1.
  Environment taken = serveEnv(peer);
  taken["DYB_TIMETABLE_ADDRESS"] = "127.0.0.1:" + std::to_string(port);
  ChildProcess second;
  ASSERT_TRUE(second.Start({TIMETABLE_BINARY, {"serve"}, taken, true, "", ""}, &why)) << why;
  EXPECT_EQ(second.WaitExit(60s), 1);
  EXPECT_NE(second.Output(Stream::Err)
                .find("planwright-timetable: cannot serve on 127.0.0.1:" + std::to_string(port) +
                      ": bind: address already in use"),
            std::string::npos)
      << second.Output(Stream::Err);

  // The signals are blocked before the line above is logged, so SIGTERM now takes the orderly stop.
  ASSERT_TRUE(p.SendSignal(SIGTERM));
  EXPECT_EQ(p.WaitExit(30s), 0) << p.Output(Stream::Err);
  EXPECT_NE(p.Output(Stream::Err).find("Received SIGTERM: stopping"), std::string::npos);
}

}  // namespace
