// A real Prometheus server (Debian's `prometheus`) that scrapes one target every second, on a
// free loopback port with its configuration, data and log in a temp folder; and plain HTTP
// GETs on loopback for asking it, or the target, what they hold.
//
//   PrometheusPeer prom;
//   ASSERT_TRUE(StartPrometheus(prom, "127.0.0.1:9464", &err)) << err;
//   EXPECT_TRUE(WaitForQueryValue(prom, "up", 1, 30s, &last)) << last;
//   StopPrometheus(prom);  // also done by the destructor, so a failed test leaves nothing
//
// The server runs as a child of the test process (process.h): it dies with it, and its folder
// goes when the test process exits. Start it from the test's main thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

struct PrometheusPeer {
  int Port = 0;        // the server's HTTP port, picked at the start
  std::string Target;  // host:port it scrapes, as job "planwright"
  pid_t Pid = -1;
  std::string Dir;  // prometheus.yml, data/ and prometheus.log

  PrometheusPeer() = default;
  PrometheusPeer(const PrometheusPeer&) = delete;
  PrometheusPeer& operator=(const PrometheusPeer&) = delete;
  ~PrometheusPeer();
};

// Starts the server scraping target every second (scrape timeout 1 s) and waits until
// /-/ready answers 200.
bool StartPrometheus(PrometheusPeer& peer, const std::string& target, std::string* err);
// Stops it by its pid and waits until it is gone.
void StopPrometheus(PrometheusPeer& peer);
// The server's own log, for failure messages.
std::string PrometheusLog(const PrometheusPeer& peer);

// The value of an instant query whose result is exactly one sample; nullopt with *err saying
// why otherwise (no sample yet, several, an HTTP or query error).
std::optional<double> QueryPrometheus(const PrometheusPeer& peer, const std::string& expr,
                                      std::string* err);
// Polls the query until it gives want or the timeout passes. *last gets the last answer (a
// value or the reason there was none) for the failure message.
bool WaitForQueryValue(const PrometheusPeer& peer, const std::string& expr, double want,
                       std::chrono::milliseconds timeout, std::string* last);

// GET path from 127.0.0.1:port over HTTP/1.0: the status code with the body in *body, or -1
// when no answer came within the timeout.
int HttpGet(int port, const std::string& path, std::string* body,
            std::chrono::milliseconds timeout = std::chrono::seconds(10));
