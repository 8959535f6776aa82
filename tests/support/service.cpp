/*
 * Prepares the service's environment, starts and signals the binary, and checks its effects from
 * outside. Progress is read from the captured stderr, either by waiting for a text or by parsing
 * it into messages, and stored results come from MongoDB through FindDocuments. A feed test
 * usually starts the service, calls WaitUntilSubscribed and only then publishes, because
 * PublishBodies opens a connection of its own and knows nothing of the service's subscription.
 */
#include "support/service.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <thread>

#include "stomp/conn.h"
#include "support/log_capture.h"

Environment ServiceEnvForFeed(const MongoPeer& mongo, int feedPort, const std::string& user,
                              const std::string& pass) {
  // Passing no broker gives the settings with the feed off and placeholder credentials; the
  // assignments below overwrite those and add the host and port.
  Environment env = ServiceEnv(mongo, nullptr);
  env["DYB_VSTP_ON"] = "on";
  env["DYB_NROD_HOST"] = "127.0.0.1";
  env["DYB_NROD_PORT"] = std::to_string(feedPort);
  env["DYB_NROD_USER"] = user;
  env["DYB_NROD_PASS"] = pass;
  return env;
}

Environment ServiceEnv(const MongoPeer& mongo, const BrokerPeer* broker) {
  // Each call makes a new configuration folder, so services started from separate calls share
  // none.
  Environment env = {
      {"DYB_CONF_DIR", MakeTempDir("conf")},
      {"DYB_DB_HOST", mongo.Host},
      {"DYB_DB_PORT", std::to_string(mongo.Port)},
      {"DYB_DB_USER", mongo.User},
      {"DYB_DB_PASS", mongo.Password},
      {"DYB_NROD_USER", broker ? broker->User : "feeduser"},
      {"DYB_NROD_PASS", broker ? broker->Password : "feedpass"},
      {"DYB_VSTP_ON", broker ? "on" : "off"},
      {"TZ", "UTC"},
  };
  if (broker) {
    env["DYB_NROD_HOST"] = broker->Host;
    env["DYB_NROD_PORT"] = std::to_string(broker->Port);
  }
  return env;
}

void StartService(ChildProcess& child, const Environment& env) {
  std::string err;
  ChildOptions opts;
  opts.Binary = PLANWRIGHT_BINARY;
  opts.Env = env;
  // A failed ASSERT_TRUE returns from this function only. The calling test goes on unless it
  // checks for a fatal failure itself.
  ASSERT_TRUE(child.Start(opts, &err)) << err;
}

bool SignalService(ChildProcess& service, int sig, std::chrono::milliseconds timeout) {
  if (!service.WaitForSignalsCaught(timeout)) return false;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer runs a signal's handler only at points its runtime allows, and once kept a
  // SIGTERM from the service for good (no "Signal received" in 30 s while the service ran on).
  // Here the signal is sent again while the service has not said so; the plain and ASan builds
  // send it once, so a signal the service itself loses still fails there.
  const std::string said = "Signal received: ";
  // Counts what is logged already, so an earlier signal is not taken for this one: with one entry
  // present, the wait below is for a second.
  const int before = CountOccurrences(service.Output(Stream::Err), said);
  if (!service.SendSignal(sig)) return false;
  // Allows three waits of 5 s with a resend after each, so up to four signals and about 15 s. The
  // result is true even if no entry appears, since it tells only that the first signal was sent.
  for (int again = 0; again < 3; ++again) {
    if (service.WaitForOutput(Stream::Err, said, std::chrono::seconds(5), before + 1)) break;
    if (!service.SendSignal(sig)) break;
  }
  return true;
#else
  return service.SendSignal(sig);
#endif
}

