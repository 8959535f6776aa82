// feed-bench: the measuring half of bench/feed-burst.
//
//   feed-bench count URI COLLECTION
//       prints the number of documents in daybrook.COLLECTION. FerretDB counts by reading every
//       document (seconds for 10,000), so this is for checking once, not for polling.
//   feed-bench drop URI COLLECTION
//       drops daybrook.COLLECTION, so the next run starts from an empty collection.
//   feed-bench insert-loop URI COLLECTION FILE N
//       converts the message body in FILE as the service does, then inserts it N times into
//       daybrook.COLLECTION, one insert_one each with a fresh ObjectId first, as the service
//       does; prints the seconds the inserts took and the CPU seconds (user + system) this
//       process spent on them. The client is a single-threaded one, so that CPU is all the
//       insert's own.
//   feed-bench fill URI COLLECTION FILE N
//       converts the message body in FILE as the service does and inserts N copies of it into
//       daybrook.COLLECTION, each under its own train UID (Q0000000, Q0000001, ...), a thousand
//       to an insert_many: a timetable of N services for the restart case.
//   feed-bench delete-prefix URI COLLECTION PREFIX
//       deletes the documents of daybrook.COLLECTION whose train UID starts with PREFIX (letters
//       and digits only), so the restart case can start again from the filled timetable.
#include <mongoc/mongoc.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>

#include "base/result.h"
#include "dbAccess/handles.h"
#include "log/log.h"
#include "pkg/database/bson.h"
#include "pkg/database/document.h"
#include "vstp/parser.h"

namespace {

int openFailed(const std::string& why) {
  std::fprintf(stderr, "feed-bench: %s\n", why.c_str());
  return 2;
}

// A client of its own and one collection of daybrook, released together (the collection first).
struct Db {
  OwnedClient Client;
  OwnedCollection Coll;
};

dyb::Result<Db> openDb(const std::string& uri, const std::string& collection) {
  bson_error_t err;
  OwnedUri u(mongoc_uri_new_with_error(uri.c_str(), &err));
  if (!u) return dyb::Fail(std::string("bad URI: ") + err.message);
  Db db;
  db.Client.reset(mongoc_client_new_from_uri(u.get()));
  if (!db.Client) return dyb::Fail("cannot make a client");
  mongoc_client_set_error_api(db.Client.get(), MONGOC_ERROR_API_VERSION_2);
  db.Coll.reset(mongoc_client_get_collection(db.Client.get(), "daybrook", collection.c_str()));
  return db;
}

int count(const std::string& uri, const std::string& collection) {
  dyb::Result<Db> db = openDb(uri, collection);
  if (!db) return openFailed(db.Error());
  database::Document filter;
  bson_error_t err;
  int64_t n = mongoc_collection_count_documents(db->Coll.get(), filter.get(), nullptr, nullptr,
                                                nullptr, &err);
  if (n < 0) {
    std::fprintf(stderr, "feed-bench: count failed: %s\n", err.message);
    return 1;
  }
  std::printf("%lld\n", static_cast<long long>(n));
  return 0;
}

int drop(const std::string& uri, const std::string& collection) {
  dyb::Result<Db> db = openDb(uri, collection);
  if (!db) return openFailed(db.Error());
  bson_error_t err;
  bool ok = mongoc_collection_drop(db->Coll.get(), &err);
  // Dropping a collection that does not exist is no failure here.
  if (!ok && err.code != 26) {
    std::fprintf(stderr, "feed-bench: drop failed: %s\n", err.message);
    return 1;
  }
  return 0;
}

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

dyb::Result<database::Service> readService(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return dyb::Fail("cannot read " + file);
  std::stringstream body;
  body << in.rdbuf();
  return unmarshalData(body.str());
}

int insertLoop(const std::string& uri, const std::string& collection, const std::string& file,
               long count) {
  dyb::Result<database::Service> read = readService(file);
  if (!read) return openFailed(read.Error());
  const database::Service& service = *read;

  dyb::Result<Db> db = openDb(uri, collection);
  if (!db) return openFailed(db.Error());
  auto start = std::chrono::steady_clock::now();
  double cpuStart = cpuSeconds();
  for (long i = 0; i < count; ++i) {
    database::Document doc;
    database::AppendNewId(doc.get());
    database::AppendService(doc.get(), service);
    bson_error_t err;
    if (!mongoc_collection_insert_one(db->Coll.get(), doc.get(), nullptr, nullptr, &err)) {
      std::fprintf(stderr, "feed-bench: insert %ld failed: %s\n", i, err.message);
      return 1;
    }
  }
  double cpu = cpuSeconds() - cpuStart;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.6f %.6f\n", seconds, cpu);
  return 0;
}

int fill(const std::string& uri, const std::string& collection, const std::string& file, long n) {
  dyb::Result<database::Service> read = readService(file);
  if (!read) return openFailed(read.Error());
  dyb::Result<Db> db = openDb(uri, collection);
  if (!db) return openFailed(db.Error());
  constexpr long kBatch = 1000;
  for (long at = 0; at < n; at += kBatch) {
    std::deque<database::Document> owned;  // grows without moving what it holds
    const bson_t* docs[kBatch];
    size_t count = 0;
    for (long i = at; i < std::min(n, at + kBatch); ++i) {
      database::Service s = *read;
      char uid[32];
      std::snprintf(uid, sizeof uid, "Q%07ld", i);
      s.TrainUid = uid;
      bson_t* doc = owned.emplace_back().get();
      bson_oid_t id;
      bson_oid_init(&id, nullptr);
      BSON_APPEND_OID(doc, "_id", &id);
      database::AppendService(doc, s);
      docs[count++] = doc;
    }
    bson_error_t err;
    if (!mongoc_collection_insert_many(db->Coll.get(), docs, count, nullptr, nullptr, &err)) {
      std::fprintf(stderr, "feed-bench: filling failed: %s\n", err.message);
      return 1;
    }
  }
  return 0;
}

int deletePrefix(const std::string& uri, const std::string& collection, const std::string& prefix) {
  for (char c : prefix) {
    if (!std::isalnum(static_cast<unsigned char>(c)))
      return openFailed("PREFIX: letters and digits");
  }
  dyb::Result<Db> db = openDb(uri, collection);
  if (!db) return openFailed(db.Error());
  database::Document filter;
  bson_t uid;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "trainUid", &uid);
  BSON_APPEND_REGEX(&uid, "$regex", ("^" + prefix).c_str(), "");
  bson_append_document_end(filter.get(), &uid);
  bson_error_t err;
  if (!mongoc_collection_delete_many(db->Coll.get(), filter.get(), nullptr, nullptr, &err)) {
    std::fprintf(stderr, "feed-bench: delete failed: %s\n", err.message);
    return 1;
  }
  return 0;
}

