// The durable subscription against a real ActiveMQ and database: with it on, the broker keeps
// what is published while the service is down, and the service acknowledges each message only
// once it is done with it, so kills, stops, a broker restart and a database outage lose
// nothing and, since a Create sent again after a restart is found already stored, store nothing
// twice; with it off, what is published while the service is down is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "messaging/wire.h"
#include "support/feed_fixture.h"

using namespace std::chrono_literals;

namespace {

// Sanitizer builds run the service several times slower; the behaviour is the same.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kBurst = 1000;
#else
constexpr int kBurst = 3000;
#endif

struct DurableDb : FeedRigTest {
  std::string log() { return Rig.AllLogs(); }
  void publishPersistent(const std::string& body) {
    std::string err;
    EXPECT_TRUE(Rig.Publish({body}, true, &err)) << err;
  }
};

// What a burst left in the timetable.
struct Tally {
  size_t Documents = 0, Distinct = 0;
  std::vector<std::string> Missing;  // the first few expected UIDs not stored
};

Tally tally(const FeedRig& rig, const std::set<std::string>& want) {
  Tally t;
  std::vector<std::string> uids = StoredUids(rig.Mongo->Uri);
  std::set<std::string> got(uids.begin(), uids.end());
  t.Documents = uids.size();
  t.Distinct = got.size();
  for (const std::string& u : want) {
    if (!got.count(u) && t.Missing.size() < 10) t.Missing.push_back(u);
  }
  return t;
}

// How many messages the logs show stored: each stored message was logged created, or, when its
// run was interrupted before that, logged already stored by a later run, which the broker sends
// it to again. Short of a burst's count, some message of it is not stored yet.
int accountedFor(const std::string& logs) {
  return CountOccurrences(logs, "Database entry created") +
         CountOccurrences(logs, "Database entry already stored");
}

std::set<std::string> uidsOf(char prefix, int n) {
  std::set<std::string> out;
  for (int i = 0; i < n; ++i) out.insert(BurstUid(prefix, i));
  return out;
}

// Runs a burst of kBurst distinct Creates through the durable service while `interrupt` is
// done `times` times, each time once the current run has stored a random share of it;
// `publishFirst` publishes the whole burst before the service starts instead of alongside it. The
// rig then restarts the service as a supervisor would until everything is stored, and the test
// checks that every train is stored exactly once.
void burstWithInterruptions(FeedRig& rig, char prefix, bool publishFirst, int times,
                            const std::function<void(FeedRig&)>& interrupt, const char* what) {
  const Environment env = rig.Env("on");
  const std::vector<std::string> bodies = DistinctCreates(prefix, 0, kBurst);
  const std::set<std::string> want = uidsOf(prefix, kBurst);
  ASSERT_TRUE(rig.StartListening(env)) << rig.AllLogs();
  bool published = false;
  std::string publishErr;
  auto publishAll = [&] {
    // In batches, so the publisher runs alongside the service's restarts.
    published = true;
    for (size_t at = 0; at < bodies.size() && published; at += 100) {
      std::vector<std::string> batch(bodies.begin() + at,
                                     bodies.begin() + std::min(bodies.size(), at + 100));
      published = rig.Publish(batch, true, &publishErr);
    }
  };
  std::thread publisher;
  if (publishFirst) {
    publishAll();
    ASSERT_TRUE(published) << publishErr;
  } else {
    publisher = std::thread(publishAll);
  }

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> share(kBurst / 10, kBurst / 3);
  for (int i = 0; i < times; ++i) {
    int at = share(rng);
    bool reached = rig.Service.WaitForOutput(Stream::Err, "Database entry created", 120s, at);
    if (!reached) break;
    interrupt(rig);
    // Started again by the supervisor loop below, or here so the second interruption falls in
    // a run of its own.
    if (i + 1 < times) {
      rig.Supervise(
          env, [&] { return rig.Service.Running(); }, 120s, 100ms);
      if (!rig.Service.WaitForOutput(Stream::Err, "Subscription to VSTP topic successful", 60s)) {
        break;
      }
    }
  }
  if (publisher.joinable()) publisher.join();
  ASSERT_TRUE(published) << publishErr;

  // A tally reads every stored document back, which on SQLite costs the database a pass over
  // the whole burst, so it waits until the logs account for the burst (accountedFor).
  Tally t;
  bool done = rig.Supervise(
      env,
      [&] {
        if (accountedFor(rig.AllLogs()) < kBurst) return false;
        t = tally(rig, want);
        return t.Missing.empty();
      },
      180s, 2s);
  if (!done) t = tally(rig, want);
  std::string l = rig.AllLogs();
  std::printf("durable burst, %s x%d: %d messages, %zu stored, %zu duplicates\n", what, times,
              kBurst, t.Distinct, t.Documents - t.Distinct);
  ASSERT_TRUE(done) << "missing, e.g. " << (t.Missing.empty() ? "" : t.Missing.front()) << "\n"
                    << l.substr(l.size() > 4000 ? l.size() - 4000 : 0);
  EXPECT_EQ(t.Distinct, want.size());
  // What the broker sent again after each restart was found stored and not inserted twice.
  EXPECT_EQ(t.Documents - t.Distinct, 0u);
}

}  // namespace

