// What the two real peers (mongo_peer.cpp and broker_peer.cpp) share: the bounds on starting
// and stopping them, reading their logs, and a password per start. Private to tests/support.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace peers {

inline constexpr std::chrono::seconds kStartTimeout{60};  // normally 1-2 s; generous when loaded
inline constexpr std::chrono::seconds kStopGrace{15};
inline constexpr int kStartAttempts = 5;  // a freshly picked port can be taken before it binds

// A whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);
// What a log gained after offset: a peer's current run, when the log is kept over restarts.
std::string ReadFrom(const std::string& path, size_t offset);
// 0 when the file is missing.
size_t FileSize(const std::string& path);
// A password per start, so a peer never mistakes another test run's server on a clashing port
// for its own.
std::string UniquePassword(const char* prefix);
// The last n bytes of text, for failure messages.
std::string Tail(const std::string& text, size_t n = 4000);
bool ContainsNoCase(std::string text, std::string needle);
// True once the child has exited (it is then reaped and its pid must not be signalled).
bool Exited(pid_t pid, int* status);
// "it exited with status N".
std::string ExitText(int status);

}  // namespace peers
