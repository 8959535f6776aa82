#include "support/mongo_peer.h"

#include <glob.h>
#include <mongoc/mongoc.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/loopback.h"
#include "support/peer_common.h"
#include "support/process.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace peers;

namespace {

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

// The parsed URI, or nullptr with why in *err.
mongoc_uri_t* newUri(const std::string& text, std::string* err) {
  static std::once_flag once;
  std::call_once(once, [] { mongoc_init(); });
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(text.c_str(), &error);
  if (uri == nullptr && err) *err = std::string("bad database URI: ") + error.message;
  return uri;
}

// A single-threaded client gives up at once on an unreachable server, which suits polling.
mongoc_client_t* quickClient(const std::string& text, std::string* err) {
  mongoc_uri_t* uri = newUri(text, err);
  if (uri == nullptr) return nullptr;
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 2000);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 2000);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, 10000);
  bson_error_t error;
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri, &error);
  mongoc_uri_destroy(uri);
  if (client == nullptr && err) *err = std::string("database client: ") + error.message;
  return client;
}

std::string ferretdbBinary() {
  const char* v = getenv("DYB_TEST_FERRETDB");
  return v != nullptr && *v != '\0' ? v : FERRETDB_BINARY;
}

std::string mongoLogPath(const MongoPeer& p) { return p.Dir + "/ferretdb.log"; }

// --- The PostgreSQL backend -------------------------------------------------------------------

const char* const kPgUser = "postgres";
const char* const kPgDatabase = "ferretdb";

std::string pgDir(const MongoPeer& p) { return p.Dir + "/postgresql"; }
std::string pgLogPath(const MongoPeer& p) { return pgDir(p) + "/postgresql.log"; }

// A tool of the newest PostgreSQL installed, or "" when there is none.
std::string pgTool(const char* name) {
  glob_t g;
  std::string found;
  std::string pattern = std::string("/usr/lib/postgresql/*/bin/") + name;
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
    found = g.gl_pathv[g.gl_pathc - 1];
  }
  globfree(&g);
  return found;
}

// The user the server runs as: postgres when the test process is root, else the test's own.
std::string pgRunAs() { return geteuid() == 0 ? kPgUser : ""; }

// Runs a PostgreSQL tool to its end; false with its output in *why unless it exits with 0.
bool runPgTool(const MongoPeer& p, const std::string& tool, const std::vector<std::string>& args,
               const std::string& user, std::string* why) {
  SpawnOptions opts;
  opts.Binary = pgTool(tool.c_str());
  opts.Args = args;
  opts.Env = CurrentEnvironment();
  opts.WorkDir = pgDir(p);  // the postgres user may not enter the test's own folder
  opts.User = user;
  opts.StdoutPath = opts.StderrPath = pgDir(p) + "/" + tool + ".log";
  pid_t pid = SpawnChild(opts, why);
  if (pid < 0) return false;
  int status = 0;
  if (!ReapChild(pid, kStartTimeout, &status)) {
    StopChild(pid, SIGKILL, std::chrono::milliseconds(0));
    *why = tool + " did not finish in time";
    return false;
  }
  if (ExitCodeOf(status) == 0) return true;
  *why = tool + " failed, " + ExitText(status) + ":\n" + Tail(ReadFile(opts.StdoutPath));
  return false;
}

