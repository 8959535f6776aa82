// The timetable server in this process against a real database with the SCHEDULE samples
// imported: its answers are the command line's JSON, each refusal has its status, and it has
// the metrics listener's hardening (idle clients hold no answer off, a slow client is dropped, a
// huge request line is refused).
#include "timetable/server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <simdjson.h>

#include <memory>
#include <string>
#include <vector>

#include "cif/import.h"
#include "db/db_helpers.h"
#include "dbAccess/client.h"
#include "log/log.h"
#include "support/http_client.h"
#include "support/loopback.h"
#include "timetable/answer.h"

using namespace std::chrono_literals;

namespace {

// A server of its own on a free loopback port, through MongoClient. Its threads outlive the
// test, as in the command; they wait idle once it is over.
int startTimetableServer(std::chrono::milliseconds clientTimeout) {
  dyb::Result<dyb::UniqueFd> fd = BindListener({"127.0.0.1", 0, false});
  EXPECT_TRUE(fd) << fd.Error();
  const int port = BoundPort(*fd);
  dyb::Result<> started = ServeTimetable(std::move(fd).Value(), clientTimeout);
  EXPECT_TRUE(started) << started.Error();
  return port;
}

// Points MongoClient at a new client for cfg. The service makes its client once and keeps it,
// closed or not, for the life of the process, and the servers of earlier tests still hold it:
// the one replaced stays reachable in the same way.
void openTimetableClient(const Configuration& cfg) {
  static auto* replaced = new std::vector<DbClient*>;  // never destroyed, as the client isn't
  if (MongoClient) replaced->push_back(MongoClient);
  InitDataAccess(cfg);
}

class TimetableServerDb : public testing::Test {
 protected:
  void SetUp() override {
    Msg.threshold = Level::Info;
    ASSERT_TRUE(timetable::LoadLondonZone());
    const MongoPeer& peer = SharedMongo();
    ASSERT_TRUE(DropDaybrook(peer));
    openTimetableClient(DbConfig(peer));
    dyb::Result<CifImportResult> imported =
        ImportCifFile(std::string(SOURCE_DIR) + "/tests/fixtures/cif-full.jsonl");
    ASSERT_TRUE(imported) << imported.Error();
  }
  void TearDown() override { CloseMongoClient(); }
};

TEST_F(TimetableServerDb, AnswersAreTheCommandsJsonAndRefusalsHaveTheirStatus) {
  const int port = startTimetableServer(kTimetableClientTimeout);
  const timetable::Date day{2025, 5, 20};

  const std::string train = HttpFetch(port, "/v1/trains/Z90001/2025-05-20");
  ASSERT_EQ(HttpStatusOf(train), 200) << train;
  EXPECT_EQ(HttpHeaderOf(train, "Content-Type"), "application/json");
  dyb::Result<TrainAnswer> direct = AnswerTrain("Z90001", day);
  ASSERT_TRUE(direct) << direct.Error();
  EXPECT_EQ(HttpBodyOf(train), TrainJson(*direct));
  // Percent-decoded before it is checked.
  EXPECT_EQ(HttpBodyOf(HttpFetch(port, "/v1/trains/Z9000%31/2025-05-20")), TrainJson(*direct));

  const std::string place = HttpFetch(port, "/v1/locations/XMT/2025-05-20?from=00:00&to=08:00");
  ASSERT_EQ(HttpStatusOf(place), 200) << place;
  dyb::Result<PlaceAnswer> calls = AnswerCalls("XMT", day, {0, 8 * 60});
  ASSERT_TRUE(calls) << calls.Error();
  EXPECT_EQ(HttpBodyOf(place), PlaceJson(*calls));
  EXPECT_NE(HttpBodyOf(place).find("\"Z90001\""), std::string::npos) << place;

  // HEAD: the same head, no body.
  const std::string head = HttpFetch(port, "/v1/trains/Z90001/2025-05-20", "HEAD");
  EXPECT_EQ(HttpStatusOf(head), 200);
  EXPECT_EQ(HttpHeaderOf(head, "Content-Length"), std::to_string(TrainJson(*direct).size()));
  EXPECT_EQ(HttpBodyOf(head), "");

  // A cancelled run is an answer; no schedule, or no such place, is not.
  const std::string cancelled = HttpFetch(port, "/v1/trains/Z90002/2025-05-26");
  EXPECT_EQ(HttpStatusOf(cancelled), 200) << cancelled;
  EXPECT_NE(HttpBodyOf(cancelled).find("\"runs\":false"), std::string::npos) << cancelled;
  struct Case {
    std::string Target, Method;
    int Status;
    std::string Detail;
  };
  const std::vector<Case> cases = {
      {"/v1/trains/Z90001/2025-05-24", "GET", 404,
       "no schedule of train Z90001 runs on 2025-05-24"},
      {"/v1/locations/QQQ/2025-05-20", "GET", 404, "QQQ"},
      {"/v1/locations/XMT/2025-05-20?from=7:00", "GET", 400, "from \\\"7:00\\\" is not a time"},
      {"/v1/trains/Z9000%2F/2025-05-20", "GET", 400, "train UID"},
      {"/v1/trains/Z90001/2025-05-20?x=1", "GET", 400, "no query parameters"},
      {"/v1/nothing", "GET", 404, "no such path"},
      {"/v1/trains/Z90001/2025-05-20", "POST", 405, "only GET and HEAD"},
  };
  for (const Case& c : cases) {
    const std::string got = HttpFetch(port, c.Target, c.Method);
    EXPECT_EQ(HttpStatusOf(got), c.Status) << c.Method << " " << c.Target << "\n" << got;
    EXPECT_EQ(HttpHeaderOf(got, "Content-Type"), "application/problem+json") << c.Target;
    EXPECT_NE(HttpBodyOf(got).find(c.Detail), std::string::npos) << c.Target << "\n" << got;
  }
  EXPECT_EQ(HttpHeaderOf(HttpFetch(port, "/", "DELETE"), "Allow"), "GET, HEAD");

  EXPECT_EQ(HttpStatusOf(HttpFetch(port, "/healthz")), 200);
  const std::string page = HttpFetch(port, "/");
  EXPECT_EQ(HttpStatusOf(page), 200);
  EXPECT_EQ(HttpHeaderOf(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(HttpHeaderOf(page, "Content-Security-Policy").find("default-src 'none'"),
            std::string::npos);
  // The description is JSON and names exactly the two operations.
  const std::string api = HttpBodyOf(HttpFetch(port, "/openapi.json"));
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(api).get(doc), simdjson::SUCCESS);
  simdjson::dom::object paths;
  ASSERT_EQ(doc["paths"].get(paths), simdjson::SUCCESS);
  EXPECT_EQ(paths.size(), 2U);
  EXPECT_EQ(paths["/v1/trains/{uid}/{date}"].error(), simdjson::SUCCESS);
  EXPECT_EQ(paths["/v1/locations/{code}/{date}"].error(), simdjson::SUCCESS);
}

const std::string kTrainRequest = "GET /v1/trains/Z90001/2025-05-20 HTTP/1.1\r\nHost: x\r\n\r\n";

TEST_F(TimetableServerDb, IdleAndHalfSentClientsHoldNoAnswerOff) {
  // Clients are never dropped for time here, so every answer below is the server's own doing.
  const int port = startTimetableServer(10min);
  std::vector<std::unique_ptr<HttpTestClient>> idle;
  for (int i = 0; i < 50; ++i) idle.push_back(std::make_unique<HttpTestClient>(port));
  for (int i = 0; i < 25; ++i) EXPECT_TRUE(idle[i]->Send("GET /v1/trains/Z90001/2025-05-20"));

  // 20 answers at once, all asked before any is read.
  std::vector<std::unique_ptr<HttpTestClient>> asking;
  for (int i = 0; i < 20; ++i) {
    asking.push_back(std::make_unique<HttpTestClient>(port));
    EXPECT_TRUE(asking.back()->Send(kTrainRequest));
  }
  for (auto& c : asking) {
    const std::string answer = c->ReadToClose();
    EXPECT_EQ(HttpStatusOf(answer), 200) << answer;
    EXPECT_EQ(HttpHeaderOf(answer, "Connection"), "close") << answer;
  }
}

// Every worker waits on a database that does not answer (FerretDB frozen): the page and the
// refusals, which need none, are answered all the same, and the waiting answers come once it
// answers again.
TEST_F(TimetableServerDb, ThePageAndRefusalsNeedNoWorker) {
  SKIP_IF_EXTERNAL_MONGO();
  const int port = startTimetableServer(10min);
  ASSERT_EQ(HttpStatusOf(HttpFetch(port, "/v1/trains/Z90001/2025-05-20")), 200);
  const MongoPeer& peer = SharedMongo();
  ASSERT_TRUE(FreezeMongo(peer));
  std::vector<std::unique_ptr<HttpTestClient>> waiting;
  for (int i = 0; i < kTimetableWorkers + 2; ++i) {
    waiting.push_back(std::make_unique<HttpTestClient>(port));
    EXPECT_TRUE(waiting.back()->Send(kTrainRequest));
  }
  const std::string page = HttpFetch(port, "/");
  const std::string refused = HttpFetch(port, "/v1/trains/z90001/2025-05-20");
  ::kill(peer.Pid, SIGCONT);
  EXPECT_EQ(HttpStatusOf(page), 200) << page;
  EXPECT_EQ(HttpStatusOf(refused), 400) << refused;
  for (auto& c : waiting) EXPECT_EQ(HttpStatusOf(c->ReadToClose()), 200);
}

TEST_F(TimetableServerDb, IdleOrLaggingClientIsDroppedAfterItsTime) {
  const int port = startTimetableServer(300ms);
  HttpTestClient idle(port), lagging(port);
  EXPECT_TRUE(lagging.Send("GET /v1/trains/Z90001/2025-05-20 HTTP/1.1\r\n"));
  // Dropped without an answer, and the server serves on.
  EXPECT_EQ(idle.ReadToClose(), "");
  EXPECT_EQ(lagging.ReadToClose(), "");
  HttpTestClient late(port);
  EXPECT_TRUE(late.Send(kTrainRequest));
  EXPECT_EQ(HttpStatusOf(late.ReadToClose()), 200);
}

TEST_F(TimetableServerDb, AHugeRequestLineIsRefusedAtOnce) {
  const int port = startTimetableServer(10min);
  HttpTestClient huge(port);
  huge.Send("GET /v1/trains/" + std::string(kMaxTimetableRequest + 1, 'A'));
  const std::string answer = huge.ReadToClose();
  EXPECT_EQ(HttpStatusOf(answer), 400) << answer;
  EXPECT_EQ(HttpHeaderOf(answer, "Content-Type"), "application/problem+json");
}

// The database out of reach: the answers and the health check say so, without the driver's
// text, within the connection string's server selection.
TEST(TimetableServerTest, ADatabaseThatDoesNotAnswerIs503) {
  Msg.threshold = Level::Fatal;  // the failures' Error entries and their stacks
  ASSERT_TRUE(timetable::LoadLondonZone());
  Configuration cfg;
  cfg.DbHost = "127.0.0.1";
  cfg.DbPort = std::to_string(RefusingLoopbackPort());
  cfg.DbUser = "nobody";
  cfg.DbPass = "secret-password";
  cfg.DbOptions = "serverSelectionTimeoutMS=300";
  openTimetableClient(cfg);
  const int port = startTimetableServer(kTimetableClientTimeout);
  for (const char* target :
       {"/healthz", "/v1/trains/Z90001/2025-05-20", "/v1/locations/XMT/2025-05-20"}) {
    const std::string got = HttpFetch(port, target);
    EXPECT_EQ(HttpStatusOf(got), 503) << target << "\n" << got;
    EXPECT_EQ(HttpHeaderOf(got, "Content-Type"), "application/problem+json") << target;
    EXPECT_NE(got.find("the timetable database did not answer"), std::string::npos) << got;
    EXPECT_EQ(got.find("secret-password"), std::string::npos) << got;
    EXPECT_EQ(got.find("No suitable servers"), std::string::npos) << got;
  }
  // The page needs no database.
  EXPECT_EQ(HttpStatusOf(HttpFetch(port, "/")), 200);
  CloseMongoClient();
  Msg.threshold = Level::Info;
}

}  // namespace
