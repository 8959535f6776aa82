// A Create the broker sends again after a restart, against a scripted broker and a real
// database: in durable mode a message of the first window after SUBSCRIBE is stored only when
// no equal document is, and acknowledged either way; in the default mode nothing is checked.
#include <gtest/gtest.h>

#include "support/feed_fixture.h"
#include "support/service.h"
#include "support/stomp_peer.h"

using namespace std::chrono_literals;

namespace {

// One run of the service against the scripted broker: it connects and subscribes, the broker
// delivers bodies in order, and the run has handled each once the service has acknowledged it
// (durable) or counted it (default mode). The run then ends with SIGKILL, before anything the
// service could still say to the broker: the acknowledgements are lost, as in a crash.
struct ScriptedRun {
  ChildProcess Service;
  std::shared_ptr<StompPeerConn> Conn;

  bool Deliver(StompPeer& peer, bool durable, const std::vector<std::string>& bodies) {
    Environment env = ServiceEnvForFeed(SharedMongo(), peer.Port(), "alice", "secret");
    if (durable) env["DYB_NROD_DURABLE"] = "on";
    StartService(Service, env);
    Conn = peer.Accept(60s);
    if (!Conn ||
        !Service.WaitForOutput(Stream::Err, "Subscription to VSTP topic successful", 30s)) {
      return false;
    }
    for (size_t i = 0; i < bodies.size(); ++i) {
      Conn->SendMessage("1", "/topic/VSTP_ALL", bodies[i], {{"ack", "a" + std::to_string(i)}});
    }
    // Without ACKs the end of an insert shows only in the log. The default-mode runs here
    // deliver Creates alone; the count of messages comes before each insert, so waiting for it
    // could kill the service while its last insert is still on the way.
    bool handled = durable ? acked(bodies.size())
                           : Service.WaitForOutput(Stream::Err, "Database entry created", 30s,
                                                   static_cast<int>(bodies.size()));
    Service.Kill();
    return handled;
  }
  // Waits for n ACK frames, the i-th for the i-th message sent; false when one is missing or
  // out of place.
  bool acked(size_t n) {
    for (size_t i = 0; i < n;) {
      auto f = Conn->NextFrame(30s);
      if (!f) return false;
      if (f->Command != "ACK") continue;  // CONNECT, SUBSCRIBE
      const std::string* id = f->Get("id");
      if (!id || *id != "a" + std::to_string(i)) return false;
      ++i;
    }
    return true;
  }
  std::string Log() const { return Service.Output(Stream::Err); }
};

struct Case {
  const char* Name;
  bool Durable;
  std::vector<std::string> FirstRun;   // handled by the run before, never acknowledged
  std::vector<std::string> SecondRun;  // what the broker delivers after the restart
  long Documents;                      // the train's documents left
  int AlreadyStored;                   // "Database entry already stored" in the second run
};

}  // namespace

TEST(Redelivery, ACreateSentAgainIsStoredOnce) {
  ASSERT_TRUE(DropDaybrook(SharedMongo()));
  auto create = [](int n) { return DistinctCreates('R', n, 1).front(); };
  const std::vector<std::string> updates(16, Fixture("vstp-update.json"));
  auto afterUpdates = [&](const std::string& body) {
    std::vector<std::string> v = updates;
    v.push_back(body);
    return v;
  };
  const Case cases[] = {
      {"stored, then sent again", true, {create(1)}, {create(1)}, 1, 1},
      {"stored, sent again, then its Delete",
       true,
       {create(2)},
       {create(2), DeleteOf('R', 2)},
       0,
       1},
      {"never stored, then sent", true, {}, {create(3)}, 1, 0},
      {"default mode, sent twice", false, {}, {create(4), create(4)}, 2, 0},
      {"sent again past the first window", true, {create(5)}, afterUpdates(create(5)), 2, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.Name);
    StompPeer peer;
    if (!c.FirstRun.empty()) {
      ScriptedRun first;
      ASSERT_TRUE(first.Deliver(peer, c.Durable, c.FirstRun)) << first.Log();
    }
    ScriptedRun second;
    ASSERT_TRUE(second.Deliver(peer, c.Durable, c.SecondRun)) << second.Log();
    std::string uid = BurstUid('R', static_cast<int>(i) + 1);
    EXPECT_EQ(WaitForDocumentCount(SharedMongo().Uri, "timetable",
                                   "{\"trainUid\": \"" + uid + "\"}", c.Documents, 0ms),
              c.Documents)
        << second.Log();
    EXPECT_EQ(CountOccurrences(second.Log(), "Database entry already stored"), c.AlreadyStored)
        << second.Log();
  }
}
