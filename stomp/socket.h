// TCP plumbing for the connection: dialling, socket options, deadline-bound reads and writes.
// Private to the library.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace stomp {

using Clock = std::chrono::steady_clock;

// A connected socket and the numeric address it is connected to, e.g. "127.0.0.1".
struct TcpSocket {
  dyb::UniqueFd Fd;
  std::string Address;
};

// Resolves host and connects to the first address that accepts, in getaddrinfo's order, with
// the operating system's connect time-out. Gives the socket (non-blocking, close-on-exec, no
// delay, and keepalive with short timings when keepAlive; see socket.cpp for why), or a text
// such as "dial tcp 127.0.0.1:61618: connection refused", or setSocketOptions's text.
dyb::Result<TcpSocket> dialTcp(const std::string& host, uint16_t port, bool keepAlive);

// Makes a connected socket ready for the connection, as dialTcp does: non-blocking, no delay,
// and keepalive when asked. On failure the text names the first system call that failed and
// gives its errno in words, lower case: "fcntl F_GETFL: bad file descriptor",
// "setsockopt TCP_NODELAY: operation not supported".
dyb::Result<> setSocketOptions(int fd, bool keepAlive);

// Milliseconds from now until deadline for poll(): 0 when past, capped to fit an int.
int pollTimeout(Clock::time_point deadline);

enum class IoResult { Done, Timeout, Stopped, Failed };

// Writes all of data. Waits for the socket at most until deadline (Clock::time_point::max() for
// no bound) and gives up with Stopped as soon as wakeFd (if >= 0) becomes readable.
IoResult writeAll(int fd, std::string_view data, Clock::time_point deadline, int wakeFd);

// Writes all of pieces, in order, as writeAll does, but with one sendmsg for as many pieces as
// it takes (up to a limit), so frames queued together leave in one call.
IoResult writeAllPieces(int fd, std::span<const std::string> pieces, Clock::time_point deadline,
                        int wakeFd);

// Waits until fd is readable, wakeFd is readable (Stopped) or deadline passes (Timeout).
IoResult waitReadable(int fd, Clock::time_point deadline, int wakeFd);

}  // namespace stomp
