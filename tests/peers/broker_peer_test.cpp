// The ActiveMQ peer, spoken to in raw STOMP: logins, a durable topic subscription as the
// service makes it, and stopping by pid.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "support/peers.h"

using namespace std::chrono_literals;

namespace {

const std::string kNul(1, '\0');

// A connection that has sent CONNECT; the answer is in Reply (an empty frame when none came).
struct RawConn {
  int Fd = -1;
  stomp::Frame Reply;
  ~RawConn() {
    if (Fd >= 0) close(Fd);
  }
};

stomp::Frame next(int fd) { return NextStompFrame(fd, 10s).value_or(stomp::Frame{}); }

void login(RawConn& c, int port, const std::string& user, const std::string& pass,
           const std::string& extra = "") {
  c.Fd = DialLoopback(port, 5s);
  ASSERT_GE(c.Fd, 0);
  ASSERT_TRUE(SendBytes(c.Fd, StompConnectFrame(user, pass, extra)));
  c.Reply = next(c.Fd);
}

// For failure messages.
std::string text(const stomp::Frame& f) { return stomp::Encode(f, stomp::Version::V10); }

std::string header(const stomp::Frame& f, const std::string& name) {
  const std::string* v = f.Get(name);
  return v ? *v : "<absent>";
}

}  // namespace

TEST(BrokerPeer, ConnectIsAnsweredByConnected) {
  const BrokerPeer& mq = SharedBroker();
  RawConn c;
  login(c, mq.Port, mq.User, mq.Password);
  EXPECT_EQ(c.Reply.Command, "CONNECTED") << text(c.Reply);
  EXPECT_EQ(header(c.Reply, "version"), "1.2");
}

// ActiveMQ answers a wrong password in one of two ways, and a client must expect both:
//   | outcome         | what the client reads                                               |
//   |-----------------|---------------------------------------------------------------------|
//   | refused, said   | ERROR with "message" "User name [USER] or password is invalid.", then the
//   close | | refused, silent | the close alone: the broker stopped the connection before its ERROR
//   frame was written (about 1 login in 300 here) |
// Nothing else: never CONNECTED, never another frame, never a connection left open. Logins are
// repeated until the said form has been seen, so that its text is checked every run.
TEST(BrokerPeer, WrongPasswordIsAnsweredByErrorOrAClose) {
  const BrokerPeer& mq = SharedBroker();
  const std::string refused = "User name [" + mq.User + "] or password is invalid.";
  int said = 0, silent = 0;
  for (int attempt = 0; attempt < 20 && said == 0; ++attempt) {
    RawConn c;
    login(c, mq.Port, mq.User, "not-the-password");
    if (c.Reply.Command.empty()) {
      // The reply is empty on a close and on a 10 s time-out alike: a close must follow at once.
      EXPECT_TRUE(ClosedByPeer(c.Fd, 0s)) << "neither a frame nor a close";
      ++silent;
      continue;
    }
    ASSERT_EQ(c.Reply.Command, "ERROR") << text(c.Reply);
    EXPECT_EQ(header(c.Reply, "message"), refused);
    EXPECT_TRUE(ClosedByPeer(c.Fd, 10s)) << "the broker left the refused connection open";
    ++said;
  }
  EXPECT_EQ(said, 1) << silent << " silent refusals and never an ERROR frame";
}

TEST(BrokerPeer, DurableTopicSubscriptionGetsWhatIsSent) {
  const BrokerPeer& mq = SharedBroker();
  RawConn sub;
  login(sub, mq.Port, mq.User, mq.Password, "client-id:peer-check\n");
  ASSERT_EQ(sub.Reply.Command, "CONNECTED") << text(sub.Reply);
  ASSERT_TRUE(SendBytes(sub.Fd,
                        "SUBSCRIBE\ndestination:/topic/VSTP_ALL\nid:1\nack:auto\n"
                        "activemq.subscriptionName:peer-check-sub\nreceipt:sub-1\n\n" +
                            kNul));
  stomp::Frame receipt = next(sub.Fd);
  ASSERT_EQ(receipt.Command, "RECEIPT") << text(receipt);
  EXPECT_EQ(header(receipt, "receipt-id"), "sub-1");

  RawConn pub;
  login(pub, mq.Port, mq.User, mq.Password);
  ASSERT_EQ(pub.Reply.Command, "CONNECTED") << text(pub.Reply);
  ASSERT_TRUE(
      SendBytes(pub.Fd, "SEND\ndestination:/topic/VSTP_ALL\nreceipt:send-1\n\n{\"x\":1}" + kNul));
  EXPECT_EQ(next(pub.Fd).Command, "RECEIPT");

  stomp::Frame msg = next(sub.Fd);
  ASSERT_EQ(msg.Command, "MESSAGE") << text(msg);
  EXPECT_EQ(header(msg, "subscription"), "1");
  EXPECT_EQ(header(msg, "destination"), "/topic/VSTP_ALL");
  EXPECT_EQ(msg.Body, "{\"x\":1}");
}

// Fault tests kill the broker and start it again on the port the service was given.
TEST(BrokerPeer, StopLeavesNoProcessAndRestartKeepsThePort) {
  BrokerPeer mq;
  std::string err;
  ASSERT_TRUE(StartBroker(mq, &err)) << err;
  EXPECT_NE(BrokerLog(mq).find("Connector stomp started"), std::string::npos);
  pid_t first = mq.Pid;
  int port = mq.Port;

  StopBroker(mq, SIGKILL);
  EXPECT_TRUE(ProcessGone(first));
  EXPECT_EQ(mq.Pid, -1);
  EXPECT_FALSE(WaitForLoopbackPort(port, 0ms));

  ASSERT_TRUE(StartBroker(mq, &err)) << err;
  EXPECT_EQ(mq.Port, port);
  pid_t second = mq.Pid;
  RawConn c;
  login(c, mq.Port, mq.User, mq.Password);
  EXPECT_EQ(c.Reply.Command, "CONNECTED") << text(c.Reply);

  StopBroker(mq);
  EXPECT_TRUE(ProcessGone(second));
  RemoveTempDir(mq.Dir);
}