// The driver's warnings (FerretDB refuses "endSessions" on every disconnect) are noise here.
void onDriverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  if (level <= MONGOC_LOG_LEVEL_ERROR)
    std::fprintf(stderr, "feed-bench: %s: %s\n", domain, message);
}

}  // namespace

int main(int argc, char** argv) {
  // The conversion's own log entries are of no interest here.
  Msg.threshold = Level::Fatal;
  mongoc_log_set_handler(onDriverLog, nullptr);
  mongoc_init();
  std::string cmd = argc > 1 ? argv[1] : "";
  int status = 2;
  if (cmd == "count" && argc == 4) {
    status = count(argv[2], argv[3]);
  } else if (cmd == "drop" && argc == 4) {
    status = drop(argv[2], argv[3]);
  } else if (cmd == "insert-loop" && argc == 6) {
    status = insertLoop(argv[2], argv[3], argv[4], std::atol(argv[5]));
  } else if (cmd == "delete-prefix" && argc == 5) {
    status = deletePrefix(argv[2], argv[3], argv[4]);
  } else if (cmd == "fill" && argc == 6) {
    status = fill(argv[2], argv[3], argv[4], std::atol(argv[5]));
  } else {
    std::fprintf(stderr,
                 "usage: feed-bench count URI COLLECTION\n"
                 "       feed-bench drop URI COLLECTION\n"
                 "       feed-bench insert-loop URI COLLECTION FILE N\n"
                 "       feed-bench fill URI COLLECTION FILE N\n"
                 "       feed-bench delete-prefix URI COLLECTION PREFIX\n");
  }
  mongoc_cleanup();
  return status;
}
