// The metrics listener from outside: scraped by a real Prometheus while the service handles the
// feed, refused at start-up for a bad address, and absent when not asked for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/feed_fixture.h"
#include "support/prometheus_peer.h"
#include "support/stomp_peer.h"

using namespace std::chrono_literals;

namespace {

// Inodes of the sockets in LISTEN state on this host, from /proc/net/tcp and tcp6.
std::set<std::string> listeningInodes() {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string f[10];
      for (std::string& x : f) fields >> x;
      if (f[3] == "0A") out.insert(f[9]);
    }
  }
  return out;
}

// How many of the process's descriptors are listening TCP sockets.
int listeningSocketsOf(pid_t pid) {
  const std::set<std::string> listening = listeningInodes();
  int n = 0;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec || !target.starts_with("socket:[")) continue;
    if (listening.count(target.substr(8, target.size() - 9))) ++n;
  }
  return n;
}

// A listening socket on a free loopback port that records whether anyone connected.
struct SilentListener {
  int Fd = -1;
  int Port = 0;
  SilentListener() {
    Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(Fd, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(Fd, 8);
    ::getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(Fd); }
  bool SomeoneConnected() {
    int c = ::accept(Fd, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }
};

std::string scrape(int port) {
  std::string body;
  EXPECT_EQ(HttpGet(port, "/metrics", &body), 200);
  return body;
}

// What `promtool check metrics` says about a scrape, and its exit status.
std::string promtoolCheck(const std::string& exposition, int* status) {
  std::string dir = MakeTempDir("promtool");
  std::ofstream(dir + "/scrape.txt") << exposition;
  ChildProcess tool;
  std::string err;
  EXPECT_TRUE(tool.Start(
      {"/bin/sh", {"-c", "promtool check metrics < scrape.txt"}, {}, true, dir, ""}, &err))
      << err;
  *status = tool.WaitExit(60s);
  return tool.Output(Stream::Out) + tool.Output(Stream::Err);
}

// The value of one sample line ("name{labels} value") in a scrape, or "<absent>".
std::string sampleValue(const std::string& text, const std::string& series) {
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return "<absent>";
  at += series.size() + 2;
  return text.substr(at, text.find('\n', at) - at);
}

// An open TCP connection to 127.0.0.1:port that the test drives by hand.
struct RawClient {
  int Fd = -1;
  explicit RawClient(int port) {
    Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  }
  ~RawClient() { ::close(Fd); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  // Sends text, then reads until the server closes: what came, and "<no close>" after it when
  // the server has not closed within 30 s.
  std::string Exchange(const std::string& text) const {
    ::send(Fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string out;
    timeval tv{30, 0};
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(Fd, buf, sizeof buf, 0);
      if (n == 0) return out;
      if (n < 0) return out + "<no close>";
      out.append(buf, static_cast<size_t>(n));
    }
  }
};

// The scrapes Prometheus has made of the service so far.
double scrapesMade(const PrometheusPeer& prom) {
  std::string err;
  return QueryPrometheus(prom, "count_over_time(up{job=\"planwright\"}[1h])", &err).value_or(0);
}

// Waits until Prometheus has made n more scrapes; false when it has not within a minute.
bool waitForScrapes(const PrometheusPeer& prom, int n) {
  const double from = scrapesMade(prom);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (scrapesMade(prom) >= from + n) return true;
    std::this_thread::sleep_for(200ms);  // the query's own pace, as WaitForQueryValue's
  }
  return false;
}

struct MetricsFeed : FeedRigTest {};

}  // namespace

TEST_F(MetricsFeed, PrometheusSeesExactlyWhatTheServiceHandled) {
  const int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  Environment env = Rig.Env();
  env["DYB_METRICS_LISTEN"] = "127.0.0.1:" + std::to_string(port);
  const double startedAt = static_cast<double>(std::time(nullptr));
  ASSERT_TRUE(Rig.StartListening(env)) << Rig.Log();
  PrometheusPeer prom;
  std::string err;
  ASSERT_TRUE(StartPrometheus(prom, env["DYB_METRICS_LISTEN"], &err)) << err;

  // Creates, an Update, a Delete, a body over the 1 MiB limit, and a malformed body last, so
  // its log line says every other one is done.
  ASSERT_TRUE(Rig.Publish(
      {Fixture("vstp-create-speed.json"), Fixture("vstp-create.json"), Fixture("vstp-update.json"),
       Fixture("vstp-delete.json"), std::string(1024 * 1024 + 1, ' '), "not json"},
      false, &err))
      << err;
  ASSERT_TRUE(Rig.Service.WaitForOutput(Stream::Err, "Unable to unmarshal message body", 30s))
      << Rig.Log();
  // The probes that found the subscription open are "{}": handled, of no known type.
  const int handled = CountOccurrences(Rig.Log(), "Messages since started: ");
  const int probes = handled - 5;
  ASSERT_GE(probes, 1);

  struct Want {
    std::string Expr;
    double Value;
  };
  const std::vector<Want> wants = {
      {"up{job=\"planwright\"}", 1},
      {"planwright_build_info{version=\"2024.3.0-beta\"}", 1},
      {"planwright_messages_received_total", static_cast<double>(handled)},
      {"planwright_messages_total{transaction=\"create\"}", 2},
      {"planwright_messages_total{transaction=\"update\"}", 1},
      {"planwright_messages_total{transaction=\"delete\"}", 1},
      {"planwright_messages_total{transaction=\"unknown\"}", probes + 1.0},
      {"planwright_messages_unreadable_total", 1},
      {"planwright_messages_dropped_total{reason=\"too_large\"}", 1},
      {"planwright_messages_dropped_total{reason=\"unknown_subscription\"}", 0},
      {"planwright_database_writes_total{operation=\"insert\",result=\"ok\"}", 2},
      {"planwright_database_writes_total{operation=\"insert\",result=\"error\"}", 0},
      {"planwright_database_writes_total{operation=\"delete\",result=\"ok\"}", 1},
      {"planwright_database_writes_total{operation=\"delete\",result=\"error\"}", 0},
      {"planwright_database_write_duration_seconds_count{operation=\"insert\"}", 2},
      {"planwright_database_write_duration_seconds_count{operation=\"delete\"}", 1},
      {"planwright_entries_already_stored_total", 0},
      {"planwright_feed_connected", 1},
      {"planwright_queue_messages", 0},
      {"planwright_last_message_timestamp_seconds > bool " + std::to_string(startedAt - 1), 1},
      {"process_start_time_seconds > bool " + std::to_string(startedAt - 5), 1},
      {"process_resident_memory_bytes > bool 1e6", 1},
      {"process_open_fds > bool 3", 1},
      {"process_cpu_seconds_total > bool 0", 1},
  };
  for (const Want& w : wants) {
    std::string last;
    EXPECT_TRUE(WaitForQueryValue(prom, w.Expr, w.Value, 30s, &last)) << last;
  }

  // The exposition is well-formed, and says nothing of the settings but the version.
  const std::string text = scrape(port);
  int status = -1;
  EXPECT_EQ(promtoolCheck(text, &status), "");
  EXPECT_EQ(status, 0);
  for (const std::string& secret : {Rig.Broker.Password, Rig.Mongo->Password}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // Only /metrics is served.
  std::string body;
  EXPECT_EQ(HttpGet(port, "/", &body), 404);
  EXPECT_EQ(HttpGet(port, "/metrics/other", &body), 404);

  // Once the feed connection ends, the gauge says so at the next scrape.
  Rig.StopBroker(SIGTERM);
  std::string last;
  EXPECT_TRUE(WaitForQueryValue(prom, "planwright_feed_connected", 0, 30s, &last)) << last;
}

TEST(MetricsListener, NoClientHoldsAScrapeOff) {
  // With VSTP off the service needs only the database: the listener is what is tested.
  const int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  Environment env = ServiceEnv(SharedMongo(), nullptr);
  env["DYB_METRICS_LISTEN"] = "127.0.0.1:" + std::to_string(port);
  ChildProcess service;
  StartService(service, env);
  ASSERT_TRUE(service.WaitForOutput(Stream::Err, "Serving metrics on ", 30s))
      << service.Output(Stream::Err);
  PrometheusPeer prom;
  std::string err, last;
  ASSERT_TRUE(StartPrometheus(prom, env["DYB_METRICS_LISTEN"], &err)) << err;
  ASSERT_TRUE(WaitForQueryValue(prom, "up{job=\"planwright\"}", 1, 30s, &last)) << last;

  {
    // One client that connects and says nothing: scraped around, and dropped after its time.
    RawClient idle(port);
    ASSERT_TRUE(waitForScrapes(prom, 3)) << PrometheusLog(prom);
    EXPECT_EQ(idle.Exchange(""), "") << "an idle client is dropped without an answer";
  }
  {
    // 50 at once, each sent half a request and left there, while 50 more scrape.
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 50; ++i) {
      held.push_back(std::make_unique<RawClient>(port));
      ::send(held.back()->Fd, "GET /metrics HTTP/1.1\r\n", 23, MSG_NOSIGNAL);
    }
    std::vector<std::unique_ptr<RawClient>> scrapes;
    for (int i = 0; i < 50; ++i) scrapes.push_back(std::make_unique<RawClient>(port));
    for (const auto& c : scrapes) {
      EXPECT_TRUE(c->Exchange("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
                      .starts_with("HTTP/1.1 200 OK\r\n"));
    }
    ASSERT_TRUE(waitForScrapes(prom, 3)) << PrometheusLog(prom);
  }
  // The HTTP/0.9 form of the request is refused at once rather than left waiting.
  EXPECT_TRUE(RawClient(port).Exchange("GET /metrics\r\n").starts_with("HTTP/1.1 400 "));

  // Every scrape since Prometheus started succeeded (a failed or late one is up 0).
  std::optional<double> lowest =
      QueryPrometheus(prom, "min_over_time(up{job=\"planwright\"}[1h])", &err);
  ASSERT_TRUE(lowest) << err;
  EXPECT_EQ(*lowest, 1) << PrometheusLog(prom);
  const double slowest =
      QueryPrometheus(prom, "max_over_time(scrape_duration_seconds{job=\"planwright\"}[1h])", &err)
          .value_or(-1);
  std::printf("%.0f scrapes, every one answered, the slowest in %.1f ms\n", scrapesMade(prom),
              slowest * 1000);
  service.Kill();
}

TEST(MetricsStartup, BadAddressIsFatalBeforeTheFeed) {
  SilentListener broker;
  SilentListener taken;  // an address already in use
  struct Case {
    std::string Value;
    std::string Reason;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "missing port in address"},
      {"9464", "missing port in address"},
      {":9464", "missing host in address"},
      {"localhost:9464", "host is not an IP address \"localhost\""},
      {"127.0.0.1:0", "invalid port \"0\""},
      {"127.0.0.1:70000", "invalid port \"70000\""},
      {"127.0.0.1:65536", "invalid port \"65536\""},
      {"127.0.0.1:http", "invalid port \"http\""},
      {"127.0.0.1:9464\n", "invalid port \"9464\\n\""},
      {"127.0.0.1:9464,0.0.0.0:80", "too many colons in address"},
      {"::1:9464", "too many colons in address"},
      {"[::1:9464", "missing ']' in address"},
      {"[::1]9464", "unexpected text after ']' in address"},
      {"[localhost]:9464", "invalid IPv6 address \"localhost\""},
      {"127.0.0.1:" + std::to_string(taken.Port), "bind: address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Value);
    Environment env = ServiceEnvForFeed(SharedMongo(), broker.Port, "feeduser", "feedpass");
    env["DYB_METRICS_LISTEN"] = c.Value;
    ChildProcess service;
    StartService(service, env);
    EXPECT_EQ(service.WaitExit(30s), 1);
    std::string log = service.Output(Stream::Err);
    std::string shown = c.Value;
    if (shown.ends_with('\n')) shown = shown.substr(0, shown.size() - 1) + "\\n";
    EXPECT_NE(log.find("FATAL\x1b[0m\thelpers/metrics.cpp:"), std::string::npos) << log;
    EXPECT_NE(log.find("Unable to serve metrics on " + shown + ": " + c.Reason + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Database connection successful"), std::string::npos) << log;
    EXPECT_FALSE(broker.SomeoneConnected());
  }
}

TEST(MetricsStartup, OffByDefaultTheProcessListensNowhere) {
  // With VSTP off the service starts fully against the database alone.
  for (const char* value : {"", "127.0.0.1:PORT"}) {
    SCOPED_TRACE(value);
    Environment env = ServiceEnv(SharedMongo(), nullptr);
    std::string v = value;
    if (!v.empty()) v.replace(v.find("PORT"), 4, std::to_string(FreeLoopbackPort()));
    if (!v.empty()) env["DYB_METRICS_LISTEN"] = v;
    ChildProcess service;
    StartService(service, env);
    ASSERT_TRUE(service.WaitForSignalsCaught(30s)) << service.Output(Stream::Err);
    ASSERT_TRUE(service.WaitForOutput(Stream::Err, "Version up to date in Database", 30s))
        << service.Output(Stream::Err);
    // The listener made with a value is the check's own proof that it can see one.
    EXPECT_EQ(listeningSocketsOf(service.Pid), v.empty() ? 0 : 1);
    service.SendSignal(SIGTERM);
    EXPECT_EQ(service.WaitExit(30s), 1);
  }
}

TEST(MetricsScripted, MessageForNoSubscriptionIsCountedAsDropped) {
  StompPeer peer;
  const int port = FreeLoopbackPort();
  Environment env = ServiceEnvForFeed(SharedMongo(), peer.Port(), "alice", "secret");
  env["DYB_METRICS_LISTEN"] = "127.0.0.1:" + std::to_string(port);
  ChildProcess service;
  StartService(service, env);
  auto conn = peer.Accept(60s);
  ASSERT_TRUE(conn) << service.Output(Stream::Err);
  ASSERT_TRUE(service.WaitForOutput(Stream::Err, "Subscription to VSTP topic successful", 30s));
  EXPECT_EQ(sampleValue(scrape(port), "planwright_feed_connected"), "1");

  conn->SendMessage("99", "/topic/other", "not ours");
  ASSERT_TRUE(service.WaitForOutput(Stream::Err, "MESSAGE for unknown subscription", 30s));
  const std::string text = scrape(port);
  EXPECT_EQ(sampleValue(text, "planwright_messages_dropped_total{reason=\"unknown_subscription\"}"),
            "1")
      << text;
  // Not a message of the feed's: neither handled nor the last message.
  EXPECT_EQ(sampleValue(text, "planwright_messages_received_total"), "0") << text;
  EXPECT_EQ(sampleValue(text, "planwright_last_message_timestamp_seconds"), "0") << text;

  // The broker goes away: the gauge drops at once, before the handler's 10 seconds are out.
  conn->Close();
  ASSERT_TRUE(service.WaitForOutput(Stream::Err, "GOROUTINE: VSTP Message Handler Stopped", 30s));
  EXPECT_EQ(sampleValue(scrape(port), "planwright_feed_connected"), "0");
}

TEST(MetricsStartup, TakenFromTheFileUnlessTheEnvironmentSaysAndNeverDumped) {
  const std::string dir = MakeTempDir("conf");
  const std::string value = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  std::filesystem::create_directories(dir + "/metrics");
  std::ofstream(dir + "/metrics/listen", std::ios::binary) << value;
  Environment env = {
      {"DYB_CONF_DIR", dir},     {"DYB_NROD_USER", "feeduser"}, {"DYB_NROD_PASS", "feedpass"},
      {"DYB_DB_USER", "dbuser"}, {"DYB_DB_PASS", "dbpass"},     {"DYB_DB_HOST", "127.0.0.1"},
      {"DYB_DB_PORT", "1"},      {"DYB_VSTP_ON", "off"},        {"DEBUG", "true"}};
  struct Case {
    const char* Name;
    bool EnvEmpty;
    bool Serving;
  };
  for (const Case& c : {Case{"file", false, true}, Case{"empty environment wins", true, false}}) {
    SCOPED_TRACE(c.Name);
    Environment e = env;
    if (c.EnvEmpty) e["DYB_METRICS_LISTEN"] = "";
    ChildProcess service;
    StartService(service, e);
    ASSERT_TRUE(service.WaitForOutput(Stream::Err, "Database connection successful", 30s))
        << service.Output(Stream::Err);
    EXPECT_EQ(service.Output(Stream::Err).find("Serving metrics on " + value + "/metrics") !=
                  std::string::npos,
              c.Serving)
        << service.Output(Stream::Err);
    std::string body;
    EXPECT_EQ(HttpGet(std::stoi(value.substr(10)), "/metrics", &body, 2s) == 200, c.Serving);
    // The dump keeps its eight lines.
    std::string out = service.Output(Stream::Out);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 8) << out;
    EXPECT_EQ(out.find(value), std::string::npos) << out;
    service.Kill();
  }
}
