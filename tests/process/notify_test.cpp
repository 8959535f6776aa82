// What the service tells systemd through NOTIFY_SOCKET: ready once subscribed (or started with
// VSTP off), the count of messages handled, stopping, and watchdog pings that stop while the
// handler is stuck on a database that went silent. The test's own datagram socket stands in
// for systemd.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/service.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A bound Unix datagram socket, as systemd's notify socket is.
struct NotifySocket {
  std::string Path;
  int Fd = -1;

  NotifySocket() {
    Path = MakeTempDir("notify") + "/notify.sock";
    Fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (Path.size() >= sizeof addr.sun_path) {
      ADD_FAILURE() << "socket path too long: " << Path;
      return;
    }
    Path.copy(addr.sun_path, Path.size());
    EXPECT_EQ(::bind(Fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
  }
  ~NotifySocket() { ::close(Fd); }

  // The next datagram, or empty when none comes within timeout.
  std::string Next(std::chrono::milliseconds timeout) {
    pollfd p{Fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buf[4096];
    ssize_t n = ::recv(Fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // Datagrams until one holds needle; that one is last. Empty at the timeout.
  std::vector<std::string> Until(const std::string& needle, std::chrono::milliseconds timeout) {
    std::vector<std::string> seen;
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      std::string d = Next(left);
      if (d.empty()) break;
      seen.push_back(d);
      if (d.find(needle) != std::string::npos) return seen;
    }
    return {};
  }
  // How many datagrams holding needle arrive within the window.
  int Count(const std::string& needle, std::chrono::milliseconds window) {
    int n = 0;
    auto deadline = Clock::now() + window;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      std::string d = Next(left);
      if (d.find(needle) != std::string::npos) ++n;
    }
    return n;
  }
};

bool has(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

}  // namespace

TEST(Notify, ReadyOnlyOnceSubscribedThenStatusAndStopping) {
  const MongoPeer& mongo = SharedMongo();
  BrokerPeer broker;
  std::string err;
  ASSERT_TRUE(StartBroker(broker, &err)) << err;
  NotifySocket systemd;
  Environment env = ServiceEnv(mongo, &broker);
  env["NOTIFY_SOCKET"] = systemd.Path;
  ChildProcess service;
  StartService(service, env);

  std::vector<std::string> before = systemd.Until("READY=1", 60s);
  ASSERT_FALSE(before.empty()) << service.Output(Stream::Err);
  // The log entry is written before the datagram is sent, so it is already in the file.
  EXPECT_TRUE(has(service.Output(Stream::Err), "Subscription to VSTP topic successful, listening"))
      << service.Output(Stream::Err);
  EXPECT_EQ(before.size(), 1u) << before[0];  // nothing came earlier, and no pings unasked
  EXPECT_EQ(before.back(), "READY=1\nSTATUS=Messages handled: 0");

  ASSERT_TRUE(WaitUntilSubscribed(service, broker, 60s)) << service.Output(Stream::Err);
  EXPECT_FALSE(systemd.Until("STATUS=Messages handled: 1", 30s).empty())
      << service.Output(Stream::Err);

  ASSERT_TRUE(SignalService(service, SIGTERM));
  std::vector<std::string> stopping = systemd.Until("STOPPING=1", 30s);
  ASSERT_FALSE(stopping.empty()) << service.Output(Stream::Err);
  EXPECT_EQ(stopping.back(), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(service.WaitExit(30s), 1);
  StopBroker(broker, SIGKILL);
}

TEST(Notify, ReadyAfterStartUpWithVstpOff) {
  const MongoPeer& mongo = SharedMongo();
  NotifySocket systemd;
  Environment env = ServiceEnv(mongo, nullptr);
  env["NOTIFY_SOCKET"] = systemd.Path;
  ChildProcess service;
  StartService(service, env);
  ASSERT_FALSE(systemd.Until("READY=1", 60s).empty()) << service.Output(Stream::Err);
  EXPECT_TRUE(has(service.Output(Stream::Err), "Version up to date in Database"))
      << service.Output(Stream::Err);
  ASSERT_TRUE(SignalService(service, SIGTERM));
  EXPECT_FALSE(systemd.Until("STOPPING=1", 30s).empty());
  EXPECT_EQ(service.WaitExit(30s), 1);
}

// FerretDB is stopped (SIGSTOP) after accepting the connection, so the insert waits for an
// answer for good: the pings stop once the handler has been on the message for the watchdog
// time, and come back when the database does.
TEST(Notify, WatchdogPingsStopWhileTheHandlerIsStuck) {
  SKIP_IF_EXTERNAL_MONGO();
  MongoPeer mongo;
  BrokerPeer broker;
  std::string err;
  ASSERT_TRUE(StartMongo(mongo, &err)) << err;
  ASSERT_TRUE(StartBroker(broker, &err)) << err;
  NotifySocket systemd;
  Environment env = ServiceEnv(mongo, &broker);
  env["NOTIFY_SOCKET"] = systemd.Path;
  env["WATCHDOG_USEC"] = "1000000";  // pings every half second
  ChildProcess service;
  StartService(service, env);
  ASSERT_FALSE(systemd.Until("READY=1", 60s).empty()) << service.Output(Stream::Err);
  ASSERT_TRUE(WaitUntilSubscribed(service, broker, 60s)) << service.Output(Stream::Err);
  EXPECT_GE(systemd.Count("WATCHDOG=1", 2s), 3);

  struct Resume {
    pid_t Pid;
    ~Resume() { ::kill(Pid, SIGCONT); }
  } resume{mongo.Pid};
  ASSERT_TRUE(FreezeMongo(mongo));
  int received = CountOccurrences(service.Output(Stream::Err), "STOMP Message Received");
  ASSERT_TRUE(PublishBodies(broker, {Fixture("vstp-create.json")}, &err)) << err;
  ASSERT_TRUE(service.WaitForOutput(Stream::Err, "STOMP Message Received", 30s, received + 1));
  // Past the watchdog time on this message (and the last ping sent before it), then silence.
  systemd.Count("WATCHDOG=1", 1500ms);
  EXPECT_EQ(systemd.Count("WATCHDOG=1", 2s), 0);
  EXPECT_FALSE(has(service.Output(Stream::Err), "Database entry created"));

  ASSERT_EQ(::kill(mongo.Pid, SIGCONT), 0);
  EXPECT_EQ(WaitForDocumentCount(mongo.Uri, "timetable", "{}", 1, 30s), 1)
      << service.Output(Stream::Err);
  EXPECT_FALSE(systemd.Until("WATCHDOG=1", 5s).empty());
  EXPECT_TRUE(service.Running());
  service.Kill();
  StopBroker(broker, SIGKILL);
  StopMongo(mongo, SIGKILL);
}
