/*
 * Runs a Prometheus server as a child process and questions it through a small HTTP client written
 * on plain sockets. StartPrometheus writes the configuration first and then passes startOnce to
 * StartOnLoopbackPort, which picks p.Port for the attempt and learns from it whether the port was
 * taken. The readiness check, the queries and the polling all go through HttpGet, so they need the
 * port that a start has set. Stopping leaves p.Dir alone, so the log can still be read and a later
 * start reuses the folder.
 */
#include "support/prometheus_peer.h"

#include <poll.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/loopback.h"
#include "support/peer_common.h"
#include "support/process.h"

using namespace std::chrono_literals;
using namespace peers;

namespace {

using Clock = std::chrono::steady_clock;

std::string logPath(const PrometheusPeer& p) { return p.Dir + "/prometheus.log"; }

void writeConfig(const PrometheusPeer& p) {
  std::ofstream(p.Dir + "/prometheus.yml") << "global:\n"
                                              "  scrape_interval: 1s\n"
                                              "  scrape_timeout: 1s\n"
                                              "  evaluation_interval: 1s\n"
                                              "scrape_configs:\n"
                                              "  - job_name: planwright\n"
                                              "    static_configs:\n"
                                              "      - targets: ['"
                                           << p.Target << "']\n";
}

// Makes one attempt on the port already in p.Port and returns only when the server is ready or has
// failed. *portTaken is written only when the child exits by itself, since only then does the log
// tell a port clash from another failure.
pid_t startOnce(PrometheusPeer& p, std::string* why, bool* portTaken) {
  SpawnOptions opts;
  opts.Binary = "prometheus";
  opts.Args = {"--config.file=" + p.Dir + "/prometheus.yml",
               "--storage.tsdb.path=" + p.Dir + "/data",
               "--web.listen-address=127.0.0.1:" + std::to_string(p.Port), "--log.level=warn"};
  opts.WorkDir = p.Dir;
  // Marks where this attempt's output begins in the log. Without it, the search below could find
  // an "address already in use" left by an earlier attempt.
  size_t logStart = 0;
  pid_t pid = SpawnLogged(opts, logPath(p), &logStart, why);
  if (pid < 0) return -1;
  const auto deadline = Clock::now() + kStartTimeout;
  for (;;) {
    std::string body;
    // Until the server listens HttpGet gives -1, and until it is ready some status other than 200;
    // both mean another round.
    if (HttpGet(p.Port, "/-/ready", &body, 1s) == 200) return pid;
    int status = 0;
    if (Exited(pid, &status)) {
      std::string log = ReadFrom(logPath(p), logStart);
      *portTaken = ContainsNoCase(log, "address already in use");
      *why = "prometheus " + ExitText(status);
      return -1;
    }
    if (Clock::now() >= deadline) {
      *why = "prometheus was not ready within the start time-out";
      // Without this the half-started server would keep running, with no pid left in p to stop it
      // by.
      StopChild(pid, SIGKILL, 0ms);
      return -1;
    }
    std::this_thread::sleep_for(50ms);
  }
}

std::string urlEncode(const std::string& s) {
  std::string out;
  // The unsigned type matters twice: isalnum is undefined for negative values, and %02X would
  // print a sign-extended byte with too many digits. As an example, up{a="b"} becomes
  // up%7Ba%3D%22b%22%7D.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

PrometheusPeer::~PrometheusPeer() { StopPrometheus(*this); }

bool StartPrometheus(PrometheusPeer& p, const std::string& target, std::string* err) {
  // A running server is left as it is, even when target differs from the one it scrapes.
  if (p.Pid > 0) return true;
  if (p.Dir.empty()) p.Dir = MakeTempDir("prometheus");
  p.Target = target;
  writeConfig(p);
  std::string why;
  p.Pid = StartOnLoopbackPort(
      &p.Port, [&](std::string* text, bool* taken) { return startOnce(p, text, taken); }, &why);
  if (p.Pid < 0 && err) *err = why + "\n--- prometheus.log ---\n" + Tail(PrometheusLog(p));
  return p.Pid > 0;
}

void StopPrometheus(PrometheusPeer& p) { StopPeer(&p.Pid, SIGTERM); }

std::string PrometheusLog(const PrometheusPeer& p) {
  return p.Dir.empty() ? "" : ReadFile(logPath(p));
}

std::optional<double> QueryPrometheus(const PrometheusPeer& p, const std::string& expr,
                                      std::string* err) {
  std::string body;
  int status = HttpGet(p.Port, "/api/v1/query?query=" + urlEncode(expr), &body);
  if (status != 200) {
    *err = "HTTP " + std::to_string(status) + ": " + body;
    return std::nullopt;
  }
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // get() returns an error code, so a true condition means failure. The parser owns the memory
  // behind doc and must outlive every use of it.
  if (parser.parse(body).get(doc)) {
    *err = "not JSON: " + body;
    return std::nullopt;
  }
  simdjson::dom::array result;
  // simdjson carries a failed lookup along the chain, so a missing "data" or "result" also ends up
  // here.
  if (doc["data"]["result"].get_array().get(result)) {
    *err = "no result: " + body;
    return std::nullopt;
  }
  if (result.size() != 1) {
    *err = std::to_string(result.size()) + " samples: " + body;
    return std::nullopt;
  }
  std::string_view value;
  // A sample's "value" is a pair of time and text, such as [1711360000.5,"1"], so index 1 is read
  // as a string and converted below.
  if ((*result.begin())["value"].at(1).get_string().get(value)) {
    *err = "no value: " + body;
    return std::nullopt;
  }
  return std::strtod(std::string(value).c_str(), nullptr);
}

bool WaitForQueryValue(const PrometheusPeer& p, const std::string& expr, double want,
                       std::chrono::milliseconds timeout, std::string* last) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::string err;
    std::optional<double> v = QueryPrometheus(p, expr, &err);
    *last = expr + " = " + (v ? std::to_string(*v) : err);
    // The comparison is exact, so want should be a number the query can give without rounding. A
    // NaN sample never matches and polls until the deadline.
    if (v && *v == want) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
}

// HTTP/1.0 is asked for so that the server closes the connection after its answer: the end of the
// stream then ends the body, and no length or chunk needs parsing.
int HttpGet(int port, const std::string& path, std::string* body,
            std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  int fd = DialLoopback(port, std::chrono::milliseconds(0));
  if (fd < 0) return -1;
  std::string response;
  if (SendBytes(fd, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) {
    char buf[8192];
    for (;;) {
      // Worked out anew each round, so the timeout bounds the whole read and not each wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd pfd{fd, POLLIN, 0};
      int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      response.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // "HTTP/1.x NNN ..." then headers, a blank line and the body.
  if (response.size() < 12 || response.compare(0, 5, "HTTP/") != 0) return -1;
  size_t split = response.find("\r\n\r\n");
  if (split == std::string::npos) return -1;
  *body = response.substr(split + 4);
  // "HTTP/1.1 " takes nine characters, so the status code starts at offset 9; the length check
  // above ensures its three digits are there.
  return std::atoi(response.c_str() + 9);
}
