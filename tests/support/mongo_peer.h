// FerretDB standing in for MongoDB, on a free loopback port with its data and log in a temp
// folder, or a real MongoDB named by DYB_TEST_MONGO_URI; and quick driver calls against it.
// FerretDB runs as a child of the test process (process.h), so start it from the main thread.
//
// FerretDB keeps its data on one of two backends:
//   - SQLite (the default): one file per database in the peer's folder;
//   - PostgreSQL: a server of the peer's own, Debian's postgresql, made with initdb in
//     <Dir>/postgresql at the first start, listening on 127.0.0.1 only on a free port of its
//     own with its socket in a private folder, trust login from loopback only, fsync off. It
//     refuses to run as root, so a root test process runs it (and initdb) as the `postgres`
//     user; a test process that is neither root nor postgres cannot run it (see
//     BackendUnavailable). It is started before FerretDB and stopped after it, both by pid.
// DYB_TEST_BACKEND=postgresql makes PostgreSQL the default; tests/CMakeLists.txt runs the
// database tests and the durable loss proof a second time that way. With that set, a test
// process that cannot run PostgreSQL skips every test and says why.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

enum class MongoBackend { SQLite, PostgreSQL };

// PostgreSQL when DYB_TEST_BACKEND is "postgresql", else SQLite.
MongoBackend DefaultMongoBackend();
// "sqlite" or "postgresql".
const char* BackendName(MongoBackend backend);
// "" when this test process can run the backend, else why not.
std::string BackendUnavailable(MongoBackend backend);

// Port 0, an empty Password and an empty Dir are filled in at the first start and kept for
// restarts (PgPort too). External: a real MongoDB named by DYB_TEST_MONGO_URI, never started
// or stopped.
struct MongoPeer {
  std::string Host = "127.0.0.1";
  int Port = 0;
  std::string User = "dybtest";
  std::string Password;
  std::string Uri;  // mongodb://User:Password@Host:Port, set by StartMongo
  pid_t Pid = -1;
  std::string Dir;  // FerretDB's data and ferretdb.log
  bool External = false;
  std::vector<std::string> ExtraArgs;  // more FerretDB flags (a TLS listener, a replica set name)
  MongoBackend Backend = DefaultMongoBackend();
  int PgPort = 0;    // the PostgreSQL backend's server
  pid_t PgPid = -1;  // its postmaster
};

// Starts FerretDB (after its PostgreSQL server, on that backend) and waits until an
// authenticated ping succeeds. Restarting a stopped peer reuses its ports and data, so tests
// can take the database away and bring it back. The binary is $DYB_TEST_FERRETDB when set,
// else the one scripts/setup builds.
bool StartMongo(MongoPeer& peer, std::string* err);
// Stops it by its pid (SIGKILL for a crash) and waits until it is gone; then its PostgreSQL
// server the same way (a fast shutdown, or SIGKILL). Keeps the ports and Dir.
void StopMongo(MongoPeer& peer, int signal = SIGTERM);
// Freezes FerretDB (SIGSTOP), so that every request waits, and returns once all its threads
// have stopped (false if they do not within 10 s); SIGCONT to its Pid resumes it.
bool FreezeMongo(const MongoPeer& peer);
// The bytes sent to FerretDB's port that it has not read yet (its connections' receive queues
// in /proc/net/tcp): above 0 while it is frozen, a request has reached it.
int64_t MongoBytesUnread(const MongoPeer& peer);
// FerretDB's own log (and PostgreSQL's after it), for failure messages.
std::string MongoLog(const MongoPeer& peer);

// One database peer per test process, started on first use and killed at exit. Throws
// std::runtime_error (failing the calling test) when it cannot be started.
const MongoPeer& SharedMongo();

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

// A client for uri (libmongoc's defaults, as mongoc_client_new gives), kept by the calling
// thread for the rest of its life so that the tests' many reads and polls log in once: each
// login costs some 25 ms of CPU for SCRAM's key derivation, several times that under the
// sanitizers. A kept client must answer a ping before it is handed out again; one that does not
// (its server restarted, went or is refusing) is replaced by a fresh one, so a call behaves as
// on a new client. The thread owns it: never destroy it. nullptr for a URI libmongoc refuses.
mongoc_client_t* KeptClient(const std::string& uri);

// Runs {ping: 1} on admin with the URI's credentials; one quick try.
bool MongoPing(const std::string& uri, std::string* err);
// Drops a database (the service's is "daybrook") through the thread's kept client.
bool DropDatabase(const std::string& uri, const std::string& db, std::string* err);
inline bool DropDaybrook(const MongoPeer& peer, std::string* err = nullptr) {
  return DropDatabase(peer.Uri, "daybrook", err);
}
