// The service when its peers fail: a database that goes away and comes back, a broker that is
// killed, a stop signal in the middle of an insert, a burst against a stalled database, and a
// broker that sends garbage.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <csignal>
#include <fstream>
#include <random>
#include <thread>

#include "support/service.h"
#include "support/stomp_peer.h"

using namespace std::chrono_literals;

namespace {

// One MiB of a memory bound, in KiB as /proc reports sizes. Sanitizers shadow every byte and
// hold freed memory back, so their builds get eight times the room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kBoundMiB = 8 * 1024;
#else
constexpr long kBoundMiB = 1024;
#endif

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"), or -1 when the process is gone.
long procStatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The number of timetable documents; -1 on error.
long countTimetable(const std::string& uri) {
  mongoc_client_t* client = KeptClient(uri);
  if (!client) return -1;
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "daybrook", "timetable");
  bson_t filter = BSON_INITIALIZER;
  bson_error_t err;
  int64_t n = mongoc_collection_count_documents(coll, &filter, nullptr, nullptr, nullptr, &err);
  bson_destroy(&filter);
  mongoc_collection_destroy(coll);
  return n;
}

// Polls the service's log until it holds text `want` times, or until the number stops rising
// for `stall`; returns the last number. Cheaper than counting documents, which FerretDB does by
// reading every one of them (seconds for 10,000), slowing the very inserts awaited.
int waitForLogCountWhileRising(ChildProcess& service, const std::string& text, int want,
                               std::chrono::seconds stall) {
  int last = -1;
  auto lastRise = std::chrono::steady_clock::now();
  for (;;) {
    int n = CountOccurrences(service.Output(Stream::Err), text);
    auto now = std::chrono::steady_clock::now();
    if (n > last) {
      last = n;
      lastRise = now;
    }
    if (last >= want || now - lastRise > stall || !service.Running()) return last;
    std::this_thread::sleep_for(500ms);
  }
}

void publish(const BrokerPeer& broker, const std::vector<std::string>& bodies) {
  std::string err;
  ASSERT_TRUE(PublishBodies(broker, bodies, &err)) << err;
}

// The service against a database of its own, which the test may take away.
struct DatabaseFault : ::testing::Test {
  MongoPeer mongo;
  const BrokerPeer* broker = nullptr;
  ChildProcess service;

  void SetUp() override {
    SKIP_IF_EXTERNAL_MONGO();
    std::string err;
    ASSERT_TRUE(StartMongo(mongo, &err)) << err;
    broker = &SharedBroker();
    StartService(service, ServiceEnv(mongo, broker));
    ASSERT_TRUE(WaitUntilSubscribed(service, *broker, 60s)) << log();
  }
  void TearDown() override {
    service.Kill();
    if (mongo.Pid > 0) ::kill(mongo.Pid, SIGCONT);
    StopMongo(mongo, SIGKILL);
  }
  std::string log() { return service.Output(Stream::Err); }
};

}  // namespace

// Inserts during the outage fail (the first at once on its dead connection, the next after the
// server selection time) and are dropped with both error entries; the service carries on and
// stores what comes once the database is back.
TEST_F(DatabaseFault, SlowOutageDropsThoseMessagesAndLaterOnesAreStored) {
  publish(*broker, {Fixture("vstp-create.json")});
  ASSERT_EQ(WaitForDocumentCount(mongo.Uri, "timetable", "{}", 1, 30s), 1) << log();

  StopMongo(mongo, SIGKILL);
  publish(*broker, {Fixture("vstp-create.json"), Fixture("vstp-create-speed.json")});
  ASSERT_TRUE(service.WaitForOutput(Stream::Err, "Database entry failed, skipped service", 120s, 2))
      << log();
  ASSERT_TRUE(service.Running());

  std::string err;
  ASSERT_TRUE(StartMongo(mongo, &err)) << err;
  publish(*broker, {Fixture("vstp-create-speed.json")});
  EXPECT_EQ(WaitForDocumentCount(mongo.Uri, "timetable", "{}", 2, 90s), 2) << log();
  EXPECT_EQ(WaitForDocumentCount(mongo.Uri, "timetable", R"({"trainUid":"C12345"})", 1, 0ms), 1);

  auto msgs = LogMessages(log());
  int at = FindMessage(msgs, "Database entry created");
  for (int i = 0; i < 2; ++i) {
    int failed = FindMessage(msgs, "Unable to insert to database: ", at + 1);
    ASSERT_GT(failed, at) << log();
    at = FindMessage(msgs, "Database entry failed, skipped service", failed + 1);
    ASSERT_GT(at, failed) << log();
  }
  EXPECT_GT(FindMessage(msgs, "Database entry created", at + 1), at) << log();
  EXPECT_EQ(CountOccurrences(log(), "Unable to insert to database: "), 2) << log();
  EXPECT_EQ(CountOccurrences(log(), "FATAL"), 0);
}

