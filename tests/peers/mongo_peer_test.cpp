// The FerretDB peer: it takes logins, keeps data over a restart, and leaves nothing running.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/peer_common.h"
#include "support/peers.h"

using namespace std::chrono_literals;

namespace {

// Whether a server of someone else's (no SO_REUSEADDR) could bind the port now.
bool takenByNoOne(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return bound;
}

// Runs fn with a collection of the daybrook database; the client is single-threaded.
template <typename Fn>
void withCollection(const std::string& uri, const char* name, Fn fn) {
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  ASSERT_NE(client, nullptr);
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "daybrook", name);
  fn(coll);
  mongoc_collection_destroy(coll);
  DestroyQuietly(client);
}

void insertOne(const std::string& uri, const char* key) {
  withCollection(uri, "peer_check", [&](mongoc_collection_t* coll) {
    bson_t* doc = BCON_NEW("key", BCON_UTF8(key));
    bson_error_t error;
    EXPECT_TRUE(mongoc_collection_insert_one(coll, doc, nullptr, nullptr, &error)) << error.message;
    bson_destroy(doc);
  });
}

int64_t countDocs(const std::string& uri) {
  int64_t n = -2;
  withCollection(uri, "peer_check", [&](mongoc_collection_t* coll) {
    bson_t filter = BSON_INITIALIZER;
    bson_error_t error;
    n = mongoc_collection_count_documents(coll, &filter, nullptr, nullptr, nullptr, &error);
    EXPECT_GE(n, 0) << error.message;
  });
  return n;
}

TEST(MongoPeer, AuthenticatedPingSucceeds) {
  const MongoPeer& db = SharedMongo();
  std::string err;
  EXPECT_TRUE(MongoPing(db.Uri, &err)) << err << "\n" << MongoLog(db);
  EXPECT_EQ(db.Uri,
            "mongodb://" + db.User + ":" + db.Password + "@127.0.0.1:" + std::to_string(db.Port));
}

TEST(MongoPeer, WrongPasswordFailsAtFirstOperation) {
  const MongoPeer& db = SharedMongo();
  if (db.User.empty()) GTEST_SKIP() << "the external database takes no login";
  std::string uri =
      "mongodb://" + db.User + ":not-the-password@" + db.Host + ":" + std::to_string(db.Port);
  std::string err;
  EXPECT_FALSE(MongoPing(uri, &err));
  EXPECT_NE(err.find("Authentication failed"), std::string::npos) << err;
}

TEST(MongoPeer, DropDaybrookEmptiesTheDatabase) {
  const MongoPeer& db = SharedMongo();
  insertOne(db.Uri, "a");
  insertOne(db.Uri, "b");
  EXPECT_EQ(countDocs(db.Uri), 2);
  std::string err;
  ASSERT_TRUE(DropDaybrook(db, &err)) << err;
  EXPECT_EQ(countDocs(db.Uri), 0);
  EXPECT_TRUE(DropDaybrook(db, &err)) << "dropping it again: " << err;
}

// Outage tests stop the database and bring it back where the service expects it; on the
// PostgreSQL backend its server goes and comes back with it.
void stopLeavesNoProcessAndRestartKeepsPortAndData(MongoBackend backend) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    MongoPeer db;
    db.Backend = backend;
    std::string err;
    ASSERT_TRUE(StartMongo(db, &err)) << err;
    insertOne(db.Uri, "kept");
    pid_t first = db.Pid, firstPg = db.PgPid;
    int port = db.Port, pgPort = db.PgPort;
    std::string dir = db.Dir;
    EXPECT_EQ(firstPg > 0, backend == MongoBackend::PostgreSQL);

    StopMongo(db, sig);
    EXPECT_TRUE(ProcessGone(first));
    EXPECT_EQ(db.Pid, -1);
    if (firstPg > 0) {
      EXPECT_TRUE(ProcessGone(firstPg));
    }
    EXPECT_EQ(db.PgPid, -1);
    EXPECT_FALSE(MongoPing(db.Uri, &err));
    // Down, the ports are refused, and kept for the restart: no one else can take them.
    EXPECT_LT(DialLoopback(port, std::chrono::milliseconds(0)), 0);
    EXPECT_FALSE(takenByNoOne(port));
    if (firstPg > 0) {
      EXPECT_FALSE(takenByNoOne(pgPort));
    }

    ASSERT_TRUE(StartMongo(db, &err)) << err << MongoLog(db);
    EXPECT_NE(db.Pid, first);
    EXPECT_EQ(db.Port, port);
    EXPECT_EQ(db.PgPort, pgPort);
    EXPECT_EQ(db.Dir, dir);
    EXPECT_EQ(countDocs(db.Uri), 1);
    pid_t second = db.Pid, secondPg = db.PgPid;
    StopMongo(db);
    EXPECT_TRUE(ProcessGone(second));
    if (secondPg > 0) {
      EXPECT_TRUE(ProcessGone(secondPg));
    }
    RemoveTempDir(db.Dir);
  }
}

}  // namespace

TEST(MongoPeer, StopLeavesNoProcessAndRestartKeepsPortAndData) {
  SKIP_IF_EXTERNAL_MONGO();
  stopLeavesNoProcessAndRestartKeepsPortAndData(MongoBackend::SQLite);
}

TEST(MongoPeer, PostgreSQLBackendStopsByPidAndRestartKeepsPortAndData) {
  SKIP_IF_EXTERNAL_MONGO();
  std::string why = BackendUnavailable(MongoBackend::PostgreSQL);
  if (!why.empty()) GTEST_SKIP() << why;
  stopLeavesNoProcessAndRestartKeepsPortAndData(MongoBackend::PostgreSQL);
}

// FerretDB gets the test process's environment with the peer's own settings over it: a
// setting dropped on the way costs every test that queries a large collection its CPU.
TEST(MongoPeer, FerretDbRunsWithTheInheritedEnvironmentAndItsOwnSettings) {
  SKIP_IF_EXTERNAL_MONGO();
  const MongoPeer& db = SharedMongo();
  // NUL-separated NAME=value entries, with a NUL put in front so that each entry is found whole.
  const std::string env =
      std::string(1, '\0') + peers::ReadFile("/proc/" + std::to_string(db.Pid) + "/environ");
  auto has = [&](const std::string& entry) {
    return env.find(std::string(1, '\0') + entry + std::string(1, '\0')) != std::string::npos;
  };
  EXPECT_TRUE(has("GOGC=400")) << env;
  const char* path = getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_TRUE(has(std::string("PATH=") + path)) << env;
}

TEST(MongoPeer, ParsesAnExternalUri) {
  MongoPeer p;
  std::string err;
  ASSERT_TRUE(ParseMongoUri("mongodb://ops:p%40ss@127.0.0.1:27018/?authSource=admin", &p, &err))
      << err;
  EXPECT_EQ(p.Host, "127.0.0.1");
  EXPECT_EQ(p.Port, 27018);
  EXPECT_EQ(p.User, "ops");
  EXPECT_EQ(p.Password, "p@ss");
  EXPECT_TRUE(p.External);
  StopMongo(p);  // does nothing to an external database

  EXPECT_FALSE(ParseMongoUri("http://127.0.0.1:27017", &p, &err));
  EXPECT_FALSE(err.empty());
}
