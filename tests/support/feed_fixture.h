// The service against a real ActiveMQ broker and a real database, run as its supervisor would:
// one broker of its own per test (so a durable subscription never outlives the test), the
// shared database or one of its own for tests that take it away, and the service started,
// stopped, killed and restarted with every run's log kept.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/peers.h"
#include "support/process.h"
#include "support/service.h"

struct FeedRigOptions {
  // A FerretDB of the test's own, which it may stop; otherwise the shared one.
  bool OwnMongo = false;
  // A broker that writes persistent messages and durable subscriptions to its store, so they
  // outlive a broker restart.
  bool PersistentBroker = false;
};

struct FeedRig {
  FeedRigOptions Options;
  MongoPeer OwnMongo;
  const MongoPeer* Mongo = nullptr;
  BrokerPeer Broker;
  ChildProcess Service;
  std::vector<std::string> EarlierLogs;  // stderr of every earlier run, oldest first

  // Starts the peers and empties the service's database.
  bool Start(FeedRigOptions options, std::string* err);
  // Kills the service and stops every peer of the rig's own, by pid.
  void Stop();

  // The service's environment; durable is DYB_NROD_DURABLE's value (absent when empty).
  Environment Env(const std::string& durable = "") const;
  // Starts the service (after killing a running one and keeping its log). With a durable
  // subscription the broker may still hold the client id of the run before for a moment and
  // refuse the login; a refused start is tried again until the timeout. False at the timeout.
  bool StartSubscribed(const Environment& env,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // As above, and also waits until the broker routes topic messages to the service.
  bool StartListening(const Environment& env,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Starts the service once, without waiting, keeping the log of the run before.
  void StartOnce(const Environment& env);
  // Acts as the supervisor: starts the service again whenever it has exited (after `pause`,
  // as a supervisor's restart delay), until done() holds or the timeout passes. Checks done()
  // about every `poll`. False at the timeout.
  bool Supervise(const Environment& env, const std::function<bool()>& done,
                 std::chrono::milliseconds timeout, std::chrono::milliseconds poll,
                 std::chrono::milliseconds pause = std::chrono::milliseconds(500));
  // Sends sig and waits for the exit status (-1 when it is still running at the timeout).
  int StopService(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::string Log() const { return Service.Output(Stream::Err); }
  // Every run's log, oldest first.
  std::string AllLogs() const;

  // Publishes bodies to /topic/VSTP_ALL with the feed user, confirmed by receipt; persistent
  // ones as a production feed sends them.
  bool Publish(const std::vector<std::string>& bodies, bool persistent, std::string* err);
  // Starts or stops the broker, keeping its port and (when persistent) its store.
  bool StartBroker(std::string* err);
  void StopBroker(int signal);
};

// A gtest fixture around one FeedRig, started in SetUp and stopped in TearDown.
struct FeedRigTest : ::testing::Test {
  FeedRig Rig;
  virtual FeedRigOptions RigOptions() const { return {}; }
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(Rig.Start(RigOptions(), &err)) << err;
  }
  void TearDown() override { Rig.Stop(); }
};

// Create bodies for distinct services, train UIDs prefix + five digits from first on, made from
// the fixture vstp-create-speed.json (start date 2024-03-25, STP indicator "O").
std::vector<std::string> DistinctCreates(char prefix, int first, int n);
// The Delete of one of those services (same UID, start date and STP indicator).
std::string DeleteOf(char prefix, int number);
std::string BurstUid(char prefix, int number);

// The train UIDs stored in the timetable, one per document, in natural order.
std::vector<std::string> StoredUids(const std::string& mongoUri);