std::vector<std::string> FindDocuments(const std::string& uri, const std::string& collection,
                                       const std::string& filterJson, std::string* err) {
  std::vector<std::string> out;
  bson_error_t error;
  mongoc_client_t* client = KeptClient(uri);
  if (!client) {
    if (err) *err = "bad uri";
    return out;
  }
  bson_t* filter = bson_new_from_json(reinterpret_cast<const uint8_t*>(filterJson.data()),
                                      static_cast<ssize_t>(filterJson.size()), &error);
  if (!filter) {
    if (err) *err = error.message;
    return out;
  }
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "daybrook", collection.c_str());
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, nullptr, nullptr);
  const bson_t* doc;
  // doc belongs to the cursor and is valid only until the next step, so each document is turned
  // into text of its own here.
  while (mongoc_cursor_next(cursor, &doc)) {
    char* json = bson_as_relaxed_extended_json(doc, nullptr);
    out.emplace_back(json);
    bson_free(json);
  }
  // mongoc_cursor_next returns false both at the end and on failure, so the cursor has to be asked
  // which it was.
  if (mongoc_cursor_error(cursor, &error) && err) *err = error.message;
  mongoc_cursor_destroy(cursor);
  mongoc_collection_destroy(coll);
  bson_destroy(filter);
  return out;
}

long WaitForDocumentCount(const std::string& uri, const std::string& collection,
                          const std::string& filterJson, long want,
                          std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  long n = -1;
  for (;;) {
    std::string err;
    auto docs = FindDocuments(uri, collection, filterJson, &err);
    // A failed query counts as -1 and not as 0 documents; otherwise waiting for want = 0 would
    // succeed while the database cannot be reached.
    n = err.empty() ? static_cast<long>(docs.size()) : -1;
    // Tested after the query, so even a zero timeout gets one real count.
    if (n == want || std::chrono::steady_clock::now() >= deadline) return n;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool PublishBodies(const BrokerPeer& broker, const std::vector<std::string>& bodies,
                   std::string* err, const std::string& destination,
                   const std::vector<stomp::Header>& headers) {
  stomp::ConnectOptions opts;
  opts.Login = broker.User;
  opts.Passcode = broker.Password;
  auto conn = stomp::Dial(broker.Host, static_cast<uint16_t>(broker.Port), opts);
  if (!conn) {
    *err = conn.Error();
    return false;
  }
  for (const auto& body : bodies) {
    if (auto queued = (*conn)->Send(destination, body, headers); !queued) {
      *err = queued.Error();
      return false;
    }
  }
  // The result rests on this step and not on the sends alone, which is why a caller should not
  // take the bodies as published before it returns true. *err is assigned on success too.
  auto confirmed = (*conn)->Disconnect();
  *err = confirmed.Error();
  return confirmed.Ok();
}

std::vector<std::string> LogMessages(const std::string& stderrText) {
  std::vector<std::string> out;
  for (const auto& e : ParseLogEntries(stderrText)) out.push_back(e.Message);
  return out;
}

int FindMessage(const std::vector<std::string>& messages, const std::string& prefix, int from) {
  for (int i = from; i < static_cast<int>(messages.size()); ++i) {
    if (messages[i].starts_with(prefix)) return i;
  }
  return -1;
}

bool MessagesInOrder(const std::string& stderrText, const std::vector<std::string>& prefixes) {
  const std::vector<std::string> messages = LogMessages(stderrText);
  int from = 0;
  for (const std::string& prefix : prefixes) {
    const int at = FindMessage(messages, prefix, from);
    if (at < 0) return false;
    // Starting after the match keeps one message from serving two prefixes: for messages A, B, A
    // the prefixes A, A match at 0 and 2, while A, A, A fails. An empty prefix list gives true.
    from = at + 1;
  }
  return true;
}

bool WaitUntilSubscribed(ChildProcess& service, const BrokerPeer& broker,
                         std::chrono::milliseconds timeout) {
  using namespace std::chrono_literals;
  if (!service.WaitForOutput(Stream::Err, "Subscription to VSTP topic successful", timeout)) {
    return false;
  }
  // The timeout starts afresh here, so the whole call can take about twice as long as given.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string err;
    if (!PublishBodies(broker, {"{}"}, &err)) return false;
    // A probe that is merely slow is followed by another after 500 ms, so the service may receive
    // more than one. Tests that count messages must allow for that.
    if (service.WaitForOutput(Stream::Err, "STOMP Message Received", 500ms)) return true;
    if (!service.Running()) return false;
  }
  return false;
}
