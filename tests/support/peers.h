// Real peers for tests: FerretDB standing in for MongoDB, and an ActiveMQ broker speaking
// STOMP, each on a free loopback port with its data, configuration and logs in a temp folder.
//
// Peers are children of the test process (see process.h): they die with it, and whatever is
// still running when it exits is killed and its folder removed. Start them from the test's main
// thread.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>

#include "support/process.h"

// Port 0, an empty Password and an empty Dir are filled in at the first start and kept for
// restarts. External: a real MongoDB named by DYB_TEST_MONGO_URI, never started or stopped.
struct MongoPeer {
  std::string Host = "127.0.0.1";
  int Port = 0;
  std::string User = "dybtest";
  std::string Password;
  std::string Uri;  // mongodb://User:Password@Host:Port, set by StartMongo
  pid_t Pid = -1;
  std::string Dir;  // FerretDB's data and ferretdb.log
  bool External = false;
};

// Starts FerretDB and waits until an authenticated ping succeeds. Restarting a stopped peer
// reuses its port and data, so tests can take the database away and bring it back.
// The binary is $DYB_TEST_FERRETDB when set, else the one scripts/setup builds.
bool StartMongo(MongoPeer& peer, std::string* err);
// Stops it by its pid (SIGKILL for a crash) and waits until it is gone. Keeps Port and Dir.
void StopMongo(MongoPeer& peer, int signal = SIGTERM);
// FerretDB's own log, for failure messages.
std::string MongoLog(const MongoPeer& peer);

// Port (STOMP) 0, an empty Password and an empty Dir are filled in at the first start and kept
// for restarts.
struct BrokerPeer {
  std::string Host = "127.0.0.1";
  int Port = 0;
  std::string User = "feed";
  std::string Password;
  pid_t Pid = -1;
  std::string Dir;  // conf/, data/ and broker.log
};

// Starts ActiveMQ with a generated configuration (no persistence, no JMX, one STOMP connector,
// one user) and waits until a STOMP CONNECT with the user's login is answered by CONNECTED.
bool StartBroker(BrokerPeer& peer, std::string* err);
// Stops it by its pid, SIGKILL for fault tests, and waits until it is gone. Keeps Port and Dir.
void StopBroker(BrokerPeer& peer, int signal = SIGTERM);
// The broker's console and log4j output, for failure messages.
std::string BrokerLog(const BrokerPeer& peer);

// One peer of each kind per test process, started on first use and killed at exit. Throws
// std::runtime_error (failing the calling test) when it cannot be started.
const MongoPeer& SharedMongo();
const BrokerPeer& SharedBroker();

// True when DYB_TEST_MONGO_URI names a real MongoDB, which tests must not stop.
bool MongoIsExternal();
#define SKIP_IF_EXTERNAL_MONGO()                                              \
  do {                                                                        \
    if (MongoIsExternal()) {                                                  \
      GTEST_SKIP() << "the database is external (DYB_TEST_MONGO_URI is set)"; \
    }                                                                         \
  } while (0)

// Parses mongodb://user:password@host:port[/...] into peer (External set). False on a URI
// libmongoc rejects.
bool ParseMongoUri(const std::string& uri, MongoPeer* peer, std::string* err);

// Destroys a client without the warning libmongoc logs when FerretDB refuses "endSessions".
typedef struct _mongoc_client_t mongoc_client_t;
void DestroyQuietly(mongoc_client_t* client);

// Runs {ping: 1} on admin with the URI's credentials; one quick try.
bool MongoPing(const std::string& uri, std::string* err);
// Drops a database; the service's is "daybrook".
bool DropDatabase(const std::string& uri, const std::string& db, std::string* err);
inline bool DropDaybrook(const MongoPeer& peer, std::string* err = nullptr) {
  return DropDatabase(peer.Uri, "daybrook", err);
}

// Loopback sockets for talking to peers by hand.
int FreeLoopbackPort();  // bound once on 127.0.0.1:0 and released; -1 on failure
bool WaitForLoopbackPort(int port, std::chrono::milliseconds timeout);
int DialLoopback(int port, std::chrono::milliseconds timeout);  // a connected fd, or -1
bool SendBytes(int fd, const std::string& bytes);
// The next STOMP frame from fd, from its command up to and including the NUL (content-length
// is not followed). End-of-lines between frames are skipped. Empty on timeout or close.
std::string ReadStompFrame(int fd, std::chrono::milliseconds timeout);
// The first value of a header in a frame, or "<absent>".
std::string StompHeader(const std::string& frame, const std::string& name);
// "CONNECT" with accept-version 1.2, host 127.0.0.1, login and passcode, plus extra header
// lines ("client-id:x\n").
std::string StompConnectFrame(const std::string& login, const std::string& passcode,
                              const std::string& extraHeaders = "");
