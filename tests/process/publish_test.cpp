// build/vstp-publish against a real broker.
#include <gtest/gtest.h>

#include <fstream>

#include "stomp/conn.h"
#include "support/service.h"
#include "support/stomp_peer.h"

using namespace std::chrono_literals;

namespace {

// What one finished vstp-publish process left behind: its exit status and its two output streams,
// kept apart so that a test can match one and print the other on failure.
struct PublishRun {
  int status;
  std::string out, err;
};

// Runs the tool to its end, so the streams are read only once it has exited or the 60 s are over.
// The passcode travels in the environment and not among args, which keeps it out of the argument
// list that callers build. A failed start is recorded with EXPECT, so the function still returns a
// PublishRun.
PublishRun runPublish(const std::vector<std::string>& args, const std::string& passcode) {
  ChildProcess child;
  std::string err;
  ChildOptions opts;
  opts.Binary = PUBLISH_BINARY;
  opts.Args = args;
  opts.Env = {{"VSTP_PUBLISH_PASSCODE", passcode}};
  EXPECT_TRUE(child.Start(opts, &err)) << err;
  int status = child.WaitExit(60s);
  return {status, child.Output(Stream::Out), child.Output(Stream::Err)};
}

// Options only: callers append the files to publish, and the passcode is left to runPublish.
std::vector<std::string> baseArgs(const BrokerPeer& b) {
  return {"--port", std::to_string(b.Port), "--login", b.User, "--destination", "/topic/PUBTEST"};
}

}  // namespace

TEST(Publish, OneFramePerFileOrPerLine) {
  const BrokerPeer& broker = SharedBroker();
  stomp::ConnectOptions opts;
  opts.Login = broker.User;
  opts.Passcode = broker.Password;
  auto dialled = stomp::Dial(broker.Host, static_cast<uint16_t>(broker.Port), opts);
  ASSERT_TRUE(dialled) << dialled.Error();
  std::shared_ptr<stomp::Conn> conn = *dialled;
  auto subscribed = conn->Subscribe("/topic/PUBTEST", "auto", {});
  ASSERT_TRUE(subscribed) << subscribed.Error();
  std::shared_ptr<stomp::Subscription> sub = *subscribed;
  // A round trip through the broker so the subscription is in place before publishing.
  auto sent = conn->Send("/topic/PUBTEST", "probe", {});
  ASSERT_TRUE(sent) << sent.Error();
  // Taking the probe off the queue here also matters later: the four bodies collected below must
  // be the tool's alone.
  auto probe = sub->NextFor(30s);
  ASSERT_TRUE(probe && !probe->IsError);

  std::string dir = MakeTempDir("publish");
  // Three JSON lines, plus an empty line that must give no message and a CRLF whose \r must not
  // end up in a body. With the .json fixture, sent whole as one body, that makes 1 + 3 = 4
  // messages.
  std::ofstream(dir + "/msgs.jsonl") << "{\"n\":1}\n\n{\"n\":2}\r\n{\"n\":3}\n";
  std::vector<std::string> args = baseArgs(broker);
  args.push_back(std::string(FIXTURES_DIR) + "/vstp-update.json");
  args.push_back(dir + "/msgs.jsonl");
  PublishRun r = runPublish(args, broker.Password);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "published 4 messages to /topic/PUBTEST\n");

  std::vector<std::string> bodies;
  while (bodies.size() < 4) {
    auto item = sub->NextFor(30s);
    ASSERT_TRUE(item && !item->IsError);
    bodies.push_back(item->Message.Body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{Fixture("vstp-update.json"), "{\"n\":1}", "{\"n\":2}",
                                              "{\"n\":3}"}));
  (void)conn->Disconnect();
}

TEST(Publish, BadInputFailsClearly) {
  const BrokerPeer& broker = SharedBroker();
  std::vector<std::string> missing = baseArgs(broker);
  missing.push_back("/nonexistent/body.json");
  PublishRun r = runPublish(missing, broker.Password);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("cannot read /nonexistent/body.json"), std::string::npos) << r.err;

  std::vector<std::string> refused = baseArgs(broker);
  refused.push_back(std::string(FIXTURES_DIR) + "/vstp-update.json");
  // The file is readable this time, so the login is what fails. The error must show the refusal
  // without repeating the passcode.
  r = runPublish(refused, "not-the-password");
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(ShowsRefusedLogin(r.err, "", broker.User)) << r.err;
  EXPECT_EQ(r.err.find("not-the-password"), std::string::npos);

  // 70000 is above 65535, the highest port. Status 2 is asked for exactly here, while the two
  // failures above only need to be non-zero.
  r = runPublish({"--port", "70000", "x.json"}, "");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--port needs a whole number"), std::string::npos) << r.err;
}

TEST(Publish, PersistentMarksEveryFrame) {
  for (bool persistent : {false, true}) {
    SCOPED_TRACE(persistent ? "--persistent" : "without --persistent");
    StompPeer peer;
    // Two copies of one file give two SEND frames, so a header set on the first alone would be
    // noticed.
    std::vector<std::string> args = {"--port", std::to_string(peer.Port()), "--repeat", "2"};
    if (persistent) args.push_back("--persistent");
    args.push_back(std::string(FIXTURES_DIR) + "/vstp-update.json");
    PublishRun r = runPublish(args, "");
    ASSERT_EQ(r.status, 0) << r.err;
    // The tool has already exited with 0 by now; its connection and frames are read afterwards
    // from what the peer holds.
    auto conn = peer.Accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->NextFrame());  // CONNECT
    for (int i = 0; i < 2; ++i) {
      auto send = conn->NextFrame();
      ASSERT_TRUE(send && send->Command == "SEND");
      const std::string* p = send->Get("persistent");
      if (persistent) {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(*p, "true");
      } else {
        // Without the option the header must be missing altogether; a value of "false" would fail
        // too.
        EXPECT_EQ(p, nullptr);
      }
    }
  }
}
