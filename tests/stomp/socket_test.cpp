// Socket options: every call is checked, and a failure names the call and says why.
#include "stomp/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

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

}  // namespace
