#include "support/mongo_peer.h"

#include <mongoc/mongoc.h>
#include <unistd.h>

#include <cctype>
#include <mutex>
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
      if (MongoPing(p.Uri, &lastError)) return true;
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
  opts.Args.insert(opts.Args.end(), p.ExtraArgs.begin(), p.ExtraArgs.end());
  opts.Env = CurrentEnvironment();
  opts.StdoutPath = opts.StderrPath = mongoLogPath(p);
  opts.Append = true;
  size_t logStart = FileSize(mongoLogPath(p));
  pid_t pid = SpawnChild(opts, why);
  if (pid < 0) return -1;
  bool exitedEarly = false;
  if (waitMongoReady(p, pid, logStart, why, &exitedEarly)) return pid;
  if (!exitedEarly) StopChild(pid, SIGKILL, 0ms);
  *portTaken = ContainsNoCase(ReadFile(mongoLogPath(p)), "address already in use");
  return -1;
}

}  // namespace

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
  p.Pid = StartOnLoopbackPort(
      &p.Port, [&](std::string* text, bool* taken) { return startOnce(p, binary, text, taken); },
      &why);
  if (p.Pid < 0 && err) *err = why + "\n--- ferretdb.log ---\n" + Tail(MongoLog(p));
  return p.Pid > 0;
}

void StopMongo(MongoPeer& p, int signal) {
  if (!p.External) StopPeer(&p.Pid, signal);
}

std::string MongoLog(const MongoPeer& p) { return p.Dir.empty() ? "" : ReadFile(mongoLogPath(p)); }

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
