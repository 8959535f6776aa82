// Inside the database client: the pool with its in-flight count and closed flag, borrowing a
// connection for one operation, and the checks and masking that keep the password out of
// every text the module writes.
#pragma once

#include <mongoc/mongoc.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "dbAccess/client.h"
#include "dbAccess/handles.h"

// A connection popped from a pool, with its "timetable" collection handle once an operation
// has made one (the handle travels with the connection). Gives the connection back to its pool
// when it goes; the pool must outlive it.
class PooledConnection {
 public:
  PooledConnection(mongoc_client_pool_t* pool, mongoc_client_t* conn) : pool_(pool), conn_(conn) {}
  PooledConnection(PooledConnection&& o) noexcept;
  PooledConnection& operator=(PooledConnection&& o) noexcept;
  ~PooledConnection() { Reset(); }

  mongoc_client_t* Conn() const { return conn_; }
  // The connection's handle on daybrook.timetable, made at the first call.
  mongoc_collection_t* Timetable();
  // Gives the connection back to the pool now.
  void Reset();

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* conn_;
  OwnedCollection timetable_;
};

struct DbClient {
  OwnedPool Pool;  // null once handed to the close
  std::mutex Lock;
  std::condition_variable Idle;  // signalled when InFlight drops
  int InFlight = 0;              // operations holding a connection from Pool
  bool Closed = false;           // no new operation may start
  // One connection, with its "timetable" collection handle, kept out of Pool between
  // operations: the handler runs them one at a time, and popping the pool and building a
  // collection handle for each insert cost more than the rest of the client's work on it.
  // Guarded by Lock; Close gives it back to Pool before destroying Pool. Declared after Pool,
  // so that it goes back first should the client itself be freed.
  std::optional<PooledConnection> Kept;
};

inline constexpr const char* kDisconnectedText = "client is disconnected";
inline constexpr const char* kPasswordMask = "********";

// A failure worded "error parsing uri: ..." or "error validating uri: ..." when the string's
// user name, password or port is not acceptable. Run ahead of the driver's own reading, which
// lets some of these through and words others its own way (quoting the password, for one).
dyb::Result<> checkDbUri(const std::string& uri);

// Every database password this process has used is masked out of the texts below.
void rememberSecret(const std::string& password);
std::string redactSecrets(std::string text);

// Creates a pool from the configuration's connection string without contacting the server.
// A failure's text is free of the password.
dyb::Result<OwnedPool> newPool(const Configuration& cfg);

// A connection borrowed from MongoClient's pool for one operation. While it lives the pool
// stays alive; when it goes the connection is kept for the next operation, or given back to
// the pool when one is kept already or the client is closing. Anything made from the
// connection must go before the lease does.
class DbLease {
 public:
  DbLease(DbClient* db, PooledConnection conn) : db_(db), conn_(std::move(conn)) {}
  DbLease(DbLease&& o) noexcept : db_(std::exchange(o.db_, nullptr)), conn_(std::move(o.conn_)) {}
  DbLease& operator=(DbLease&&) = delete;
  ~DbLease();

  mongoc_client_t* Conn() const { return conn_.Conn(); }
  mongoc_collection_t* Timetable() { return conn_.Timetable(); }

 private:
  DbClient* db_;
  PooledConnection conn_;
};

// Fails with "client is disconnected" when MongoClient is missing or closed. Gives the kept
// connection when there is one.
dyb::Result<DbLease> borrowConnection();

// A collection of the service's database on a borrowed connection, released together (the
// collection first).
struct LeasedCollection {
  DbLease Lease;
  OwnedCollection Coll;

  static dyb::Result<LeasedCollection> Open(const char* collection);
};
