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

// A connection borrowed from MongoClient's pool for one operation.
struct DbLease {
  DbClient* Db = nullptr;
  mongoc_client_t* Conn = nullptr;
};

// False, with "client is disconnected" in error, when MongoClient is missing or closed.
// Otherwise the pool stays alive until the lease is returned.
bool borrowConnection(DbLease& lease, std::string& error);
void returnConnection(DbLease& lease);