// A fresh cluster in <Dir>/postgresql/data, owned by the user the server runs as.
bool initPostgres(const MongoPeer& p, std::string* why) {
  const std::string dir = pgDir(p), user = pgRunAs();
  if (mkdir(dir.c_str(), 0700) != 0 || mkdir((dir + "/socket").c_str(), 0700) != 0) {
    *why = "cannot make " + dir + ": " + strerror(errno);
    return false;
  }
  if (!user.empty()) {
    struct passwd* pw = getpwnam(user.c_str());
    if (pw == nullptr) {
      *why = "no user " + user;
      return false;
    }
    // The peer's folder is root's; postgres only needs to pass through it.
    if (chmod(p.Dir.c_str(), 0711) != 0 || chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0 ||
        chown((dir + "/socket").c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      *why = "cannot hand " + dir + " to " + user + ": " + strerror(errno);
      return false;
    }
  }
  if (!runPgTool(p, "initdb",
                 {"-D", dir + "/data", "-U", kPgUser, "--auth=trust", "--no-sync",
                  "--no-instructions", "-E", "UTF8", "--locale=C"},
                 user, why)) {
    return false;
  }
  // Trust, and only from loopback and the private socket.
  std::ofstream hba(dir + "/data/pg_hba.conf", std::ios::trunc);
  hba << "local all all trust\nhost all all 127.0.0.1/32 trust\n";
  return hba.good();
}

// Starts the server on p.PgPort and waits until it takes connections.
pid_t startPostgresOnce(MongoPeer& p, std::string* why, bool* portTaken) {
  const std::string dir = pgDir(p);
  SpawnOptions opts;
  opts.Binary = pgTool("postgres");
  // A test's data must outlive a killed server, not the machine: each commit is written out
  // (synchronous_commit stays on) but never synced.
  opts.Args = {"-D", dir + "/data",   "-p", std::to_string(p.PgPort),
               "-k", dir + "/socket", "-c", "listen_addresses=127.0.0.1",
               "-c", "fsync=off",     "-c", "full_page_writes=off"};
  opts.WorkDir = dir;
  opts.User = pgRunAs();
  size_t logStart = 0;
  pid_t pid = SpawnLogged(opts, pgLogPath(p), &logStart, why);
  if (pid < 0) return -1;
  auto deadline = Clock::now() + kStartTimeout;
  for (;;) {
    std::string log = ReadFrom(pgLogPath(p), logStart);
    if (log.find("database system is ready to accept connections") != std::string::npos) {
      return pid;
    }
    int status = 0;
    if (Exited(pid, &status)) {
      *why = "PostgreSQL did not start: " + ExitText(status);
      *portTaken = ContainsNoCase(log, "address already in use");
      return -1;
    }
    if (Clock::now() >= deadline) {
      StopChild(pid, SIGKILL, 0ms);
      *why = "PostgreSQL not ready within the deadline";
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// The backend's server, made at the first start, with FerretDB's database in it.
bool startPostgres(MongoPeer& p, std::string* why) {
  if (p.PgPid > 0) return true;
  std::string unavailable = BackendUnavailable(MongoBackend::PostgreSQL);
  if (!unavailable.empty()) {
    *why = unavailable;
    return false;
  }
  const bool fresh = access((pgDir(p) + "/data/PG_VERSION").c_str(), F_OK) != 0;
  if (fresh && !initPostgres(p, why)) return false;
  p.PgPid = StartOnLoopbackPort(
      &p.PgPort, [&](std::string* text, bool* taken) { return startPostgresOnce(p, text, taken); },
      why);
  if (p.PgPid < 0) return false;
  if (fresh &&
      !runPgTool(p, "createdb",
                 {"-h", "127.0.0.1", "-p", std::to_string(p.PgPort), "-U", kPgUser, kPgDatabase},
                 "", why)) {
    return false;
  }
  return true;
}

std::vector<std::string> backendArgs(const MongoPeer& p) {
  if (p.Backend == MongoBackend::PostgreSQL) {
    return {"--handler=postgresql", "--postgresql-url=postgres://" + std::string(kPgUser) +
                                        "@127.0.0.1:" + std::to_string(p.PgPort) + "/" +
                                        kPgDatabase};
  }
  return {"--handler=sqlite", "--sqlite-url=file:" + p.Dir + "/"};
}

// With DYB_TEST_BACKEND=postgresql, a test process that cannot run PostgreSQL skips every test
// and says why, rather than failing each at its first database call (or in its fixture's
// set-up). gtest prints no "[  SKIPPED ]" line for a skip in the global set-up, so the reason
// carries one: that is what ctest takes for a skipped test.
struct BackendCheck : testing::Environment {
  void SetUp() override {
    if (MongoIsExternal()) return;
    std::string why = BackendUnavailable(DefaultMongoBackend());
    if (!why.empty()) GTEST_SKIP() << "[  SKIPPED ] every test of this run: " << why;
  }
};
[[maybe_unused]] const bool kBackendCheck =
    (testing::AddGlobalTestEnvironment(new BackendCheck), true);

// True when the client's {ping: 1} on admin succeeds; the driver's error in *err otherwise.
bool answersPing(mongoc_client_t* client, std::string* err = nullptr) {
  bson_t* cmd = BCON_NEW("ping", BCON_INT32(1));
  bson_error_t error;
  bool ok = mongoc_client_command_simple(client, "admin", cmd, nullptr, nullptr, &error);
  if (!ok && err) *err = error.message;
  bson_destroy(cmd);
  return ok;
}

// Polls until FerretDB answers an authenticated ping, or fails or exits.
bool waitMongoReady(const MongoPeer& p, pid_t pid, size_t logStart, std::string* why,
                    bool* exitedEarly) {
  auto deadline = Clock::now() + kStartTimeout;
  std::string lastError = "it never said it was listening";
  // Its own line, so a server of someone else's on the same port does not count.
  const std::string listening = "Listening on TCP " + p.Host + ":" + std::to_string(p.Port);
  for (;;) {
    int status = 0;
    if (Exited(pid, &status)) {
      *exitedEarly = true;
      *why = "FerretDB did not start: " + ExitText(status);
      return false;
    }
    if (ReadFrom(mongoLogPath(p), logStart).find(listening) != std::string::npos) {
      // Through the kept client, whose login the test's own reads then reuse.
      mongoc_client_t* client = KeptClient(p.Uri);
      if (client != nullptr && answersPing(client, &lastError)) return true;
    }
    if (Clock::now() >= deadline) {
      *why = "FerretDB not ready within the deadline; last error: " + lastError;
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// Starts FerretDB on p.Port and waits until it is ready.
pid_t startOnce(MongoPeer& p, const std::string& binary, std::string* why, bool* portTaken) {
  p.Uri = "mongodb://" + percentEncode(p.User) + ":" + percentEncode(p.Password) + "@" + p.Host +
          ":" + std::to_string(p.Port);
  SpawnOptions opts;
  opts.Binary = binary;
  opts.Args = backendArgs(p);
  opts.Args.insert(
      opts.Args.end(),
      {"--listen-addr=" + p.Host + ":" + std::to_string(p.Port), "--state-dir=" + p.Dir,
       "--debug-addr=-", "--telemetry=disable", "--test-enable-new-auth", "--setup-database=admin",
       "--setup-username=" + p.User, "--setup-password=" + p.Password});
  opts.Args.insert(opts.Args.end(), p.ExtraArgs.begin(), p.ExtraArgs.end());
  // On SQLite every query decodes the whole collection, and Go's collector then takes a good
  // share of the CPU. Collecting four times less often makes a stored check over 3,000 stored
  // services a quarter to a third cheaper, for some 60 MiB more memory; collecting less often
  // still gains nothing more.
  opts.Env["GOGC"] = "400";
  size_t logStart = 0;
  pid_t pid = SpawnLogged(opts, mongoLogPath(p), &logStart, why);
  if (pid < 0) return -1;
  bool exitedEarly = false;
  if (waitMongoReady(p, pid, logStart, why, &exitedEarly)) return pid;
  if (!exitedEarly) StopChild(pid, SIGKILL, 0ms);
  *portTaken = ContainsNoCase(ReadFile(mongoLogPath(p)), "address already in use");
  return -1;
}

}  // namespace

MongoBackend DefaultMongoBackend() {
  const char* v = getenv("DYB_TEST_BACKEND");
  return v != nullptr && std::string(v) == "postgresql" ? MongoBackend::PostgreSQL
                                                        : MongoBackend::SQLite;
}

const char* BackendName(MongoBackend backend) {
  return backend == MongoBackend::PostgreSQL ? "postgresql" : "sqlite";
}

std::string BackendUnavailable(MongoBackend backend) {
  if (backend != MongoBackend::PostgreSQL) return "";
  if (pgTool("initdb").empty() || pgTool("postgres").empty()) {
    return "PostgreSQL is not installed (Debian's postgresql; scripts/setup installs it)";
  }
  if (geteuid() == 0) {
    if (getpwnam(kPgUser) == nullptr) return "PostgreSQL needs the postgres user, which is missing";
    return "";
  }
  struct passwd* me = getpwuid(geteuid());
  if (me != nullptr && std::string(me->pw_name) == kPgUser) return "";
  return "PostgreSQL refuses to run as root and this test process can only run it as itself: "
         "run the tests as root (it then runs as the postgres user) or as postgres";
}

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
  if (p.Password.empty()) p.Password = UniquePassword("dybtest");
  if (p.Backend == MongoBackend::PostgreSQL && !startPostgres(p, &why)) {
    if (err) *err = why + "\n--- postgresql.log ---\n" + Tail(ReadFile(pgLogPath(p)));
    return false;
  }
  p.Pid = StartOnLoopbackPort(
      &p.Port, [&](std::string* text, bool* taken) { return startOnce(p, binary, text, taken); },
      &why);
  if (p.Pid < 0 && err) *err = why + "\n--- ferretdb.log ---\n" + Tail(MongoLog(p));
  return p.Pid > 0;
}

bool FreezeMongo(const MongoPeer& p) { return !p.External && p.Pid > 0 && FreezePeer(p.Pid); }

int64_t MongoBytesUnread(const MongoPeer& peer) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  int64_t unread = 0;
  while (std::getline(tcp, line)) {
    // "  3: 0100007F:6989 0100007F:D2C4 01 00000000:000000A2 ...": local, remote, state, queues
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const size_t colon = local.find(':');
    const size_t split = queues.find(':');
    if (colon == std::string::npos || split == std::string::npos || state != "01") continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) != peer.Port) continue;
    unread += std::stoll(queues.substr(split + 1), nullptr, 16);
  }
  return unread;
}

void StopMongo(MongoPeer& p, int signal) {
  if (p.External) return;
  StopPeer(&p.Pid, signal);
  HoldLoopbackPort(p.Port);
  // SIGINT is PostgreSQL's fast shutdown.
  if (p.PgPid > 0) {
    StopPeer(&p.PgPid, signal == SIGKILL ? SIGKILL : SIGINT);
    HoldLoopbackPort(p.PgPort);
  }
}

std::string MongoLog(const MongoPeer& p) {
  if (p.Dir.empty()) return "";
  std::string log = ReadFile(mongoLogPath(p));
  if (p.Backend == MongoBackend::PostgreSQL) {
    log += "\n--- postgresql.log ---\n" + ReadFile(pgLogPath(p));
  }
  return log;
}

bool MongoIsExternal() {
  const char* v = getenv("DYB_TEST_MONGO_URI");
  return v != nullptr && *v != '\0';
}

const MongoPeer& SharedMongo() {
  return SharedPeer<MongoPeer>("shared database peer", [](MongoPeer* p, std::string* err) {
    if (MongoIsExternal() && !ParseMongoUri(getenv("DYB_TEST_MONGO_URI"), p, err)) return false;
    return StartMongo(*p, err);
  });
}

bool ParseMongoUri(const std::string& text, MongoPeer* peer, std::string* err) {
  mongoc_uri_t* uri = newUri(text, err);
  if (uri == nullptr) return false;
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

void DestroyQuietly(mongoc_client_t* client) {
  if (client == nullptr) return;
  // Forgets the client's server sessions, so destroying it sends no "endSessions": FerretDB
  // lacks that command and libmongoc would log a warning on the test's stderr each time.
  mongoc_client_reset(client);
  mongoc_client_destroy(client);
}

namespace {

// The calling thread's kept clients by URI, destroyed when the thread ends.
struct KeptClients {
  std::map<std::string, mongoc_client_t*> ByUri;
  KeptClients() = default;
  KeptClients(const KeptClients&) = delete;
  KeptClients& operator=(const KeptClients&) = delete;
  ~KeptClients() {
    for (auto& [uri, client] : ByUri) DestroyQuietly(client);
  }
};
thread_local KeptClients kept;

}  // namespace

mongoc_client_t* KeptClient(const std::string& uri) {
  auto it = kept.ByUri.find(uri);
  if (it != kept.ByUri.end()) {
    if (answersPing(it->second)) return it->second;
    // A fresh client, not this one: after a failed connection libmongoc would wait out a
    // cooldown before trying that server again, where a new client tries at once.
    DestroyQuietly(it->second);
    kept.ByUri.erase(it);
  }
  std::string err;
  mongoc_uri_t* parsed = newUri(uri, &err);
  if (parsed == nullptr) return nullptr;
  mongoc_client_t* client = mongoc_client_new_from_uri(parsed);
  mongoc_uri_destroy(parsed);
  if (client != nullptr) kept.ByUri.emplace(uri, client);
  return client;
}

bool MongoPing(const std::string& uri, std::string* err) {
  mongoc_client_t* client = quickClient(uri, err);
  if (client == nullptr) return false;
  bool ok = answersPing(client, err);
  DestroyQuietly(client);
  return ok;
}

bool DropDatabase(const std::string& uri, const std::string& db, std::string* err) {
  mongoc_client_t* client = KeptClient(uri);
  if (client == nullptr) {
    if (err) *err = "bad database URI";
    return false;
  }
  mongoc_database_t* database = mongoc_client_get_database(client, db.c_str());
  bson_error_t error;
  bool ok = mongoc_database_drop_with_opts(database, nullptr, &error);
  // Dropping what does not exist is fine.
  if (!ok && error.code == 26) ok = true;
  if (!ok && err) *err = error.message;
  mongoc_database_destroy(database);
  return ok;
}
