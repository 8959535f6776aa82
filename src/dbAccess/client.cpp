#include "dbAccess/client.h"

#include <mongoc/mongoc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/digits.h"
#include "dbAccess/pool.h"
#include "log/log.h"

DbClient* MongoClient = nullptr;

namespace {

constexpr auto kCloseAllowance = std::chrono::seconds(10);

std::mutex secretsLock;
std::vector<std::string> secrets;

// Set while this thread has the driver read the connection string.
thread_local bool readingUri = false;

// The driver's own log lines go through Msg, password masked, as debugging detail: whatever
// goes wrong for an operation reaches the log as that operation's error, and the driver's
// repetition of it (or FerretDB's lack of "endSessions" on every disconnect) is no warning of
// the service's. Its tracing is dropped. The one exception: what it only warns about while
// reading the connection string, such as an option it does not know and ignores, is the
// operator's mistake, so it is a Warn entry.
void onDriverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  if (level >= MONGOC_LOG_LEVEL_DEBUG) return;
  std::string text = redactSecrets(std::string("MongoDB driver (") + (domain ? domain : "") +
                                   "): " + (message ? message : ""));
  if (readingUri && level == MONGOC_LOG_LEVEL_WARNING) {
    Msg.Warn(text);
  } else {
    Msg.Debug(text);
  }
}

// libmongoc initialises itself from a library constructor, before main, and would write its
// own lines to standard error there. The executable's preinit functions run before any
// library's constructor: keep the driver quiet until initDriver routes its lines through Msg.
void quietDriverLog(mongoc_log_level_t, const char*, const char*, void*) {}
void beforeLibraries(int, char**, char**) { mongoc_log_set_handler(quietDriverLog, nullptr); }
__attribute__((section(".preinit_array"),
               used)) void (*const preinitDriver)(int, char**, char**) = beforeLibraries;

// The same constructor creates a shared-memory statistics file named after the process id,
// which only a normal exit removes. The service always leaves through _exit, so the files
// piled up in /dev/shm, and a later process given the same id found one in its way. The
// mapping stays valid once the name is gone.
void unlinkDriverStatistics() {
  std::string name = "/mongoc-" + std::to_string(::getpid());
  ::shm_unlink(name.c_str());
}

void initDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_log_set_handler(onDriverLog, nullptr);
    mongoc_init();
    unlinkDriverStatistics();
  });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The password as the connection-string reader decodes it; empty when its escapes are invalid.
std::string percentDecoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return {};
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

void replaceAll(std::string& text, const std::string& what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// Destroying the pool ends the server sessions, which needs the server. It runs on a thread of
// its own so that an unreachable server cannot keep the caller past its deadline; past it, the
// thread still frees the pool when it can.
bool destroyPoolBy(OwnedPool pool, std::chrono::steady_clock::time_point deadline) {
  struct Done {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Finished = false;
  };
  auto done = std::make_shared<Done>();
  std::thread([pool = std::move(pool), done]() mutable {
    pool.reset();
    std::lock_guard<std::mutex> g(done->Lock);
    done->Finished = true;
    done->Changed.notify_all();
  }).detach();
  std::unique_lock<std::mutex> g(done->Lock);
  return done->Changed.wait_until(g, deadline, [&] { return done->Finished; });
}

// "mongodb://user:pass@host:port": what checkDbUri checks, before any options.
std::string uriWithoutOptions(const Configuration& cfg) {
  return "mongodb://" + cfg.DbUser + ":" + cfg.DbPass + "@" + cfg.DbHost + ":" + cfg.DbPort;
}

// An option's value is as secret as the password when its name says it is one
// (tlsCertificateKeyFilePassword).
void rememberOptionSecrets(std::string_view options) {
  while (!options.empty()) {
    size_t amp = options.find('&');
    std::string_view option = options.substr(0, amp);
    options = amp == std::string_view::npos ? std::string_view() : options.substr(amp + 1);
    size_t eq = option.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(option.substr(0, eq));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.find("password") != std::string::npos) {
      rememberSecret(std::string(option.substr(eq + 1)));
    }
  }
}

}  // namespace