TEST_F(DurableDb, OnKeepsWhatIsPublishedWhileTheServiceIsDown) {
  ASSERT_TRUE(Rig.StartListening(Rig.Env("on"))) << log();
  ASSERT_EQ(Rig.StopService(SIGTERM), 1) << log();

  publishPersistent(Fixture("vstp-create-speed.json"));
  ASSERT_TRUE(Rig.StartSubscribed(Rig.Env("on"))) << log();
  EXPECT_EQ(WaitForDocumentCount(Rig.Mongo->Uri, "timetable", R"({"trainUid":"C12345"})", 1, 30s),
            1)
      << log();
  EXPECT_TRUE(Rig.Service.WaitForOutput(Stream::Err, "Database entry created", 10s));
}

TEST_F(DurableDb, OffLosesWhatIsPublishedWhileTheServiceIsDown) {
  for (const char* setting : {"", "On", "on\n"}) {
    SCOPED_TRACE(std::string("DYB_NROD_DURABLE '") + setting + "'");
    ASSERT_TRUE(DropDaybrook(*Rig.Mongo));
    ASSERT_TRUE(Rig.StartListening(Rig.Env(setting))) << log();
    ASSERT_EQ(Rig.StopService(SIGTERM), 1) << log();

    publishPersistent(Fixture("vstp-create-speed.json"));
    ASSERT_TRUE(Rig.StartListening(Rig.Env(setting))) << log();
    // Messages come in order: had the one from the downtime been kept, it would be in before
    // this one.
    publishPersistent(Fixture("vstp-create.json"));
    ASSERT_EQ(WaitForDocumentCount(Rig.Mongo->Uri, "timetable", "{}", 1, 30s), 1) << log();
    EXPECT_EQ(WaitForDocumentCount(Rig.Mongo->Uri, "timetable", R"({"trainUid":"C12345"})", 0, 0ms),
              0);
    EXPECT_EQ(Rig.Log().find("Entry Creation requested for: C12345"), std::string::npos) << log();
    ASSERT_EQ(Rig.StopService(SIGTERM), 1) << log();
  }
}

TEST_F(DurableDb, SlowNothingLostWhenKilled) {
  burstWithInterruptions(
      Rig, 'K', false, 2, [](FeedRig& rig) { rig.Service.Kill(); }, "SIGKILL");
}

TEST_F(DurableDb, SlowNothingLostWhenStopped) {
  burstWithInterruptions(
      Rig, 'T', false, 2, [](FeedRig& rig) { EXPECT_EQ(rig.StopService(SIGTERM), 1); }, "SIGTERM");
}

struct DurableWithStoreDb : DurableDb {
  FeedRigOptions RigOptions() const override {
    FeedRigOptions o;
    o.PersistentBroker = true;
    return o;
  }
};

TEST_F(DurableWithStoreDb, SlowNothingLostWhenTheBrokerRestarts) {
  // The service ends itself 10 s after losing the broker; the rig starts it again.
  burstWithInterruptions(
      Rig, 'B', true, 1,
      [](FeedRig& rig) {
        rig.StopBroker(SIGTERM);
        std::string err;
        EXPECT_TRUE(rig.StartBroker(&err)) << err;
      },
      "broker restart");
}

struct DurableOwnDatabaseDb : DurableDb {
  FeedRigOptions RigOptions() const override {
    FeedRigOptions o;
    o.OwnMongo = true;
    return o;
  }
};

// The database is away for 15 s: past the failed write, the process's end and its restart.
// A longer outage only repeats that round (each restart waits for the driver's 30-second
// server selection first).
constexpr auto kOutage = 15s;

