// Inside the database client: the pool with its in-flight count and closed flag, borrowing a
// connection for one operation, and the checks and masking that keep the password out of
// every text the module writes.
#pragma once

#include <mongoc/mongoc.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "dbAccess/client.h"

struct DbClient {
  mongoc_client_pool_t* Pool = nullptr;  // null once destroyed
  std::mutex Lock;
  std::condition_variable Idle;  // signalled when InFlight drops
  int InFlight = 0;              // operations holding a connection from Pool
  bool Closed = false;           // no new operation may start
  // One connection, with its "timetable" collection handle, kept out of Pool between
  // operations: the handler runs them one at a time, and popping the pool and building a
  // collection handle for each insert cost more than the rest of the client's work on it.
  // Guarded by Lock; Close gives it back to Pool before destroying Pool.
  mongoc_client_t* Kept = nullptr;
  mongoc_collection_t* KeptTimetable = nullptr;
};

inline constexpr const char* kDisconnectedText = "client is disconnected";
inline constexpr const char* kPasswordMask = "********";

// The reason the connection string cannot be used, worded "error parsing uri: ..." or
// "error validating uri: ...", or empty when the string's user name, password and port are
// acceptable. Run ahead of the driver's own reading, which lets some of these through and
// words others its own way (quoting the password, for one).
std::string checkDbUri(const std::string& uri);

// Every database password this process has used is masked out of the texts below.
void rememberSecret(const std::string& password);
std::string redactSecrets(std::string text);

// Creates a pool from the configuration's connection string without contacting the server.
// On failure returns null and sets error to a text free of the password.
mongoc_client_pool_t* newPool(const Configuration& cfg, std::string& error);

// A connection borrowed from MongoClient's pool for one operation, with its "timetable"
// collection handle once an operation has made one (it travels with the connection).
struct DbLease {
  DbClient* Db = nullptr;
  mongoc_client_t* Conn = nullptr;
  mongoc_collection_t* Timetable = nullptr;
};

// False, with "client is disconnected" in error, when MongoClient is missing or closed.
// Otherwise the pool stays alive until the lease is returned. Gives the kept connection when
// there is one.
bool borrowConnection(DbLease& lease, std::string& error);
// Keeps the connection for the next operation, or gives it back to the pool when one is kept
// already or the client is closing.
void returnConnection(DbLease& lease);