// The signal arrives while an insert waits for a database that is gone: the shutdown gives the
// insert its 10 seconds, then finishes in order instead of waiting out the server selection.
TEST_F(DatabaseFault, SigtermDuringAnInsertShutsDownInOrder) {
  StopMongo(mongo, SIGKILL);
  // The first insert fails at once on the pooled connection; the second waits in server
  // selection.
  publish(*broker, {Fixture("vstp-create.json"), Fixture("vstp-create-speed.json")});
  ASSERT_TRUE(service.WaitForOutput(Stream::Err, "Unable to insert to database: ", 30s)) << log();
  ASSERT_TRUE(service.WaitForOutput(Stream::Err, "Entry Creation requested for: C12345", 30s))
      << log();
  ASSERT_TRUE(SignalService(service, SIGTERM));
  // The insert's own server selection would take 30 seconds.
  EXPECT_EQ(service.WaitExit(25s), 1) << log();
  service.Kill();

  auto msgs = LogMessages(log());
  int at = FindMessage(msgs, "Signal received: terminated");
  ASSERT_GE(at, 0) << log();
  for (const char* next :
       {"Closing STOMP Client", "Disconnected STOMP Client", "Closing MongoDB Client"}) {
    int found = FindMessage(msgs, next, at + 1);
    ASSERT_GT(found, at) << next << "\n" << log();
    at = found;
  }
  int closed = FindMessage(msgs, "MongoDB client disconnected.", at + 1);
  if (closed < 0) closed = FindMessage(msgs, "Error disconnecting MongoDB client: ", at + 1);
  ASSERT_GT(closed, at) << log();
  int signalling = FindMessage(msgs, "Signalling to other goroutines", closed + 1);
  ASSERT_GT(signalling, closed) << log();
  EXPECT_GT(FindMessage(msgs, "Program ready to exit", signalling + 1), signalling) << log();
  EXPECT_EQ(CountOccurrences(log(), "FATAL"), 0) << log();
}

// 10,000 messages while the database is stalled: the handler holds one, the subscription's
// queue at most 16, and the rest wait at the broker; the service's memory does not grow with
// the burst, and once the database resumes every message is stored.
TEST_F(DatabaseFault, SlowBurstAgainstAStalledDatabaseStaysBoundedAndLosesNothing) {
  constexpr long kBurst = 10000;
  const std::string body = Fixture("vstp-create.json");
  publish(*broker, {body});
  ASSERT_EQ(WaitForDocumentCount(mongo.Uri, "timetable", "{}", 1, 30s), 1) << log();
  long before = procStatusKb(service.Pid, "VmRSS");
  ASSERT_GT(before, 0);
  int handledBefore = CountOccurrences(log(), "Messages since started: ");

  ASSERT_TRUE(FreezeMongo(mongo));
  ChildProcess publisher;
  ChildOptions opts;
  opts.Binary = PUBLISH_BINARY;
  opts.Args = {"--port",
               std::to_string(broker->Port),
               "--login",
               broker->User,
               "--repeat",
               std::to_string(kBurst),
               std::string(FIXTURES_DIR) + "/vstp-create.json"};
  opts.Env = {{"VSTP_PUBLISH_PASSCODE", broker->Password}};
  std::string err;
  ASSERT_TRUE(publisher.Start(opts, &err)) << err;
  // The broker takes the whole burst; the service cannot store any of it meanwhile.
  EXPECT_EQ(publisher.WaitExit(120s), 0) << publisher.Output(Stream::Err);

  long peak = 0;
  for (int i = 0; i < 10; ++i) {
    peak = std::max(peak, procStatusKb(service.Pid, "VmRSS"));
    std::this_thread::sleep_for(200ms);
  }
  int handledStalled = CountOccurrences(log(), "Messages since started: ") - handledBefore;
  ASSERT_EQ(::kill(mongo.Pid, SIGCONT), 0);
  std::printf("[ figures  ] resident before %ld KiB, during the burst %ld KiB; %d handled\n",
              before, peak, handledStalled);

  // The burst's bodies alone are about 49 MB; holding them would show here.
  EXPECT_LT(peak, 100 * kBoundMiB);
  EXPECT_LT(peak - before, 16 * kBoundMiB)
      << "before " << before << " KiB, peak " << peak << " KiB";
  EXPECT_LE(handledStalled, 2) << "messages handled while the database was stalled";

  EXPECT_EQ(waitForLogCountWhileRising(service, "Database entry created", kBurst + 1, 30s),
            kBurst + 1);
  EXPECT_EQ(countTimetable(mongo.Uri), kBurst + 1);
  EXPECT_TRUE(service.Running());
  EXPECT_EQ(CountOccurrences(log(), "Database entry failed"), 0);
  EXPECT_LT(procStatusKb(service.Pid, "VmHWM"), 100 * kBoundMiB);
}

