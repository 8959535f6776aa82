#include "support/feed_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void replaceFirst(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

// ---- A broker with a store ----
//
// The shared peer code starts ActiveMQ without persistence. This starts the same broker with
// persistence on: the first start goes through StartBroker, which makes the folder, port,
// password and configuration; every start then runs it on that configuration with
// persistent="true".

std::string brokerLogPath(const BrokerPeer& p) { return p.Dir + "/broker.log"; }

bool makePersistent(const BrokerPeer& p, std::string* err) {
  const std::string conf = p.Dir + "/conf/activemq.xml";
  std::string xml = readFile(conf);
  replaceFirst(xml, "persistent=\"false\"", "persistent=\"true\"");
  std::ofstream out(conf, std::ios::binary | std::ios::trunc);
  out << xml;
  if (!out || xml.find("persistent=\"true\"") == std::string::npos) {
    *err = "cannot turn persistence on in " + conf;
    return false;
  }
  return true;
}

bool loginWorks(const BrokerPeer& p) {
  int fd = DialLoopback(p.Port, 1s);
  if (fd < 0) return false;
  bool ok = SendBytes(fd, StompConnectFrame(p.User, p.Password)) &&
            ReadStompFrame(fd, 5s).rfind("CONNECTED\n", 0) == 0;
  if (ok) SendBytes(fd, std::string("DISCONNECT\n\n") + '\0');
  ::close(fd);
  return ok;
}

bool startPersistentBroker(BrokerPeer& p, std::string* err) {
  if (p.Pid > 0) return true;
  if (p.Dir.empty()) {
    if (!StartBroker(p, err)) return false;
    StopBroker(p);
  }
  if (!makePersistent(p, err)) return false;
  const std::string home = "/usr/share/activemq";
  SpawnOptions opts;
  opts.Binary = "java";
  opts.Args = {"-Xmx256M",
               "-Dactivemq.home=" + home,
               "-Dactivemq.base=" + p.Dir,
               "-Dactivemq.conf=" + p.Dir + "/conf",
               "-Dactivemq.data=" + p.Dir + "/data",
               "-Djava.io.tmpdir=" + p.Dir + "/data",
               "-Dlog4j.configuration=file:" + p.Dir + "/conf/log4j.properties",
               "-jar",
               home + "/bin/activemq.jar",
               "start",
               "xbean:file:" + p.Dir + "/conf/activemq.xml"};
  opts.Env = CurrentEnvironment();
  opts.WorkDir = p.Dir;
  opts.StdoutPath = opts.StderrPath = brokerLogPath(p);
  opts.Append = true;
  size_t logStart = readFile(brokerLogPath(p)).size();
  pid_t pid = SpawnChild(opts, err);
  if (pid < 0) return false;
  auto deadline = Clock::now() + 90s;
  while (Clock::now() < deadline) {
    if (ReapChild(pid, 0ms)) {
      *err = "ActiveMQ with a store exited at start\n" + BrokerLog(p);
      return false;
    }
    std::string log = readFile(brokerLogPath(p));
    if (log.size() > logStart &&
        log.find("Connector stomp started", logStart) != std::string::npos && loginWorks(p)) {
      p.Pid = pid;
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  StopChild(pid, SIGKILL, 0ms);
  *err = "ActiveMQ with a store not ready in time\n" + BrokerLog(p);
  return false;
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
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
}

bool FeedRig::StartListening(const Environment& env, std::chrono::milliseconds timeout) {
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
  if (!Service.SendSignal(sig)) return -1;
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

bool FeedRig::StartBroker(std::string* err) {
  return Options.PersistentBroker ? startPersistentBroker(Broker, err) : ::StartBroker(Broker, err);
}

void FeedRig::StopBroker(int signal) { ::StopBroker(Broker, signal); }

std::string BurstUid(char prefix, int number) {
  char uid[16];
  std::snprintf(uid, sizeof uid, "%c%05d", prefix, number % 100000);
  return uid;
}

std::vector<std::string> DistinctCreates(char prefix, int first, int n) {
  const std::string base = Fixture("vstp-create-speed.json");
  std::vector<std::string> out;
  for (int i = first; i < first + n; ++i) {
    std::string body = base;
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
    if (std::regex_search(doc, m, uid)) out.push_back(m[1]);
  }
  return out;
}