std::string getDbUri(const Configuration& cfg) {
  std::string uri = uriWithoutOptions(cfg);
  if (!cfg.DbOptions.empty()) uri += "/?" + cfg.DbOptions;
  return uri;
}

dyb::Result<> checkDbUri(const std::string& uri) {
  std::string_view rest = uri;
  constexpr std::string_view scheme = "mongodb://";
  if (rest.substr(0, scheme.size()) != scheme) {
    return dyb::Fail("error parsing uri: scheme must be \"mongodb\"");
  }
  rest.remove_prefix(scheme.size());

  // The host never holds an "@", so the user information ends at the last one.
  size_t at = rest.rfind('@');
  std::string_view hostPort = rest;
  if (at != std::string_view::npos) {
    std::string_view userInfo = rest.substr(0, at);
    hostPort = rest.substr(at + 1);
    size_t colon = userInfo.find(':');
    std::string_view user = userInfo.substr(0, colon);
    std::string_view password =
        colon == std::string_view::npos ? std::string_view() : userInfo.substr(colon + 1);
    auto has = [](std::string_view s, char c) { return s.find(c) != s.npos; };
    if (user.empty())
      return dyb::Fail("error parsing uri: username required if URI contains user info");
    if (has(user, '/')) return dyb::Fail("error parsing uri: unescaped slash in username");
    if (has(user, '@')) return dyb::Fail("error parsing uri: unescaped @ sign in username");
    if (has(password, ':')) return dyb::Fail("error parsing uri: unescaped colon in password");
    if (has(password, '/')) return dyb::Fail("error parsing uri: unescaped slash in password");
    if (has(password, '@')) return dyb::Fail("error parsing uri: unescaped @ sign in password");
  }

  size_t colon = hostPort.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = hostPort.substr(colon + 1);
    // Any number of digits reads; past 65535 it is only out of range.
    auto value = dyb::ParseDigits(port, 65536);
    if (!value) return dyb::Fail("error parsing uri: port must be an integer");
    if (*value < 1 || *value > 65535) {
      return dyb::Fail("error validating uri: port must be in the range [1, 65535]");
    }
  }
  return {};
}

void rememberSecret(const std::string& password) {
  std::lock_guard<std::mutex> g(secretsLock);
  for (const std::string& s : {password, percentDecoded(password)}) {
    if (s.empty()) continue;
    bool known = false;
    for (const std::string& k : secrets) known = known || k == s;
    if (!known) secrets.push_back(s);
  }
  // Longer first, so a password that holds another is masked whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string redactSecrets(std::string text) {
  std::lock_guard<std::mutex> g(secretsLock);
  for (const std::string& s : secrets) replaceAll(text, s, kPasswordMask);
  return text;
}

dyb::Result<OwnedPool> newPool(const Configuration& cfg) {
  initDriver();
  rememberSecret(cfg.DbPass);
  rememberOptionSecrets(cfg.DbOptions);
  // The options are the driver's to check; it knows them and their values.
  if (auto checked = checkDbUri(uriWithoutOptions(cfg)); !checked)
    return dyb::Fail(checked.Error());

  bson_error_t err{};
  readingUri = true;
  OwnedUri uri(mongoc_uri_new_with_error(getDbUri(cfg).c_str(), &err));
  OwnedPool pool(uri ? mongoc_client_pool_new_with_error(uri.get(), &err) : nullptr);
  readingUri = false;
  if (!uri) return dyb::Fail(redactSecrets(std::string("error parsing uri: ") + err.message));
  if (!pool) return dyb::Fail(redactSecrets(std::string("error validating uri: ") + err.message));
  mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
  return pool;
}