// A broker killed outright ends the connection like any other loss.
TEST(BrokerFault, KilledBrokerEndsTheProcessThroughTheRecoveryPath) {
  const MongoPeer& mongo = SharedMongo();
  BrokerPeer broker;
  std::string err;
  ASSERT_TRUE(StartBroker(broker, &err)) << err;
  ChildProcess service;
  StartService(service, ServiceEnv(mongo, &broker));
  ASSERT_TRUE(WaitUntilSubscribed(service, broker, 60s)) << service.Output(Stream::Err);

  StopBroker(broker, SIGKILL);
  EXPECT_EQ(service.WaitExit(60s), 1);
  std::string l = service.Output(Stream::Err);
  ASSERT_TRUE(MessagesInOrder(l, kEndAfterLostConnection)) << l;
  EXPECT_EQ(CountOccurrences(l, "FATAL"), 1) << l;
  EXPECT_EQ(l.find("Program ready to exit"), std::string::npos);
  RemoveTempDir(broker.Dir);
}

// Whatever a broker sends after CONNECTED, the service drops the connection once the bytes
// stop making sense or pass the decoder's limits, buffering no more than those limits allow,
// and ends through the recovery path.
TEST(BrokerGarbage, ConnectionEndsWithBoundedMemory) {
  std::mt19937 random(20240325);
  std::string noise(4 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const std::string tenMiB(10 << 20, 'x');
  struct Case {
    const char* Name;
    std::string Bytes;
  };
  const std::vector<Case> cases = {
      {"random bytes", noise},
      // A MESSAGE's over-long header line is read past, up to the same length.
      {"a header line without end",
       "MESSAGE\nsubscription:1\ndestination:" + std::string(130 << 20, 'x')},
      {"a huge content-length",
       "MESSAGE\ndestination:/topic/VSTP_ALL\nsubscription:1\ncontent-length:99999999999\n\n" +
           tenMiB},
      // Past the length up to which an oversize message is read past.
      {"a body without its NUL",
       "MESSAGE\ndestination:/topic/VSTP_ALL\nsubscription:1\n\n" + std::string(130 << 20, 'x')},
  };

  // The cases run side by side: each waits out the same 10-second recovery pause.
  struct Run {
    std::unique_ptr<StompPeer> Peer;
    ChildProcess Service;
    std::shared_ptr<StompPeerConn> Conn;
    std::thread Sender;
    ~Run() {
      if (Conn) Conn->Close();
      if (Sender.joinable()) Sender.join();
    }
  };
  std::vector<Run> runs(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    Run& r = runs[i];
    r.Peer = std::make_unique<StompPeer>();
    StartService(r.Service, ServiceEnvForFeed(SharedMongo(), r.Peer->Port(), "alice", "secret"));
    r.Conn = r.Peer->Accept(60s);
    ASSERT_TRUE(r.Conn) << cases[i].Name << "\n" << r.Service.Output(Stream::Err);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    Run& r = runs[i];
    ASSERT_TRUE(r.Service.WaitForOutput(Stream::Err, "Subscription to VSTP topic successful", 30s))
        << cases[i].Name << "\n"
        << r.Service.Output(Stream::Err);
    // Sending fails once the service has closed the connection.
    r.Sender = std::thread([&r, &bytes = cases[i].Bytes] { r.Conn->SendRaw(bytes); });
  }
  // The peak of each service's own image, read during its recovery pause (wait4's figure
  // would include the test process's, from before the exec).
  std::vector<long> peaks;
  for (size_t i = 0; i < cases.size(); ++i) {
    Run& r = runs[i];
    EXPECT_TRUE(
        r.Service.WaitForOutput(Stream::Err, "GOROUTINE: VSTP Message Handler Stopped", 30s))
        << cases[i].Name << "\n"
        << r.Service.Output(Stream::Err);
    peaks.push_back(procStatusKb(r.Service.Pid, "VmHWM"));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    Run& r = runs[i];
    SCOPED_TRACE(cases[i].Name);
    long peak = peaks[i];
    EXPECT_EQ(r.Service.WaitExit(60s), 1);
    r.Conn->Close();
    r.Sender.join();
    std::string l = r.Service.Output(Stream::Err);
    ASSERT_TRUE(MessagesInOrder(l, kEndAfterLostConnection)) << l;
    EXPECT_EQ(CountOccurrences(l, "STOMP Message Received"), 0) << l;
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 100 * kBoundMiB);
    std::printf("[ figures  ] %s: peak resident %ld KiB, %llu bytes sent\n", cases[i].Name, peak,
                static_cast<unsigned long long>(r.Conn->BytesSent()));
  }
}
