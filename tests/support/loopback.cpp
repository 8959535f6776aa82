#include "support/loopback.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// The held ports and their sockets; a mutex, since peers are stopped from several threads.
std::mutex heldLock;
std::map<int, int> held;

}  // namespace

void HoldLoopbackPort(int port) {
  if (port <= 0) return;
  std::lock_guard lock(heldLock);
  if (held.count(port)) return;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  // Taken already (the server's socket may linger): then there is nothing to keep it from.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return;
  }
  held[port] = fd;
}

void ReleaseLoopbackPort(int port) {
  std::lock_guard lock(heldLock);
  auto it = held.find(port);
  if (it == held.end()) return;
  close(it->second);
  held.erase(it);
}

// A socket bound to a port of the kernel's choosing on 127.0.0.1, not listening; -1 on failure.
static int boundLoopbackSocket(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

int FreeLoopbackPort() {
  int port = -1;
  int fd = boundLoopbackSocket(&port);
  if (fd >= 0) close(fd);
  return port;
}

int RefusingLoopbackPort() {
  int port = -1;
  // The socket stays open until the process exits; that is what keeps the port refusing.
  boundLoopbackSocket(&port);
  return port;
}

int DialLoopback(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    close(fd);
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool WaitForLoopbackPort(int port, std::chrono::milliseconds timeout) {
  int fd = DialLoopback(port, timeout);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool SendBytes(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}
