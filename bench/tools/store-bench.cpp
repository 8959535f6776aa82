// store-bench: the measuring half of bench/store-cost.
//
//   store-bench URI HOST PORT USER PASS FILE N K
//       empties daybrook.timetable and fills it with N services (the message body in FILE,
//       converted as the service does, each under its own train UID), ensures the delete key's
//       index through the service's own start-up step, and prints the index list (listIndexes)
//       and the server's explain output for the delete filter and the stored check's filter.
//       Then it times K of each through the service's own functions: a Create (PutOneService),
//       an "already stored" check that finds its document and one that finds none
//       (ServiceAlreadyStored), and a Delete (DeleteOneService). Prints milliseconds per operation:
//       mean, lowest and highest.
#include <mongoc/mongoc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "dbAccess/access.h"
#include "dbAccess/client.h"
#include "dbAccess/handles.h"
#include "dbAccess/index.h"
#include "dbAccess/stored.h"
#include "log/log.h"
#include "pkg/database/bson.h"
#include "pkg/database/document.h"
#include "vstp/parser.h"

namespace {

std::string uidOf(long i) {
  char uid[32];
  std::snprintf(uid, sizeof uid, "Q%07ld", i);
  return uid;
}

void printJson(const char* label, const bson_t* doc) {
  char* json = bson_as_relaxed_extended_json(doc, nullptr);
  std::printf("%s%s\n", label, json);
  bson_free(json);
}

bool fill(mongoc_collection_t* coll, const database::Service& base, long n) {
  constexpr long kBatch = 1000;
  for (long at = 0; at < n; at += kBatch) {
    std::deque<database::Document> owned;  // grows without moving what it holds
    const bson_t* docs[kBatch];
    size_t count = 0;
    for (long i = at; i < std::min(n, at + kBatch); ++i) {
      database::Service s = base;
      s.TrainUid = uidOf(i);
      bson_t* doc = owned.emplace_back().get();
      database::AppendNewId(doc);
      database::AppendService(doc, s);
      docs[count++] = doc;
    }
    bson_error_t err;
    if (!mongoc_collection_insert_many(coll, docs, count, nullptr, nullptr, &err)) {
      std::fprintf(stderr, "store-bench: filling failed: %s\n", err.message);
      return false;
    }
  }
  return true;
}

// Prints the server's explain output for a find by filter, as "explain of the <what>".
void explainFind(mongoc_client_t* client, const std::string& what, const bson_t* filter, bool one) {
  database::Document cmd;
  bson_t explain;
  bson_append_document_begin(cmd.get(), "explain", -1, &explain);
  BSON_APPEND_UTF8(&explain, "find", kTimetableCollection);
  BSON_APPEND_DOCUMENT(&explain, "filter", filter);
  if (one) BSON_APPEND_INT32(&explain, "limit", 1);
  bson_append_document_end(cmd.get(), &explain);
  // Set by the command whether it succeeds or not.
  database::Document reply;
  bson_error_t err;
  if (mongoc_client_command_simple(client, kDatabaseName, cmd.get(), nullptr, reply.get(), &err)) {
    bson_iter_t it;
    bson_t plan;
    if (bson_iter_init_find(&it, reply.get(), "queryPlanner") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
      uint32_t len;
      const uint8_t* data;
      bson_iter_document(&it, &len, &data);
      bson_init_static(&plan, data, len);
      printJson(("explain of the " + what + ", queryPlanner: ").c_str(), &plan);
    } else {
      printJson(("explain of the " + what + ": ").c_str(), reply.get());
    }
    bson_iter_t pd;
    for (const char* key : {"filterPushdown", "sortPushdown", "limitPushdown"}) {
      if (bson_iter_init_find(&pd, reply.get(), key)) {
        std::printf("  %s: %s\n", key, bson_iter_as_bool(&pd) ? "true" : "false");
      }
    }
  } else {
    std::printf("explain of the %s failed: %s\n", what.c_str(), err.message);
  }
}

void explainDelete(mongoc_client_t* client, const database::Service& s) {
  database::Document filter;
  database::AppendVstpDeleteFilter(filter.get(), {s.TrainUid, s.ScheduleStartDate, s.StpIndicator});
  explainFind(client, "delete filter", filter.get(), true);
}

// The stored check's find, as the service sends it.
void explainStoredCheck(mongoc_client_t* client, const database::Service& s) {
  database::Document encoded;
  database::AppendService(encoded.get(), s);
  database::Document filter;
  AppendStoredCheckFilter(filter.get(), encoded.get());
  printJson("stored check filter: ", filter.get());
  explainFind(client, "stored check filter", filter.get(), false);
}

void listIndexes(mongoc_collection_t* coll) {
  OwnedCursor cursor(mongoc_collection_find_indexes_with_opts(coll, nullptr));
  const bson_t* doc;
  bool found = false;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    printJson("listIndexes: ", doc);
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, "name") && BSON_ITER_HOLDS_UTF8(&it)) {
      found = found || std::string(bson_iter_utf8(&it, nullptr)) == kTimetableIndexName;
    }
  }
  std::printf("index %s: %s\n", kTimetableIndexName, found ? "present" : "absent");
}

