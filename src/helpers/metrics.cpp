/*
 * Keeps the process's Prometheus metrics and turns them into one text page at each scrape.
 * InitMetrics builds the single Metrics object, starts the server on it and only then sets the
 * pointer that the Metric* functions test, so before that, or with no address configured, they do
 * nothing. Registered metrics are updated as events happen, while the feed's and the process's
 * figures are collected when Render runs. InitMetrics has to come before MetricWatchFeed, whose
 * callbacks would otherwise be dropped, and before the counting threads start, since the pointer
 * itself has no lock.
 */
#include "helpers/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "helpers/config_loader.h"
#include "helpers/http_server.h"
#include "helpers/listen_address.h"
#include "helpers/metrics_http.h"
#include "helpers/process_metrics.h"
#include "log/log.h"
#include "planwright_version.h"

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::BuildSummary;
using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Write times run from about a millisecond to the driver's 30-second server selection.
const prometheus::Histogram::BucketBoundaries kWriteBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

// What only the subscription knows, asked at scrape time so it is never stale.
struct FeedCollectable : prometheus::Collectable {
  // The exposer's thread reads the callbacks while the main thread sets them once.
  mutable std::mutex Mu;
  std::function<bool()> Connected;
  std::function<size_t()> Queued;

  static MetricFamily gauge(const char* name, const char* help, double value) {
    MetricFamily f{name, help, MetricType::Gauge, {}};
    ClientMetric m;
    m.gauge.value = value;
    f.metric.push_back(m);
    return f;
  }

  std::vector<MetricFamily> Collect() const override {
    // Held while the callbacks run too, so neither may call MetricWatchFeed, which takes the same
    // non-recursive mutex. Before the callbacks are set, both figures are 0.
    std::lock_guard lk(Mu);
    const bool connected = Connected && Connected();
    const double queued = Queued ? static_cast<double>(Queued()) : 0.0;
    return {
        gauge("planwright_feed_connected",
              "1 from a successful subscription until the feed connection ends.",
              connected ? 1 : 0),
        gauge("planwright_queue_messages", "Messages waiting in the subscription queue.", queued)};
  }
};

// Members are initialised in the order written, so Registry has to stay above the metrics, which
// register with it as they are made. The references point to objects the registry owns and hold as
// long as it does; counting through them needs no look-up by label.
struct Metrics {
  std::shared_ptr<prometheus::Registry> Registry = std::make_shared<prometheus::Registry>();
  std::shared_ptr<FeedCollectable> Feed = std::make_shared<FeedCollectable>();
  std::shared_ptr<ProcessCollectable> Process = std::make_shared<ProcessCollectable>();

