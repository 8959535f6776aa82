// Disconnecting while the handler may be in the middle of an operation, and operations while
// the database is away.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "dbAccess/access.h"
#include "dbAccess/client.h"
#include "dbAccess/index.h"
#include "dbAccess/pool.h"
#include "db_helpers.h"
#include "support/log_capture.h"
#include "support/sample.h"

using namespace std::chrono_literals;

namespace {

// Polls cond until it holds or the timeout passes.
template <class F>
bool waitFor(F cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

int inFlight() {
  std::lock_guard<std::mutex> g(MongoClient->Lock);
  return MongoClient->InFlight;
}

// Nothing listens there, nor can it while the test runs, so every operation waits out the
// server selection.
Configuration unreachableConfig() {
  Configuration cfg;
  cfg.DbHost = "127.0.0.1";
  cfg.DbPort = std::to_string(RefusingLoopbackPort());
  cfg.DbUser = "dyb";
  cfg.DbPass = "unused-Pw";
  return cfg;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& l : lines) {
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// This process's open TCP sockets connected to the port on loopback, from /proc: the sockets
// of every client, monitor and pooled connection the driver holds there.
int socketsTo(int port) {
  std::set<std::string> inodes;
  std::ifstream tcp("/proc/self/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    size_t colon = remote.find(':');
    if (colon == std::string::npos || std::stoi(remote.substr(colon + 1), nullptr, 16) != port) {
      continue;
    }
    inodes.insert("socket:[" + inode + "]");
  }
  int n = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return -1;
  while (dirent* e = ::readdir(fds)) {
    char target[64];
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = ::readlink(path.c_str(), target, sizeof target - 1);
    if (len > 0 && inodes.count(std::string(target, static_cast<size_t>(len)))) ++n;
  }
  ::closedir(fds);
  return n;
}

// The connection kept between operations goes back to the pool at the close, which then ends
// it: a kept connection left out of the pool would outlive the client with its socket open.
TEST(CloseDb, GivesTheKeptConnectionBackToThePool) {
  SKIP_IF_EXTERNAL_MONGO();  // the sockets counted are those to FerretDB on loopback
  const MongoPeer& peer = SharedMongo();
  // The test's own client to FerretDB (support/mongo_peer.h) stays; the service's must go.
  const int ours = socketsTo(peer.Port);
  InitDataAccess(DbConfig(peer));
  ASSERT_TRUE(PutOneService(SampleService(UniqueUid())));
  ASSERT_TRUE(MongoClient->Kept.has_value());
  EXPECT_GT(socketsTo(peer.Port), ours);
  LogCapture log;
  CloseMongoClient();
  log.Stop();
  ASSERT_TRUE(hasLine(ServiceLines(log), "INFO MongoDB client disconnected.")) << log.Text();
  EXPECT_EQ(socketsTo(peer.Port), ours);
  delete std::exchange(MongoClient, nullptr);
}

TEST(CloseDb, WhileTheHandlerInsertsIsSafeAndLosesNothing) {
  const MongoPeer& peer = SharedMongo();
  for (int round = 0; round < 3; ++round) {
    InitDataAccess(DbConfig(peer));
    std::string uid = UniqueUid();
    std::atomic<int> inserted{0};
    LogCapture log;
    std::thread handler([&] {
      while (PutOneService(SampleService(uid))) ++inserted;
    });
    ASSERT_TRUE(waitFor([&] { return inserted >= 5 + round * 10; }, 30s));
    CloseMongoClient();
    handler.join();
    log.Stop();
    // The service opens its client once, for good; this test opens one per round, so it frees
    // each closed one (LeakSanitizer would report it otherwise).
    delete std::exchange(MongoClient, nullptr);

    std::vector<std::string> lines = ServiceLines(log);
    EXPECT_TRUE(hasLine(lines, "INFO MongoDB client disconnected.")) << log.Text();
    // The one failure is the first insert after the close; the two threads' entries may come
    // in either order.
    std::vector<std::string> errors;
    for (const auto& l : lines) {
      if (l.rfind("ERROR ", 0) == 0) errors.push_back(l);
    }
    EXPECT_EQ(
        errors,
        std::vector<std::string>{"ERROR Unable to insert to database: client is disconnected"})
        << log.Text();
    // Every insert reported as done is stored, and no other.
    EXPECT_EQ(ReadDocs(peer.Uri, kTimetableCollection, "{\"trainUid\": \"" + uid + "\"}").size(),
              static_cast<size_t>(inserted.load()));
  }
}

// One connection is kept between operations; a second operation at the same time borrows
// another from the pool. Both must be back in the pool before the close frees it.
TEST(CloseDb, WhileTwoThreadsInsertFreesBothConnections) {
  const MongoPeer& peer = SharedMongo();
  InitDataAccess(DbConfig(peer));
  std::string uid = UniqueUid();
  std::atomic<int> inserted{0};
  LogCapture log;
  auto inserter = [&] {
    while (PutOneService(SampleService(uid))) ++inserted;
  };
  std::thread first(inserter), second(inserter);
  ASSERT_TRUE(waitFor([&] { return inserted >= 20; }, 30s));
  CloseMongoClient();
  first.join();
  second.join();
  log.Stop();
  delete std::exchange(MongoClient, nullptr);

  std::vector<std::string> lines = ServiceLines(log);
  EXPECT_TRUE(hasLine(lines, "INFO MongoDB client disconnected.")) << log.Text();
  int errors = 0;
  for (const auto& l : lines) errors += l.rfind("ERROR ", 0) == 0;
  EXPECT_EQ(errors, 2) << log.Text();
  EXPECT_EQ(ReadDocs(peer.Uri, kTimetableCollection, "{\"trainUid\": \"" + uid + "\"}").size(),
            static_cast<size_t>(inserted.load()));
}

TEST(CloseDb, SecondCloseFailsAsDisconnected) {
  InitDataAccess(unreachableConfig());
  LogCapture log;
  CloseMongoClient();
  CloseMongoClient();
  log.Stop();
  EXPECT_EQ(ServiceLines(log),
            (std::vector<std::string>{"INFO MongoDB client disconnected.",
                                      "WARN Error disconnecting MongoDB client: client is "
                                      "disconnected"}));
  EXPECT_FALSE(DeleteOneService({"C12345", database::Instant{}, "N"}));
}

// An insert stuck waiting for an unreachable server keeps the pool alive past the close: the
// close gives up after its 10 seconds and the insert later fails on its own.
TEST(Unreachable, CloseGivesUpOnAStuckInsertWithoutFreeingItSlow) {
  InitDataAccess(unreachableConfig());
  std::atomic<bool> finished{false};
  bool result = true;
  LogCapture log;
  std::thread handler([&] {
    result = PutOneService(SampleService("C12345"));
    finished = true;
  });
  ASSERT_TRUE(waitFor([] { return inFlight() == 1; }, 10s));
  CloseMongoClient();
  EXPECT_FALSE(finished) << "the insert ended before the close gave up";
  std::vector<std::string> atClose = ServiceLines(log);
  handler.join();
  CloseMongoClient();
  log.Stop();

  EXPECT_EQ(atClose, std::vector<std::string>{"WARN Error disconnecting MongoDB client: timed "
                                              "out after 10 seconds waiting for operations in "
                                              "progress"});
  EXPECT_FALSE(result);
  std::vector<std::string> lines = ServiceLines(log);
  ASSERT_EQ(lines.size(), 3u) << log.Text();
  EXPECT_EQ(lines[1].rfind("ERROR Unable to insert to database: No suitable servers found", 0), 0u)
      << lines[1];
  EXPECT_EQ(lines[2], "WARN Error disconnecting MongoDB client: client is disconnected");
}

// The pool waits the whole server selection; a single client would give up at once.
TEST(Unreachable, FirstOperationFailsAfterTheServerSelectionTimeSlow) {
  LogCapture log;
  InitDataAccess(unreachableConfig());
  auto start = std::chrono::steady_clock::now();
  std::string unreachable;
  PushVersionToDb(&unreachable);
  auto waited = std::chrono::steady_clock::now() - start;
  // The index step after it does not wait the server selection out a second time.
  EnsureTimetableIndex(unreachable);
  auto indexWaited = std::chrono::steady_clock::now() - start - waited;
  CloseMongoClient();
  log.Stop();

  EXPECT_GE(waited, 29s);
  EXPECT_LT(indexWaited, 15s);
  std::vector<std::string> lines = ServiceLines(log);
  ASSERT_EQ(lines.size(), 4u) << log.Text();
  EXPECT_EQ(lines[0], "INFO Database connection successful");
  EXPECT_EQ(lines[1].rfind("WARN Unable to push version to database: No suitable servers found", 0),
            0u)
      << lines[1];
  EXPECT_EQ(lines[2].rfind("WARN Unable to ensure timetable index: No suitable servers found", 0),
            0u)
      << lines[2];
  EXPECT_EQ(lines[3], "INFO MongoDB client disconnected.");
}

TEST(Unreachable, ServiceGoesOnWhileTheDatabaseIsAwayAndUsesItOnceBackSlow) {
  SKIP_IF_EXTERNAL_MONGO();
  MongoPeer peer;
  std::string err;
  ASSERT_TRUE(StartMongo(peer, &err)) << err;
  InitDataAccess(DbConfig(peer));
  std::string uid = UniqueUid();
  ASSERT_TRUE(PutOneService(SampleService(uid)));

  StopMongo(peer, SIGKILL);
  LogCapture log;
  EXPECT_FALSE(PutOneService(SampleService(uid)));
  EXPECT_FALSE(DeleteOneService({uid, database::InstantFromDate(2024, 3, 25), "O"}));
  log.Stop();
  std::vector<std::string> lines = ServiceLines(log);
  ASSERT_EQ(lines.size(), 2u) << log.Text();
  EXPECT_EQ(lines[0].rfind("ERROR Unable to insert to database: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("ERROR Unable to delete service: ", 0), 0u) << lines[1];

  ASSERT_TRUE(StartMongo(peer, &err)) << err;
  EXPECT_TRUE(PutOneService(SampleService(uid)));
  CloseMongoClient();
  EXPECT_EQ(ReadDocs(peer.Uri, kTimetableCollection, "{\"trainUid\": \"" + uid + "\"}").size(), 2u);
  StopMongo(peer);
}

}  // namespace
