/*
 * Runs the service against a broker and a database and keeps the stderr of its successive runs.
 * Start chooses and empties the database and then brings up the broker; it must come before Env,
 * which dereferences the Mongo pointer set there. StartSubscribed, StartListening and Supervise
 * all launch through StartOnce, which replaces the previous run. The free functions at the end
 * make messages with predictable UIDs and read back the stored ones, so that a test can compare
 * the two.
 */
#include "support/feed_fixture.h"

#include <cstdio>
#include <regex>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

void replaceFirst(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

bool FeedRig::Start(FeedRigOptions options, std::string* err) {
  Options = options;
  if (Options.OwnMongo) {
    if (!StartMongo(OwnMongo, err)) return false;
    Mongo = &OwnMongo;
  } else {
    Mongo = &SharedMongo();
  }
  if (!DropDaybrook(*Mongo, err)) return false;
  Broker.Persistent = Options.PersistentBroker;
  return StartBroker(err);
}

void FeedRig::Stop() {
  Service.Kill();
  StopBroker(SIGKILL);
  if (!Broker.Dir.empty()) RemoveTempDir(Broker.Dir);
  if (Options.OwnMongo) {
    StopMongo(OwnMongo, SIGKILL);
    if (!OwnMongo.Dir.empty()) RemoveTempDir(OwnMongo.Dir);
  }
}

Environment FeedRig::Env(const std::string& durable) const {
  Environment e = ServiceEnv(*Mongo, &Broker);
  if (!durable.empty()) e["DYB_NROD_DURABLE"] = durable;
  return e;
}

void FeedRig::StartOnce(const Environment& env) {
  if (Service.Pid > 0) {
    Service.Kill();
    // Read after the kill, so that the run's last output is included, and before Service is
    // replaced below, since Log() reads from that object.
    EarlierLogs.push_back(Log());
  }
  Service = ChildProcess();
  ::StartService(Service, env);
}

bool FeedRig::StartSubscribed(const Environment& env, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    StartOnce(env);
    if (Service.WaitForOutput(Stream::Err, "Subscription to VSTP topic successful", 30s)) {
      return true;
    }
    // Checked only after a whole attempt, so at least one is made and the call can overrun: with a
    // timeout of 60 s, an attempt begun at 59 s may still wait its full 30 s.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
}

bool FeedRig::StartListening(const Environment& env, std::chrono::milliseconds timeout) {
  // Each of the two waits gets the whole timeout, so together they can take twice as long.
  return StartSubscribed(env, timeout) && WaitUntilSubscribed(Service, Broker, timeout);
}

bool FeedRig::Supervise(const Environment& env, const std::function<bool()>& done,
                        std::chrono::milliseconds timeout, std::chrono::milliseconds poll,
                        std::chrono::milliseconds pause) {
  auto deadline = Clock::now() + timeout;
  auto nextCheck = Clock::now();
  for (;;) {
    if (Clock::now() >= nextCheck) {
      if (done()) return true;
      // Counted from the end of done(), so a slow check is still followed by a full pause. The
      // loop ticks every 100 ms, so a poll of 250 ms gives checks about 300 ms apart.
      nextCheck = Clock::now() + poll;
    }
    if (Clock::now() >= deadline) return false;
    if (!Service.Running()) {
      std::this_thread::sleep_for(pause);
      StartOnce(env);
    }
    std::this_thread::sleep_for(100ms);
  }
}

int FeedRig::StopService(int sig, std::chrono::milliseconds timeout) {
  // -1 also stands for a signal that could not be sent.
  if (!SignalService(Service, sig)) return -1;
  return Service.WaitExit(timeout);
}

std::string FeedRig::AllLogs() const {
  std::string all;
  for (const std::string& l : EarlierLogs) all += l;
  return all + Log();
}

bool FeedRig::Publish(const std::vector<std::string>& bodies, bool persistent, std::string* err) {
  std::vector<stomp::Header> headers;
  if (persistent) headers.push_back({"persistent", "true"});
  return PublishBodies(Broker, bodies, err, "/topic/VSTP_ALL", headers);
}

bool FeedRig::StartBroker(std::string* err) { return ::StartBroker(Broker, err); }

void FeedRig::StopBroker(int signal) { ::StopBroker(Broker, signal); }

std::string BurstUid(char prefix, int number) {
  char uid[16];
  // The remainder keeps the number to five digits, so UIDs repeat after 100000: 'C' with 7 and 'C'
  // with 100007 both give C00007.
  std::snprintf(uid, sizeof uid, "%c%05d", prefix, number % 100000);
  return uid;
}

std::vector<std::string> DistinctCreates(char prefix, int first, int n) {
  const std::string base = Fixture("vstp-create-speed.json");
  std::vector<std::string> out;
  for (int i = first; i < first + n; ++i) {
    std::string body = base;
    // The quotes are part of the search, so a longer string containing C12345 is left alone. A
    // fixture without this UID would come back unchanged.
    replaceFirst(body, "\"C12345\"", "\"" + BurstUid(prefix, i) + "\"");
    out.push_back(std::move(body));
  }
  return out;
}

std::string DeleteOf(char prefix, int number) {
  std::string body = Fixture("vstp-delete.json");
  replaceFirst(body, "\"C12345\"", "\"" + BurstUid(prefix, number) + "\"");
  return body;
}

std::vector<std::string> StoredUids(const std::string& mongoUri) {
  static const std::regex uid(R"re("trainUid" : "([^"]*)")re");
  std::vector<std::string> out;
  for (const std::string& doc : FindDocuments(mongoUri, "timetable", "{}")) {
    std::smatch m;
    // A document without a match is left out, so the result can be shorter than the collection;
    // duplicates are kept.
    if (std::regex_search(doc, m, uid)) out.push_back(m[1]);
  }
  return out;
}
