// What the real peers (mongo_peer.cpp, broker_peer.cpp, prometheus_peer.cpp) share: the bounds on
// starting and stopping them, reading their logs, and a password per start. Private to
// tests/support.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include "support/process.h"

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

// Spawns a peer's server process with the test process's environment, and opts.Env over it
// (opts.Env wins). Its output is appended to logPath (kept over restarts); *logStart is the
// log's size before, where this run's lines begin. The pid, or -1 with why.
pid_t SpawnLogged(SpawnOptions opts, const std::string& logPath, size_t* logStart,
                  std::string* why);

// One try at starting a peer on the port it was given: the pid of a ready peer, or -1 with why
// and *portTaken when someone else had the port.
using StartTry = std::function<pid_t(std::string* why, bool* portTaken)>;
// Starts a peer on *port, or, when *port is 0, on a free loopback port, picking another and
// trying again (kStartAttempts in all) while the port turns out taken; *port is 0 again after
// a failure. The pid, or -1 with why.
pid_t StartOnLoopbackPort(int* port, const StartTry& start, std::string* why);
// Freezes a peer with SIGSTOP and waits until every one of its threads has stopped, or until
// timeout (false). kill() returns before the stop takes effect: the kernel wakes one thread to
// take it, and until then the others run on, so a peer that looks frozen may still answer a
// request or two.
bool FreezePeer(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Stops a peer by its pid (see StopChild) and forgets the pid; nothing when it is not running.
void StopPeer(pid_t* pid, int signal);

// The one peer of a kind in this test process, started by start on first use and never
// destroyed (the exit hook kills its process). Throws std::runtime_error, failing the calling
// test, when it cannot be started, and again at every later call.
template <class Peer>
const Peer& SharedPeer(const char* what, bool (*start)(Peer* peer, std::string* err)) {
  static std::mutex lock;
  static Peer* peer = nullptr;
  static std::string failure;
  std::lock_guard<std::mutex> g(lock);
  if (peer != nullptr) return *peer;
  if (!failure.empty()) throw std::runtime_error(failure);
  auto* p = new Peer;
  std::string err;
  if (!start(p, &err)) {
    delete p;
    failure = std::string(what) + ": " + err;
    throw std::runtime_error(failure);
  }
  peer = p;
  return *peer;
}

}  // namespace peers
