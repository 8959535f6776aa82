// Socket options: every call is checked, and a failure names the call and says why. Writes:
// queued pieces leave in as few calls as they can, whole and in order.
#include "stomp/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

using namespace std::string_literals;

namespace {

int intOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  return ::getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
}

TEST(SocketOptions, TcpSocketGetsEveryOption) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  auto set = stomp::setSocketOptions(fd, true);
  EXPECT_TRUE(set) << set.Error();
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 6);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 120000);
  ::close(fd);
}

TEST(SocketOptions, WithoutKeepAliveLeavesItOff) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  auto set = stomp::setSocketOptions(fd, false);
  EXPECT_TRUE(set) << set.Error();
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  ::close(fd);
}

TEST(SocketOptions, FailureNamesTheCallAndWhy) {
  // A local socket has no TCP options; a closed descriptor fails the first call.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto local = stomp::setSocketOptions(pair[0], true);
  EXPECT_FALSE(local);
  EXPECT_EQ(local.Error(), "setsockopt TCP_NODELAY: operation not supported");
  ::close(pair[0]);
  ::close(pair[1]);
  auto closed = stomp::setSocketOptions(pair[0], true);
  EXPECT_FALSE(closed);
  EXPECT_EQ(closed.Error(), "fcntl F_GETFL: bad file descriptor");
}

// Every record a SOCK_SEQPACKET socket holds, each the bytes of one send call.
std::vector<std::string> records(int fd) {
  std::vector<std::string> out;
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return out;
    out.emplace_back(buf.data(), static_cast<size_t>(n));
  }
}

TEST(SocketWrites, QueuedPiecesLeaveInOneCall) {
  // A SOCK_SEQPACKET pair keeps each send call's bytes as one record, so the records show the
  // calls made.
  std::vector<std::string> many;
  for (int i = 0; i < 70; ++i) many.push_back("ACK\nid:" + std::to_string(i) + "\n\n" + '\0');
  struct Case {
    const char* Name;
    std::vector<std::string> Pieces;
    size_t Calls;
  };
  const Case cases[] = {
      {"one frame", {"ACK\nid:1\n\n\0"s}, 1},
      {"a burst, an empty piece among them", {"ACK\nid:1\n\n\0"s, "", "\n", "ACK\nid:2\n\n\0"s}, 1},
      {"more than one call takes", many, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    EXPECT_EQ(stomp::writeAllPieces(fds[0], c.Pieces, stomp::Clock::time_point::max(), -1),
              stomp::IoResult::Done);
    std::vector<std::string> got = records(fds[1]);
    EXPECT_EQ(got.size(), c.Calls);
    std::string all, want;
    for (const std::string& r : got) all += r;
    for (const std::string& p : c.Pieces) want += p;
    EXPECT_EQ(all, want);
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

TEST(SocketWrites, PiecesLargerThanTheSocketTakesArriveWholeAndInOrder) {
  // Each send takes only part: the rest follows from where it stopped, across pieces.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  std::vector<std::string> pieces;
  std::string want;
  for (int i = 0; i < 5; ++i) {
    pieces.emplace_back(600 * 1024 + i, static_cast<char>('a' + i));
    want += pieces.back();
  }
  std::string got;
  std::thread reader([&] {
    std::string buf(1 << 16, '\0');
    ssize_t n;
    while ((n = ::recv(fds[1], buf.data(), buf.size(), 0)) > 0) got.append(buf.data(), n);
  });
  EXPECT_EQ(stomp::writeAllPieces(fds[0], pieces, stomp::Clock::time_point::max(), -1),
            stomp::IoResult::Done);
  ::shutdown(fds[0], SHUT_WR);
  reader.join();
  EXPECT_TRUE(got == want) << got.size() << " bytes of " << want.size();
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
