#include "support/peers.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kStartTimeout = 60s;  // normally 1-2 s; generous for a loaded machine
constexpr auto kStopGrace = 15s;
constexpr int kStartAttempts = 5;  // a freshly picked port can be taken before the peer binds it

const char* const kActiveMqHome = "/usr/share/activemq";
const char* const kActiveMqLog4j2 = "/etc/activemq/instances-available/main/log4j2.properties";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// What a peer's log gained since offset: its current run, when the log is kept over restarts.
std::string readFrom(const std::string& path, size_t offset) {
  std::string text = readFile(path);
  return offset < text.size() ? text.substr(offset) : "";
}

size_t fileSize(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<size_t>(n);
}

// A per-start password, so a peer never mistakes another test run's server on a clashing port
// for its own.
std::string uniquePassword(const char* prefix) {
  static std::atomic<int> n{0};
  return std::string(prefix) + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

std::string tail(const std::string& text, size_t n = 4000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

bool containsNoCase(std::string text, std::string needle) {
  for (auto& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (auto& c : needle) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text.find(needle) != std::string::npos;
}

std::string percentEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string xmlEscape(std::string s) {
  replaceAll(s, "&", "&amp;");  // first, so the entities below stay as they are
  replaceAll(s, "<", "&lt;");
  replaceAll(s, ">", "&gt;");
  replaceAll(s, "\"", "&quot;");
  replaceAll(s, "'", "&apos;");
  return s;
}

void initMongoc() {
  static std::once_flag once;
  std::call_once(once, [] { mongoc_init(); });
}

// The child has exited when this reaps it; then its pid must not be signalled any more.
bool exited(pid_t pid, int* status) { return ReapChild(pid, 0ms, status); }

std::string exitText(int status) {
  return "it exited with status " + std::to_string(ExitCodeOf(status));
}

// ---- FerretDB ----

std::string ferretdbBinary() {
  const char* v = getenv("DYB_TEST_FERRETDB");
  return v != nullptr && *v != '\0' ? v : FERRETDB_BINARY;
}

std::string mongoLogPath(const MongoPeer& p) { return p.Dir + "/ferretdb.log"; }

// Polls until FerretDB answers an authenticated ping, or fails or exits.
bool waitMongoReady(MongoPeer& p, pid_t pid, size_t logStart, std::string* why, bool* exitedEarly) {
  auto deadline = Clock::now() + kStartTimeout;
  std::string lastError = "it never said it was listening";
  // Its own line, so a server of someone else's on the same port does not count.
  const std::string listening = "Listening on TCP " + p.Host + ":" + std::to_string(p.Port);
  for (;;) {
    int status = 0;
    if (exited(pid, &status)) {
      *exitedEarly = true;
      *why = "FerretDB did not start: " + exitText(status);
      return false;
    }
    if (readFrom(mongoLogPath(p), logStart).find(listening) != std::string::npos) {
      if (MongoPing(p.Uri, &lastError)) return true;
    }
    if (Clock::now() >= deadline) {
      *why = "FerretDB not ready within the deadline; last error: " + lastError;
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// ---- ActiveMQ ----

std::string brokerLogPath(const BrokerPeer& p) { return p.Dir + "/broker.log"; }

std::string brokerXml(const BrokerPeer& p) {
  std::string xml = R"(<beans xmlns="http://www.springframework.org/schema/beans"
  xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
  xsi:schemaLocation="http://www.springframework.org/schema/beans
    http://www.springframework.org/schema/beans/spring-beans.xsd
    http://activemq.apache.org/schema/core
    http://activemq.apache.org/schema/core/activemq-core.xsd">
  <!-- Generated for one test run: everything in memory, one STOMP connector, one user. -->
  <broker xmlns="http://activemq.apache.org/schema/core" brokerName="dybtest"
          persistent="false" useJmx="false" dataDirectory="@DATA@">
    <plugins>
      <simpleAuthenticationPlugin anonymousAccessAllowed="false">
        <users>
          <authenticationUser username="@USER@" password="@PASSWORD@" groups="users"/>
        </users>
      </simpleAuthenticationPlugin>
    </plugins>
    <transportConnectors>
      <transportConnector name="stomp" uri="stomp://@HOST@:@PORT@"/>
    </transportConnectors>
  </broker>
</beans>
)";
  replaceAll(xml, "@DATA@", xmlEscape(p.Dir + "/data"));
  replaceAll(xml, "@USER@", xmlEscape(p.User));
  replaceAll(xml, "@PASSWORD@", xmlEscape(p.Password));
  replaceAll(xml, "@HOST@", xmlEscape(p.Host));
  replaceAll(xml, "@PORT@", std::to_string(p.Port));
  return xml;
}

// Debian's ActiveMQ logs through log4j 1.2, which ignores log4j2.properties; this sends its
// log to the console, which is broker.log.
std::string brokerLog4j() {
  return "log4j.rootLogger=INFO, console\n"
         "log4j.logger.org.apache.activemq.spring=WARN\n"
         "log4j.logger.org.springframework=WARN\n"
         "log4j.logger.org.apache.xbean=WARN\n"
         "log4j.appender.console=org.apache.log4j.ConsoleAppender\n"
         "log4j.appender.console.layout=org.apache.log4j.PatternLayout\n"
         "log4j.appender.console.layout.ConversionPattern=%d | %-5p | %m | %c | %t%n\n";
}

bool writeBrokerConf(const BrokerPeer& p, std::string* why) {
  std::error_code ec;
  std::filesystem::create_directories(p.Dir + "/conf", ec);
  std::filesystem::create_directories(p.Dir + "/data", ec);
  if (ec) {
    *why = "cannot make " + p.Dir + "/conf: " + ec.message();
    return false;
  }
  if (!writeFile(p.Dir + "/conf/activemq.xml", brokerXml(p)) ||
      !writeFile(p.Dir + "/conf/log4j.properties", brokerLog4j())) {
    *why = "cannot write the broker configuration in " + p.Dir + "/conf";
    return false;
  }
  std::filesystem::copy_file(kActiveMqLog4j2, p.Dir + "/conf/log4j2.properties",
                             std::filesystem::copy_options::overwrite_existing, ec);
  return true;  // log4j2.properties is only a courtesy for a newer ActiveMQ
}

// One STOMP login; true on CONNECTED.
bool stompLoginWorks(const BrokerPeer& p, std::string* why) {
  int fd = DialLoopback(p.Port, 1s);
  if (fd < 0) {
    *why = "cannot connect";
    return false;
  }
  bool ok = false;
  if (SendBytes(fd, StompConnectFrame(p.User, p.Password))) {
    std::string frame = ReadStompFrame(fd, 5s);
    ok = frame.rfind("CONNECTED\n", 0) == 0;
    if (ok) {
      SendBytes(fd, std::string("DISCONNECT\n\n") + '\0');
    } else {
      *why = frame.empty() ? "no answer to CONNECT" : "answer to CONNECT: " + frame;
    }
  }
  close(fd);
  return ok;
}

bool waitBrokerReady(BrokerPeer& p, pid_t pid, size_t logStart, std::string* why, bool* portClash) {
  auto deadline = Clock::now() + kStartTimeout;
  std::string lastError = "the connector never started";
  for (;;) {
    int status = 0;
    std::string log = readFrom(brokerLogPath(p), logStart);
    if (exited(pid, &status)) {
      *portClash = containsNoCase(log, "address already in use");
      *why = "ActiveMQ did not start: " + exitText(status);
      return false;
    }
    // Its own line, so a broker of someone else's on the same port does not count.
    if (log.find("Connector stomp started") != std::string::npos) {
      if (stompLoginWorks(p, &lastError)) return true;
    } else if (containsNoCase(log, "address already in use")) {
      // The JVM may stay up without its connector; someone else has the port.
      *portClash = true;
      *why = "ActiveMQ could not bind port " + std::to_string(p.Port);
      return false;
    }
    if (Clock::now() >= deadline) {
      *why = "ActiveMQ not ready within the deadline; last error: " + lastError;
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

// ---- FerretDB ----

bool StartMongo(MongoPeer& p, std::string* err) {
  std::string why;
  if (p.External) {
    if (MongoPing(p.Uri, &why)) return true;
    if (err) *err = "the external database does not answer: " + why;
    return false;
  }
  if (p.Pid > 0) return true;
  std::string binary = ferretdbBinary();
  if (access(binary.c_str(), X_OK) != 0) {
    if (err) *err = "no FerretDB at " + binary + " (run scripts/setup, or set DYB_TEST_FERRETDB)";
    return false;
  }
  if (p.Dir.empty()) p.Dir = MakeTempDir("ferretdb");
  if (p.Password.empty()) p.Password = uniquePassword("dybtest");
  const bool freshPort = p.Port == 0;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (freshPort) p.Port = FreeLoopbackPort();
    p.Uri = "mongodb://" + percentEncode(p.User) + ":" + percentEncode(p.Password) + "@" + p.Host +
            ":" + std::to_string(p.Port);
    SpawnOptions opts;
    opts.Binary = binary;
    opts.Args = {"--handler=sqlite",
                 "--sqlite-url=file:" + p.Dir + "/",
                 "--listen-addr=" + p.Host + ":" + std::to_string(p.Port),
                 "--state-dir=" + p.Dir,
                 "--debug-addr=-",
                 "--telemetry=disable",
                 "--test-enable-new-auth",
                 "--setup-database=admin",
                 "--setup-username=" + p.User,
                 "--setup-password=" + p.Password};
    opts.Env = CurrentEnvironment();
    opts.StdoutPath = opts.StderrPath = mongoLogPath(p);
    opts.Append = true;
    size_t logStart = fileSize(mongoLogPath(p));
    pid_t pid = SpawnChild(opts, &why);
    if (pid < 0) break;
    bool exitedEarly = false;
    if (waitMongoReady(p, pid, logStart, &why, &exitedEarly)) {
      p.Pid = pid;
      return true;
    }
    if (!exitedEarly) StopChild(pid, SIGKILL, 0ms);
    if (!(freshPort && containsNoCase(MongoLog(p), "address already in use"))) break;
  }
  if (err) *err = why + "\n--- ferretdb.log ---\n" + tail(MongoLog(p));
  if (freshPort) p.Port = 0;
  return false;
}

void StopMongo(MongoPeer& p, int signal) {
  if (p.External || p.Pid <= 0) return;
  StopChild(p.Pid, signal, kStopGrace);
  p.Pid = -1;
}

std::string MongoLog(const MongoPeer& p) { return p.Dir.empty() ? "" : readFile(mongoLogPath(p)); }

// ---- ActiveMQ ----

bool StartBroker(BrokerPeer& p, std::string* err) {
  if (p.Pid > 0) return true;
  std::string why;
  if (p.Dir.empty()) p.Dir = MakeTempDir("activemq");
  if (p.Password.empty()) p.Password = uniquePassword("feed");
  const bool freshPort = p.Port == 0;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (freshPort) p.Port = FreeLoopbackPort();
    if (!writeBrokerConf(p, &why)) break;
    SpawnOptions opts;
    opts.Binary = "java";
    opts.Args = {"-Xmx256M",
                 std::string("-Dactivemq.home=") + kActiveMqHome,
                 "-Dactivemq.base=" + p.Dir,
                 "-Dactivemq.conf=" + p.Dir + "/conf",
                 "-Dactivemq.data=" + p.Dir + "/data",
                 "-Djava.io.tmpdir=" + p.Dir + "/data",
                 "-Dlog4j.configuration=file:" + p.Dir + "/conf/log4j.properties",
                 "-jar",
                 std::string(kActiveMqHome) + "/bin/activemq.jar",
                 "start",
                 "xbean:file:" + p.Dir + "/conf/activemq.xml"};
    opts.Env = CurrentEnvironment();
    opts.WorkDir = p.Dir;
    opts.StdoutPath = opts.StderrPath = brokerLogPath(p);
    opts.Append = true;
    size_t logStart = fileSize(brokerLogPath(p));
    pid_t pid = SpawnChild(opts, &why);
    if (pid < 0) break;
    bool portClash = false;
    if (waitBrokerReady(p, pid, logStart, &why, &portClash)) {
      p.Pid = pid;
      return true;
    }
    int status = 0;
    if (!exited(pid, &status)) StopChild(pid, SIGKILL, 0ms);
    if (!(freshPort && portClash)) break;
  }
  if (err) *err = why + "\n--- broker.log ---\n" + tail(BrokerLog(p));
  if (freshPort) p.Port = 0;
  return false;
}

void StopBroker(BrokerPeer& p, int signal) {
  if (p.Pid <= 0) return;
  StopChild(p.Pid, signal, kStopGrace);
  p.Pid = -1;
}

std::string BrokerLog(const BrokerPeer& p) {
  return p.Dir.empty() ? "" : readFile(brokerLogPath(p));
}

// ---- Shared peers ----

bool MongoIsExternal() {
  const char* v = getenv("DYB_TEST_MONGO_URI");
  return v != nullptr && *v != '\0';
}

const MongoPeer& SharedMongo() {
  static std::mutex lock;
  static MongoPeer* peer = nullptr;  // never destroyed: the exit hook kills the process
  static std::string failure;
  std::lock_guard<std::mutex> g(lock);
  if (peer != nullptr) return *peer;
  if (!failure.empty()) throw std::runtime_error(failure);
  auto* p = new MongoPeer;
  std::string err;
  bool ok = MongoIsExternal()
                ? ParseMongoUri(getenv("DYB_TEST_MONGO_URI"), p, &err) && StartMongo(*p, &err)
                : StartMongo(*p, &err);
  if (!ok) {
    delete p;
    failure = "shared database peer: " + err;
    throw std::runtime_error(failure);
  }
  peer = p;
  return *peer;
}

const BrokerPeer& SharedBroker() {
  static std::mutex lock;
  static BrokerPeer* peer = nullptr;
  static std::string failure;
  std::lock_guard<std::mutex> g(lock);
  if (peer != nullptr) return *peer;
  if (!failure.empty()) throw std::runtime_error(failure);
  auto* p = new BrokerPeer;
  std::string err;
  if (!StartBroker(*p, &err)) {
    delete p;
    failure = "shared broker peer: " + err;
    throw std::runtime_error(failure);
  }
  peer = p;
  return *peer;
}

// ---- Database helpers ----

bool ParseMongoUri(const std::string& text, MongoPeer* peer, std::string* err) {
  initMongoc();
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(text.c_str(), &error);
  if (uri == nullptr) {
    if (err) *err = std::string("bad database URI: ") + error.message;
    return false;
  }
  const mongoc_host_list_t* host = mongoc_uri_get_hosts(uri);
  if (host == nullptr) {
    mongoc_uri_destroy(uri);
    if (err) *err = "the database URI names no host";
    return false;
  }
  peer->Host = host->host;
  peer->Port = host->port;
  const char* user = mongoc_uri_get_username(uri);
  const char* pass = mongoc_uri_get_password(uri);
  peer->User = user ? user : "";
  peer->Password = pass ? pass : "";
  peer->Uri = text;
  peer->Pid = -1;
  peer->Dir.clear();
  peer->External = true;
  mongoc_uri_destroy(uri);
  return true;
}

namespace {

// A single-threaded client gives up at once on an unreachable server, which suits polling.
mongoc_client_t* quickClient(const std::string& text, std::string* err) {
  initMongoc();
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(text.c_str(), &error);
  if (uri == nullptr) {
    if (err) *err = std::string("bad database URI: ") + error.message;
    return nullptr;
  }
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 2000);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 2000);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, 10000);
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri, &error);
  mongoc_uri_destroy(uri);
  if (client == nullptr && err) *err = std::string("database client: ") + error.message;
  return client;
}

}  // namespace

void DestroyQuietly(mongoc_client_t* client) {
  if (client == nullptr) return;
  // Forgets the client's server sessions, so destroying it sends no "endSessions": FerretDB
  // lacks that command and libmongoc would log a warning on the test's stderr each time.
  mongoc_client_reset(client);
  mongoc_client_destroy(client);
}

bool MongoPing(const std::string& uri, std::string* err) {
  mongoc_client_t* client = quickClient(uri, err);
  if (client == nullptr) return false;
  bson_t* cmd = BCON_NEW("ping", BCON_INT32(1));
  bson_t reply;
  bson_error_t error;
  bool ok = mongoc_client_command_simple(client, "admin", cmd, nullptr, &reply, &error);
  if (!ok && err) *err = error.message;
  bson_destroy(&reply);
  bson_destroy(cmd);
  DestroyQuietly(client);
  return ok;
}

bool DropDatabase(const std::string& uri, const std::string& db, std::string* err) {
  mongoc_client_t* client = quickClient(uri, err);
  if (client == nullptr) return false;
  mongoc_database_t* database = mongoc_client_get_database(client, db.c_str());
  bson_error_t error;
  bool ok = mongoc_database_drop_with_opts(database, nullptr, &error);
  // Dropping what does not exist is fine.
  if (!ok && error.code == 26) ok = true;
  if (!ok && err) *err = error.message;
  mongoc_database_destroy(database);
  DestroyQuietly(client);
  return ok;
}

// ---- Sockets ----

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

int DialLoopback(int port, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    close(fd);
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(20ms);
  }
}

bool WaitForLoopbackPort(int port, std::chrono::milliseconds timeout) {
  int fd = DialLoopback(port, timeout);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool SendBytes(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string ReadStompFrame(int fd, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string frame;
  // One byte at a time, so nothing of the next frame is taken from the socket.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return "";
    pollfd pfd{fd, POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return "";
    char c;
    ssize_t n = recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    if (frame.empty() && (c == '\n' || c == '\r')) continue;  // heart-beats between frames
    frame += c;
    if (c == '\0') return frame;
  }
}

std::string StompHeader(const std::string& frame, const std::string& name) {
  auto headersEnd = frame.find("\n\n");
  std::string head = frame.substr(0, headersEnd);
  std::stringstream lines(head);
  std::string line;
  std::getline(lines, line);  // the command
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  }
  return "<absent>";
}

std::string StompConnectFrame(const std::string& login, const std::string& passcode,
                              const std::string& extraHeaders) {
  return "CONNECT\naccept-version:1.2\nhost:127.0.0.1\nlogin:" + login + "\npasscode:" + passcode +
         "\n" + extraHeaders + "\n" + std::string(1, '\0');
}