// Runs op(i) for i in [0, k) and prints its cost per call.
void timeOps(const char* what, long k, const std::function<bool(long)>& op) {
  std::vector<double> ms;
  long failed = 0;
  for (long i = 0; i < k; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!op(i)) ++failed;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  double sum = 0;
  for (double m : ms) sum += m;
  std::printf("%-32s %10.2f ms mean, %10.2f min, %10.2f max (%ld calls%s)\n", what,
              sum / static_cast<double>(k), *std::min_element(ms.begin(), ms.end()),
              *std::max_element(ms.begin(), ms.end()), k, failed ? ", SOME FAILED" : "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: store-bench URI HOST PORT USER PASS FILE N K\n");
    return 2;
  }
  // Warnings and errors of the service's functions stay visible.
  Msg.threshold = Level::Warn;
  const std::string uri = argv[1];
  Configuration cfg;
  cfg.DbHost = argv[2];
  cfg.DbPort = argv[3];
  cfg.DbUser = argv[4];
  cfg.DbPass = argv[5];
  std::ifstream in(argv[6], std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  const database::Service base = unmarshalData(body.str());
  const long n = std::atol(argv[7]), k = std::atol(argv[8]);

  InitDataAccess(cfg);
  // The bench's own client, for what the service never does (filling, explain, listIndexes).
  OwnedClient client(mongoc_client_new(uri.c_str()));
  if (!client) {
    std::fprintf(stderr, "store-bench: bad URI\n");
    return 2;
  }
  mongoc_client_set_error_api(client.get(), MONGOC_ERROR_API_VERSION_2);
  OwnedCollection coll(
      mongoc_client_get_collection(client.get(), kDatabaseName, kTimetableCollection));
  bson_error_t err;
  if (!mongoc_collection_drop(coll.get(), &err) && err.code != 26) {
    std::fprintf(stderr, "store-bench: drop failed: %s\n", err.message);
  }
  auto filled = std::chrono::steady_clock::now();
  if (!fill(coll.get(), base, n)) return 1;
  std::printf("%ld documents in timetable (filled in %.1f s)\n", n,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - filled).count());
  EnsureTimetableIndex("");
  listIndexes(coll.get());
  database::Service probe = base;
  probe.TrainUid = uidOf(n / 2);
  explainDelete(client.get(), probe);
  explainStoredCheck(client.get(), probe);

  auto service = [&](long i) {
    database::Service s = base;
    s.TrainUid = uidOf(i);
    return s;
  };
  // Spread over the collection, so no case always finds its document first.
  auto spread = [&](long i) { return (i * 7919 + n / 3) % n; };
  timeOps("Create (insert)", k, [&](long i) { return PutOneService(service(n + i)); });
  timeOps("already stored check, found", k,
          [&](long i) { return ServiceAlreadyStored(service(spread(i))) == StoredCheck::Stored; });
  timeOps("already stored check, absent", k,
          [&](long i) { return ServiceAlreadyStored(service(2 * n + i)) == StoredCheck::Absent; });
  timeOps("Delete", k, [&](long i) {
    database::Service s = service(spread(i));
    return DeleteOneService({s.TrainUid, s.ScheduleStartDate, s.StpIndicator});
  });

  CloseMongoClient();
  return 0;
}
