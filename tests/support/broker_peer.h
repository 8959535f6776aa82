// An ActiveMQ broker speaking STOMP, on a free loopback port with its configuration, data and
// log in a temp folder; and STOMP frames read and written by hand on a plain socket.
// The broker runs as a child of the test process (process.h): it dies with it, and its folder
// goes when the test process exits. Start it from the test's main thread.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "stomp/frame.h"

// Port (STOMP) 0, an empty Password and an empty Dir are filled in at the first start and kept
// for restarts.
struct BrokerPeer {
  std::string Host = "127.0.0.1";
  int Port = 0;
  std::string User = "feed";
  std::string Password;
  pid_t Pid = -1;
  std::string Dir;  // conf/, data/ and broker.log
  // Persistent messages and durable subscriptions go to a store in data/, so they outlive a
  // restart; otherwise everything is held in memory.
  bool Persistent = false;
};

// Starts ActiveMQ with a generated configuration (persistence as asked, no JMX, one STOMP
// connector, one user) and waits until a STOMP CONNECT with the user's login is answered by
// CONNECTED.
bool StartBroker(BrokerPeer& peer, std::string* err);
// Stops it by its pid, SIGKILL for fault tests, and waits until it is gone. Keeps Port and Dir.
void StopBroker(BrokerPeer& peer, int signal = SIGTERM);
// The broker's console and log4j output, for failure messages.
std::string BrokerLog(const BrokerPeer& peer);

// One broker peer per test process, started on first use and killed at exit. Throws
// std::runtime_error (failing the calling test) when it cannot be started.
const BrokerPeer& SharedBroker();

// The next STOMP frame from fd, decoded by stomp::Decoder with 1.0 rules (header values as
// sent, not unescaped). End-of-lines between frames are skipped, and nothing after the frame
// is taken from the socket. nullopt on timeout, close or bytes that are not STOMP.
std::optional<stomp::Frame> NextStompFrame(int fd, std::chrono::milliseconds timeout);
// The same frame's bytes, from its command to its NUL; empty where NextStompFrame gives nullopt.
std::string ReadStompFrame(int fd, std::chrono::milliseconds timeout);
// True once the peer has closed fd (end of stream or a reset) within timeout, skipping the
// end-of-lines a broker sends after a frame; false on a time-out or on any other byte.
bool ClosedByPeer(int fd, std::chrono::milliseconds timeout);
// The first value of a header in a frame's bytes, or "<absent>" (also for bytes that are not
// one STOMP frame).
std::string StompHeader(const std::string& frame, const std::string& name);
// The texts a STOMP client of ours gives when ActiveMQ refuses its login, one of which must
// follow "prefix" in text: the broker's own reason, "User name [USER] or password is invalid.",
// or, when the broker closed before writing its ERROR frame (it does now and then), the
// client's word that the connection ended before an answer and the reason was lost.
bool ShowsRefusedLogin(const std::string& text, const std::string& prefix, const std::string& user);
// "CONNECT" with accept-version 1.2, host 127.0.0.1, login and passcode, plus extra header
// lines ("client-id:x\n").
std::string StompConnectFrame(const std::string& login, const std::string& passcode,
                              const std::string& extraHeaders = "");
