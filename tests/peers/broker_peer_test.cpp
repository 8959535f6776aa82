// The ActiveMQ peer, spoken to in raw STOMP: logins, a durable topic subscription as the
// service makes it, and stopping by pid.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "support/peers.h"

using namespace std::chrono_literals;

namespace {

const std::string kNul(1, '\0');

// A connection that has sent CONNECT; the answer is in Reply.
struct RawConn {
  int Fd = -1;
  std::string Reply;
  ~RawConn() {
    if (Fd >= 0) close(Fd);
  }
};

void login(RawConn& c, int port, const std::string& user, const std::string& pass,
           const std::string& extra = "") {
  c.Fd = DialLoopback(port, 5s);
  ASSERT_GE(c.Fd, 0);
  ASSERT_TRUE(SendBytes(c.Fd, StompConnectFrame(user, pass, extra)));
  c.Reply = ReadStompFrame(c.Fd, 10s);
}

std::string command(const std::string& frame) { return frame.substr(0, frame.find('\n')); }

std::string body(const std::string& frame) {
  auto at = frame.find("\n\n");
  return at == std::string::npos ? "" : frame.substr(at + 2, frame.size() - at - 3);
}

bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

TEST(BrokerPeer, ConnectIsAnsweredByConnected) {
  const BrokerPeer& mq = SharedBroker();
  RawConn c;
  login(c, mq.Port, mq.User, mq.Password);
  EXPECT_EQ(command(c.Reply), "CONNECTED") << c.Reply;
  EXPECT_EQ(StompHeader(c.Reply, "version"), "1.2");
}

TEST(BrokerPeer, WrongPasswordIsAnsweredByError) {
  const BrokerPeer& mq = SharedBroker();
  RawConn c;
  login(c, mq.Port, mq.User, "not-the-password");
  EXPECT_EQ(command(c.Reply), "ERROR") << c.Reply;
  EXPECT_EQ(StompHeader(c.Reply, "message"), "User name [" + mq.User + "] or password is invalid.");
}

TEST(BrokerPeer, DurableTopicSubscriptionGetsWhatIsSent) {
  const BrokerPeer& mq = SharedBroker();
  RawConn sub;
  login(sub, mq.Port, mq.User, mq.Password, "client-id:peer-check\n");
  ASSERT_EQ(command(sub.Reply), "CONNECTED") << sub.Reply;
  ASSERT_TRUE(SendBytes(sub.Fd,
                        "SUBSCRIBE\ndestination:/topic/VSTP_ALL\nid:1\nack:auto\n"
                        "activemq.subscriptionName:peer-check-sub\nreceipt:sub-1\n\n" +
                            kNul));
  std::string receipt = ReadStompFrame(sub.Fd, 10s);
  ASSERT_EQ(command(receipt), "RECEIPT") << receipt;
  EXPECT_EQ(StompHeader(receipt, "receipt-id"), "sub-1");

  RawConn pub;
  login(pub, mq.Port, mq.User, mq.Password);
  ASSERT_EQ(command(pub.Reply), "CONNECTED") << pub.Reply;
  ASSERT_TRUE(
      SendBytes(pub.Fd, "SEND\ndestination:/topic/VSTP_ALL\nreceipt:send-1\n\n{\"x\":1}" + kNul));
  EXPECT_EQ(command(ReadStompFrame(pub.Fd, 10s)), "RECEIPT");

  std::string msg = ReadStompFrame(sub.Fd, 10s);
  ASSERT_EQ(command(msg), "MESSAGE") << msg;
  EXPECT_EQ(StompHeader(msg, "subscription"), "1");
  EXPECT_EQ(StompHeader(msg, "destination"), "/topic/VSTP_ALL");
  EXPECT_EQ(body(msg), "{\"x\":1}");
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
  EXPECT_TRUE(gone(first));
  EXPECT_EQ(mq.Pid, -1);
  EXPECT_FALSE(WaitForLoopbackPort(port, 0ms));

  ASSERT_TRUE(StartBroker(mq, &err)) << err;
  EXPECT_EQ(mq.Port, port);
  pid_t second = mq.Pid;
  RawConn c;
  login(c, mq.Port, mq.User, mq.Password);
  EXPECT_EQ(command(c.Reply), "CONNECTED") << c.Reply;

  StopBroker(mq);
  EXPECT_TRUE(gone(second));
  RemoveTempDir(mq.Dir);
}