TEST_F(DurableOwnDatabaseDb, SlowDatabaseOutageLosesNothingAndKeepsTheOrder) {
  const Environment env = Rig.Env("on");
  // Services 0-99, each odd one deleted right after its Create: if the order were lost, or a
  // failed message skipped, some odd one would stay or some even one would be missing.
  auto part = [](int from, int to) {
    std::vector<std::string> bodies;
    for (int i = from; i < to; ++i) {
      bodies.push_back(DistinctCreates('D', i, 1).front());
      if (i % 2 == 1) bodies.push_back(DeleteOf('D', i));
    }
    return bodies;
  };
  ASSERT_TRUE(Rig.StartListening(env)) << log();
  std::string err;
  ASSERT_TRUE(Rig.Publish(part(0, 50), true, &err)) << err;
  ASSERT_EQ(WaitForDocumentCount(Rig.Mongo->Uri, "timetable", R"({"trainUid":"D00048"})", 1, 60s),
            1)
      << log();
  ASSERT_TRUE(Rig.Service.WaitForOutput(Stream::Err, "Database entry deleted", 30s, 25));

  StopMongo(Rig.OwnMongo, SIGKILL);
  auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(Rig.Publish(part(50, 100), true, &err)) << err;
  ASSERT_TRUE(Rig.Service.WaitForOutput(Stream::Err, "Database entry failed, skipped service", 60s))
      << log();
  // The failed Create was not acknowledged: the handler leaves and the process ends 10 s later.
  ASSERT_EQ(Rig.Service.WaitExit(30s), 1) << log();
  EXPECT_NE(Rig.Log().find("GOROUTINE: VSTP Message Handler Failed"), std::string::npos);
  // Restarted while the database is still away, as a supervisor would.
  Rig.Supervise(
      env, [&] { return std::chrono::steady_clock::now() >= killed + kOutage; }, kOutage + 10s,
      100ms);
  ASSERT_TRUE(StartMongo(Rig.OwnMongo, &err)) << err;

  std::set<std::string> want;
  for (int i = 0; i < 100; i += 2) want.insert(BurstUid('D', i));
  std::vector<std::string> uids;
  bool done = Rig.Supervise(
      env,
      [&] {
        uids = StoredUids(Rig.Mongo->Uri);
        return std::set<std::string>(uids.begin(), uids.end()) == want;
      },
      120s, 1s);
  ASSERT_TRUE(done) << uids.size() << " stored\n" << log();
  EXPECT_EQ(uids.size(), want.size()) << "a service stored twice";
}

namespace {

// A second instance beside the rig's active one, with the same user and database, as a standby
// runs under its supervisor: refused while the active one holds the client id, and started
// again after each exit.
struct Standby {
  explicit Standby(Environment env) : Env(std::move(env)) {}

  Environment Env;
  ChildProcess Proc;
  std::string EarlierLogs;  // stderr of its earlier runs, oldest first

  // Starts it (again), keeping the log of the run before.
  void Start() {
    if (Proc.Pid > 0) {
      Proc.Kill();
      EarlierLogs += Proc.Output(Stream::Err);
    }
    Proc = ChildProcess();
    StartService(Proc, Env);
  }
  // Starts it again a second after each exit (the supervisor's restart delay) until it has
  // subscribed; false when it has not within the timeout.
  bool TakeOver(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (Proc.WaitForOutput(Stream::Err, "Subscription to VSTP topic successful", 2s)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (!Proc.Running()) {
        std::this_thread::sleep_for(1s);
        Start();
      }
    }
  }
  std::string Logs() const { return EarlierLogs + Proc.Output(Stream::Err); }
};

// Starts the standby while the active instance holds the client id: the broker refuses it.
void startRefusedStandby(Standby& standby) {
  standby.Start();
  ASSERT_EQ(standby.Proc.WaitExit(60s), 1) << standby.Logs();
  EXPECT_NE(standby.Logs().find("Unable to connect to STOMP Client: "), std::string::npos)
      << standby.Logs();
}

// A standby started beside the active instance is refused while that one holds the client id,
// and is restarted as a supervisor would until it takes over once `end` has stopped the active
// one midway through a burst; the burst is then stored whole and once.
void standbyTakesOver(FeedRig& rig, const std::function<void(ChildProcess&)>& end,
                      const char* what) {
  const Environment env = rig.Env("on");
  ASSERT_TRUE(rig.StartListening(env)) << rig.AllLogs();
  Standby standby(env);
  startRefusedStandby(standby);
  if (::testing::Test::HasFatalFailure()) return;

  const int n = kBurst / 3;
  std::string err;
  ASSERT_TRUE(rig.Publish(DistinctCreates('S', 0, n), true, &err)) << err;
  ASSERT_TRUE(rig.Service.WaitForOutput(Stream::Err, "Database entry created", 60s, n / 4))
      << rig.AllLogs();
  end(rig.Service);
  auto killed = std::chrono::steady_clock::now();
  bool tookOver = standby.TakeOver(60s);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  std::printf("standby took over %.1f s after the active instance was %s\n", seconds, what);
  ASSERT_TRUE(tookOver) << standby.Logs();

  const std::set<std::string> want = uidsOf('S', n);
  Tally t;
  auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    // As in a burst: no tally before the logs of both instances account for every message.
    if (accountedFor(rig.AllLogs() + standby.Logs()) >= n) {
      t = tally(rig, want);
      if (t.Missing.empty()) break;
    }
    std::this_thread::sleep_for(1s);
  }
  if (!t.Missing.empty() || t.Documents == 0) t = tally(rig, want);
  EXPECT_TRUE(t.Missing.empty()) << t.Missing.front() << "\n" << standby.Logs();
  EXPECT_EQ(t.Documents - t.Distinct, 0u);
  std::printf("standby after %s: %d messages, %zu stored, %zu duplicates\n", what, n, t.Distinct,
              t.Documents - t.Distinct);
  standby.Proc.Kill();
}

}  // namespace

