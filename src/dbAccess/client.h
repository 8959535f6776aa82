// The service's one database client and its connection string.
#pragma once

#include <string>

#include "helpers/config_loader.h"
#include "planwright_version.h"

// The pool of libmongoc clients plus what makes closing it safe while another thread is in
// the middle of an operation.
struct DbClient;

// Set once by InitDataAccess, never cleared.
extern DbClient* MongoClient;

inline constexpr const char* kDatabaseName = "daybrook";
inline constexpr const char* kTimetableCollection = "timetable";
inline constexpr const char* kVersionsCollection = "versions";
inline constexpr const char* kComponentName = "mq-client";
// From project(VERSION ...), so the logged and stored version and the package's never drift.
inline constexpr const char* kServiceVersion = PLANWRIGHT_VERSION;

// "mongodb://user:pass@host:port" from the configuration, unescaped, then "/?" and the
// options when there are any. The host may be a seed list: "h1:27017,h2:27017,h3".
std::string getDbUri(const Configuration& cfg);
// Creates MongoClient without contacting the server; a bad connection string is Fatal.
void InitDataAccess(const Configuration& cfg);
// Disconnects MongoClient, allowing 10 seconds.
void CloseMongoClient();
