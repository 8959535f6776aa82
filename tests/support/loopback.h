// Loopback sockets for talking to peers by hand.
#pragma once

#include <chrono>
#include <string>

// A port bound once on 127.0.0.1:0 and released; -1 on failure.
int FreeLoopbackPort();
// True once something accepts connections on 127.0.0.1:port, polling until timeout.
bool WaitForLoopbackPort(int port, std::chrono::milliseconds timeout);
// A connected fd to 127.0.0.1:port, retrying until timeout; -1 then.
int DialLoopback(int port, std::chrono::milliseconds timeout);
// Writes all of bytes; false when the socket fails.
bool SendBytes(int fd, const std::string& bytes);