TEST_F(DurableDb, SlowStandbyTakesOverWhenTheActiveOneDies) {
  standbyTakesOver(
      Rig, [](ChildProcess& active) { active.Kill(); }, "killed");
}

// Frozen, the active instance keeps its socket open but sends nothing: the broker drops it
// once the heart-beats it asked for stop, and the client id goes with it. What is tested is
// between the service and the broker, the same on either database backend, so the suite is
// not one of those run again on PostgreSQL.
struct DurableFrozen : FeedRigTest {};

TEST_F(DurableFrozen, SlowStandbyTakesOverWhenTheActiveOneFreezes) {
  standbyTakesOver(
      Rig, [](ChildProcess& active) { active.SendSignal(SIGSTOP); }, "stopped");
}

// The frozen active instance had a message in hand, before its insert, when it froze: the
// broker hands that message to the standby once it has dropped the frozen one, and the
// standby stores it. Let go on, the frozen one must not store it a second time. The database
// holds the Create's lookup (one of the first after the SUBSCRIBE, so looked up before it is
// inserted) unanswered until the service is frozen, so the answer, nothing stored yet, waits
// for the frozen instance.
struct DurableFrozenOwnDatabase : FeedRigTest {
  FeedRigOptions RigOptions() const override {
    FeedRigOptions o;
    o.OwnMongo = true;
    return o;
  }
};

TEST_F(DurableFrozenOwnDatabase, SlowResumedActiveDoesNotStoreWhatTheStandbyStored) {
  SKIP_IF_EXTERNAL_MONGO();
  const Environment env = Rig.Env("on");
  ASSERT_TRUE(Rig.StartListening(env)) << Rig.AllLogs();
  ASSERT_LT(CountOccurrences(Rig.Log(), "STOMP Message Received"),
            static_cast<int>(kPrefetchWindow))
      << "the Create would fall past the looked-up window";
  Standby standby(env);
  startRefusedStandby(standby);
  if (HasFatalFailure()) return;

  ASSERT_TRUE(FreezeMongo(Rig.OwnMongo));
  std::string err;
  ASSERT_TRUE(Rig.Publish({Fixture("vstp-create.json")}, true, &err)) << err;
  ASSERT_TRUE(Rig.Service.WaitForOutput(Stream::Err, "Entry Creation requested for: ", 30s))
      << Rig.Log();
  // The lookup is logged before it is sent: frozen earlier, the service would send it only
  // once resumed, find the standby's document and take the other path.
  const auto sent = std::chrono::steady_clock::now() + 30s;
  while (MongoBytesUnread(Rig.OwnMongo) == 0 && std::chrono::steady_clock::now() < sent) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(MongoBytesUnread(Rig.OwnMongo), 0) << "the lookup never reached the database";
  // Every thread stopped before the database answers, or the handler could still insert.
  ASSERT_TRUE(Rig.Service.Freeze());
  ASSERT_EQ(::kill(Rig.OwnMongo.Pid, SIGCONT), 0);

  ASSERT_TRUE(standby.TakeOver(90s)) << standby.Logs();
  ASSERT_TRUE(standby.Proc.WaitForOutput(Stream::Err, "Database entry created", 30s))
      << standby.Logs() << "\nthe frozen instance:\n"
      << Rig.Log();
  ASSERT_EQ(WaitForDocumentCount(Rig.Mongo->Uri, "timetable", "{}", 1, 30s), 1) << standby.Logs();

  ASSERT_TRUE(Rig.Service.SendSignal(SIGCONT));
  // It finds its connection gone and leaves through the recovery path.
  EXPECT_EQ(Rig.Service.WaitExit(60s), 1) << Rig.Log();
  const std::string log = Rig.Log();
  EXPECT_EQ(CountOccurrences(log, "Database entry created"), 0) << log;
  EXPECT_TRUE(MessagesInOrder(log, {"STOMP connection may be lost, entry left for redelivery",
                                    "GOROUTINE: VSTP Message Handler Stopped"}))
      << log;
  EXPECT_EQ(WaitForDocumentCount(Rig.Mongo->Uri, "timetable", "{}", 1, 0ms), 1) << log;
  standby.Proc.Kill();
}