  prometheus::Counter& Received = BuildCounter()
                                      .Name("planwright_messages_received_total")
                                      .Help("Messages handled since start.")
                                      .Register(*Registry)
                                      .Add({});
  prometheus::Family<prometheus::Counter>& Transactions =
      BuildCounter()
          .Name("planwright_messages_total")
          .Help("Handled messages by transaction type.")
          .Register(*Registry);
  // One counter per row of kTransactions, indexed as the enum; all shown from the start.
  std::array<prometheus::Counter*, kTransactions.size()> Transaction = [this] {
    // Starts as null pointers, and MetricTransaction uses an entry without a check. The types in
    // kTransactions therefore have to cover 0 to size() - 1: a gap would leave a null pointer, and
    // a larger value would write outside the array.
    std::array<prometheus::Counter*, kTransactions.size()> counters{};
    for (const TransactionName& t : kTransactions) {
      counters[static_cast<size_t>(t.Type)] =
          &Transactions.Add({{"transaction", std::string(t.Label)}});
    }
    return counters;
  }();
  prometheus::Counter& Unreadable = BuildCounter()
                                        .Name("planwright_messages_unreadable_total")
                                        .Help("Message bodies that could not be read.")
                                        .Register(*Registry)
                                        .Add({});
  prometheus::Family<prometheus::Counter>& Dropped =
      BuildCounter()
          .Name("planwright_messages_dropped_total")
          .Help("Messages never handed to the handler, by reason.")
          .Register(*Registry);
  // Made at the start, these show as 0 before the first drop, and MetricDropped can count them
  // without a look-up in the family.
  prometheus::Counter& TooLarge = Dropped.Add({{"reason", "too_large"}});
  prometheus::Counter& UnknownSubscription = Dropped.Add({{"reason", "unknown_subscription"}});
  prometheus::Family<prometheus::Counter>& Writes =
      BuildCounter()
          .Name("planwright_database_writes_total")
          .Help("Timetable writes by operation and result.")
          .Register(*Registry);
  prometheus::Counter& InsertOk = Writes.Add({{"operation", "insert"}, {"result", "ok"}});
  prometheus::Counter& InsertError = Writes.Add({{"operation", "insert"}, {"result", "error"}});
  prometheus::Counter& DeleteOk = Writes.Add({{"operation", "delete"}, {"result", "ok"}});
  prometheus::Counter& DeleteError = Writes.Add({{"operation", "delete"}, {"result", "error"}});
  prometheus::Family<prometheus::Histogram>& WriteTimes =
      BuildHistogram()
          .Name("planwright_database_write_duration_seconds")
          .Help("Time of each timetable write.")
          .Register(*Registry);
  // The bounds are upper limits in seconds: a write of 0.03 s is first counted in the bucket up to
  // 0.05, and one of 40 s only in the +Inf bucket that the library adds.
  prometheus::Histogram& InsertTime = WriteTimes.Add({{"operation", "insert"}}, kWriteBuckets);
  prometheus::Histogram& DeleteTime = WriteTimes.Add({{"operation", "delete"}}, kWriteBuckets);
  prometheus::Counter& AlreadyStored = BuildCounter()
                                           .Name("planwright_entries_already_stored_total")
                                           .Help("Redelivered entries found already stored.")
                                           .Register(*Registry)
                                           .Add({});
  prometheus::Family<prometheus::Counter>& DeadLetters =
      BuildCounter()
          .Name("planwright_dead_letters_total")
          .Help("Messages not used and kept in the dead letters, by reason.")
          .Register(*Registry);
  prometheus::Gauge& LastMessage =
      BuildGauge()
          .Name("planwright_last_message_timestamp_seconds")
          .Help("Unix time of the last MESSAGE received; 0 before the first.")
          .Register(*Registry)
          .Add({});

  // The scrapes themselves, under the names prometheus-cpp's own exposer gave them.
  prometheus::Counter& ScrapedBytes = BuildCounter()
                                          .Name("exposer_transferred_bytes_total")
                                          .Help("Transferred bytes to metrics services")
                                          .Register(*Registry)
                                          .Add({});
  prometheus::Counter& Scrapes = BuildCounter()
                                     .Name("exposer_scrapes_total")
                                     .Help("Number of times metrics were scraped")
                                     .Register(*Registry)
                                     .Add({});
  prometheus::Summary& ScrapeTimes =
      BuildSummary()
          .Name("exposer_request_latencies")
          .Help("Latencies of serving scrape requests, in microseconds")
          .Register(*Registry)
          .Add({}, prometheus::Summary::Quantiles{{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}});

  // One exposition of everything, on the listener's thread.
  std::string Render() {
    const auto started = std::chrono::steady_clock::now();
    std::vector<MetricFamily> families = Registry->Collect();
    // Feed and Process are not in the registry, so their families have to be collected here and
    // appended to be on the page.
    for (const prometheus::Collectable* c :
         {static_cast<const prometheus::Collectable*>(Feed.get()),
          static_cast<const prometheus::Collectable*>(Process.get())}) {
      std::vector<MetricFamily> more = c->Collect();
      std::move(more.begin(), more.end(), std::back_inserter(families));
    }
    std::string text = prometheus::TextSerializer().Serialize(families);
    // Counted after the text is made, so a page shows the scrapes before it: the first reports
    // exposer_scrapes_total as 0, the second as 1.
    Scrapes.Increment();
    ScrapedBytes.Increment(static_cast<double>(text.size()));
    ScrapeTimes.Observe(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
            .count());
    return text;
  }

  Metrics() {
    BuildGauge()
        .Name("planwright_build_info")
        .Help("Which build runs; always 1.")
        .Register(*Registry)
        .Add({{"version", PLANWRIGHT_VERSION}})
        .Set(1);
  }
};

// Set once on the main thread before the threads that count are started; never freed, since
// detached threads may count until the process exits.
Metrics* metrics = nullptr;

}  // namespace