void InitDataAccess(const Configuration& cfg) {
  dyb::Result<OwnedPool> pool = newPool(cfg);
  if (!pool) {
    std::printf("%s\n", pool.Error().c_str());
    std::fflush(stdout);
    Msg.Fatal("Error connecting to database: ", pool.Error());
  }
  auto* client = new DbClient;
  client->Pool = std::move(pool).Value();
  Msg.Info("Database connection successful");
  MongoClient = client;
}

PooledConnection::PooledConnection(PooledConnection&& o) noexcept
    : pool_(o.pool_), conn_(std::exchange(o.conn_, nullptr)), timetable_(std::move(o.timetable_)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    Reset();
    pool_ = o.pool_;
    conn_ = std::exchange(o.conn_, nullptr);
    timetable_ = std::move(o.timetable_);
  }
  return *this;
}

mongoc_collection_t* PooledConnection::Timetable() {
  if (!timetable_) {
    timetable_.reset(mongoc_client_get_collection(conn_, kDatabaseName, kTimetableCollection));
  }
  return timetable_.get();
}

void PooledConnection::Reset() {
  timetable_.reset();  // made from the connection, so it goes first
  if (conn_) mongoc_client_pool_push(pool_, std::exchange(conn_, nullptr));
}

dyb::Result<DbLease> borrowConnection() {
  DbClient* db = MongoClient;
  if (!db) return dyb::Fail(kDisconnectedText);
  std::optional<PooledConnection> kept;
  {
    std::lock_guard<std::mutex> g(db->Lock);
    if (db->Closed) return dyb::Fail(kDisconnectedText);
    ++db->InFlight;
    kept.swap(db->Kept);
  }
  // Close leaves the pool alone while InFlight counts this lease.
  if (!kept) kept.emplace(db->Pool.get(), mongoc_client_pool_pop(db->Pool.get()));
  return DbLease(db, std::move(*kept));
}

DbLease::~DbLease() {
  if (!db_) return;
  std::unique_lock<std::mutex> g(db_->Lock);
  if (db_->Closed || db_->Kept) {
    // Back to the pool while InFlight still counts this lease, so Close cannot free the pool
    // under it.
    g.unlock();
    conn_.Reset();
    g.lock();
  } else {
    db_->Kept.emplace(std::move(conn_));
  }
  --db_->InFlight;
  g.unlock();
  db_->Idle.notify_all();
}

dyb::Result<LeasedCollection> LeasedCollection::Open(const char* collection) {
  dyb::Result<DbLease> lease = borrowConnection();
  if (!lease) return dyb::Fail(lease.Error());
  OwnedCollection coll(mongoc_client_get_collection(lease->Conn(), kDatabaseName, collection));
  return LeasedCollection{std::move(lease).Value(), std::move(coll)};
}

void CloseMongoClient() {
  DbClient* db = MongoClient;
  if (!db) return;
  const auto deadline = std::chrono::steady_clock::now() + kCloseAllowance;
  std::unique_lock<std::mutex> g(db->Lock);
  if (db->Closed) {
    g.unlock();
    Msg.Warn("Error disconnecting MongoDB client: ", kDisconnectedText);
    return;
  }
  db->Closed = true;
  // An operation still running past the deadline keeps the pool: freeing it under the
  // operation would be worse than leaving it to the process's exit.
  if (!db->Idle.wait_until(g, deadline, [&] { return db->InFlight == 0; })) {
    g.unlock();
    Msg.Warn("Error disconnecting MongoDB client: ",
             "timed out after 10 seconds waiting for operations in progress");
    return;
  }
  OwnedPool pool = std::move(db->Pool);
  std::optional<PooledConnection> kept;
  kept.swap(db->Kept);
  g.unlock();
  kept.reset();  // back into the pool before the pool goes
  if (!destroyPoolBy(std::move(pool), deadline)) {
    Msg.Warn("Error disconnecting MongoDB client: ",
             "timed out after 10 seconds ending the server sessions");
    return;
  }
  Msg.Info("MongoDB client disconnected.");
}
