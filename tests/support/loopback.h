// Loopback sockets for talking to peers by hand.
#pragma once

#include <chrono>
#include <string>

// A port bound once on 127.0.0.1:0 and released; -1 on failure.
int FreeLoopbackPort();

// A loopback port that refuses every connection for the rest of the test process: bound once
// on 127.0.0.1:0 without SO_REUSEADDR and never listened on, so no other server can take it
// meanwhile, as one can take a port released by FreeLoopbackPort (another test's peer, picking
// its own port, did). -1 on failure.
int RefusingLoopbackPort();

// Keeps a stopped server's loopback port for its restart, so that nothing else takes it
// meanwhile (another test's server, or a client's ephemeral port, seen during a database
// outage): a socket bound to it with SO_REUSEADDR that never listens. A connection to the port
// is still refused, a server that binds with SO_REUSEADDR (FerretDB, ActiveMQ and PostgreSQL
// do) can still take it, and the kernel gives it to no one else. Held until released.
void HoldLoopbackPort(int port);
// Lets a held port go; nothing when it is not held.
void ReleaseLoopbackPort(int port);
// True once something accepts connections on 127.0.0.1:port, polling until timeout.
bool WaitForLoopbackPort(int port, std::chrono::milliseconds timeout);
// A connected fd to 127.0.0.1:port, retrying until timeout; -1 then.
int DialLoopback(int port, std::chrono::milliseconds timeout);
// Writes all of bytes; false when the socket fails.
bool SendBytes(int fd, const std::string& bytes);