void InitMetrics(const Configuration& cfg) {
  const std::string& value = cfg.MetricsListen;
  if (value.empty()) return;
  dyb::Result<ListenAddress> address = ParseListenAddress(value);
  // Starts out as the address's failure, so the one test below reports whichever step failed; a
  // valid address replaces it with the result of binding.
  dyb::Result<dyb::UniqueFd> listener = dyb::Fail(address.Error());
  if (address) listener = BindListener(*address);
  // The listener's value is taken further down without another test, which relies on Fatal not
  // returning.
  if (!listener) Msg.Fatal("Unable to serve metrics on ", value, ": ", listener.Error());

  auto m = std::make_unique<Metrics>();
  // The handler captures the object's own address, not the global: a scrape can come as soon as
  // the server has started, before metrics is set.
  Metrics* serving = m.get();
  dyb::Result<> started =
      ServeMetrics(std::move(listener).Value(), [serving] { return serving->Render(); });
  if (!started) Msg.Fatal("Unable to serve metrics on ", value, ": ", started.Error());
  // Ownership is given up here on purpose: the server's handler and the counting threads use the
  // object until the process exits, and the unique_ptr would destroy it when this function
  // returns.
  metrics = m.release();
  Msg.Info("Serving metrics on ", ListeningPort(*address), "/metrics");
}

// The callbacks are kept until replaced and run on the thread that makes the page, so what they
// capture has to live as long and bear being called from there.
void MetricWatchFeed(std::function<bool()> connected, std::function<size_t()> queued) {
  if (!metrics) return;
  std::lock_guard lk(metrics->Feed->Mu);
  metrics->Feed->Connected = std::move(connected);
  metrics->Feed->Queued = std::move(queued);
}

void MetricMessageArrived() {
  if (!metrics) return;
  // The wall clock, as the figure is a Unix time; write times use steady_clock, which a change of
  // the system time does not move.
  metrics->LastMessage.Set(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void MetricMessageReceived() {
  if (metrics) metrics->Received.Increment();
}

void MetricTransaction(Transaction type) {
  if (metrics) metrics->Transaction[static_cast<size_t>(type)]->Increment();
}

void MetricUnreadable() {
  if (metrics) metrics->Unreadable.Increment();
}

namespace {

// A label value from one of the service's fixed reasons: the words in snake case.
std::string snakeCase(std::string_view reason) {
  std::string label(reason);
  for (char& c : label) {
    if (c == ' ') c = '_';
  }
  return label;
}

}  // namespace

void MetricDropped(std::string_view reason) {
  if (!metrics) return;
  const std::string label = snakeCase(reason);
  if (label == "too_large") {
    metrics->TooLarge.Increment();
  } else if (label == "unknown_subscription") {
    metrics->UnknownSubscription.Increment();
  } else {
    // A further limit's own word; the family adds it under its lock, once.
    metrics->Dropped.Add({{"reason", label}}).Increment();
  }
}

void MetricDeadLetter(std::string_view reason) {
  if (!metrics) return;
  // Add gives back the existing counter when the label was seen before, so equal reasons share one
  // series. Each new reason makes a series that stays, which is why outside text must not get
  // here.
  metrics->DeadLetters.Add({{"reason", snakeCase(reason)}}).Increment();
}

// Metrics have to be on at both calls or at neither: if they were set up in between,
// MetricWriteTime would measure from the zero time and observe the clock's whole reading as one
// write.
MetricTime MetricWriteStart() { return metrics ? std::chrono::steady_clock::now() : MetricTime{}; }

void MetricWriteTime(MetricOp op, MetricTime started) {
  if (!metrics) return;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  (op == MetricOp::Insert ? metrics->InsertTime : metrics->DeleteTime).Observe(seconds);
}

void MetricCount(MetricEvent event) {
  if (!metrics) return;
  // There is no default, so an enumerator added without a case of its own would go uncounted;
  // compilers that warn on unhandled enumerators point it out.
  switch (event) {
    case MetricEvent::None:
      return;
    case MetricEvent::InsertOk:
      return metrics->InsertOk.Increment();
    case MetricEvent::InsertError:
      return metrics->InsertError.Increment();
    case MetricEvent::DeleteOk:
      return metrics->DeleteOk.Increment();
    case MetricEvent::DeleteError:
      return metrics->DeleteError.Increment();
    case MetricEvent::AlreadyStored:
      return metrics->AlreadyStored.Increment();
  }
}
