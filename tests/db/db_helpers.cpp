/*
 * Gives the database tests their own way to look at and fill collections, using the driver
 * directly instead of the service's access functions. Reads, inserts and index listings each open
 * a collection handle for the one call, and results come back as copies that outlive the cursor.
 * Failures are recorded as gtest failures rather than thrown, so a reader may still return an
 * empty or partial vector. The remaining helpers turn documents and captured log entries into
 * plain strings and lists that tests can compare.
 */
#include "db_helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

Configuration DbConfig(const MongoPeer& peer) {
  Configuration cfg;
  cfg.DbHost = peer.Host;
  cfg.DbPort = std::to_string(peer.Port);
  cfg.DbUser = peer.User;
  cfg.DbPass = peer.Password;
  return cfg;
}

// Process id, clock and counter together: process 4242 with a start ending in 123456 yields
// T4242-123456-0, then T4242-123456-1. The start is read once per process, so within a run only
// the atomic counter tells keys apart, also between threads.
std::string UniqueUid() {
  static std::atomic<unsigned> counter{0};
  static const unsigned long long start =
      static_cast<unsigned long long>(std::chrono::system_clock::now().time_since_epoch().count());
  return "T" + std::to_string(getpid()) + "-" + std::to_string(start % 1000000) + "-" +
         std::to_string(counter++);
}

namespace {

// Owns the collection handle but not the client, which comes from KeptClient and is not destroyed
// here. Without a client Coll stays null, so callers check it before use.
struct Conn {
  mongoc_client_t* Client = nullptr;
  mongoc_collection_t* Coll = nullptr;
  Conn(const std::string& uri, const std::string& collection) {
    mongoc_init();
    Client = KeptClient(uri);
    if (Client) Coll = mongoc_client_get_collection(Client, "daybrook", collection.c_str());
  }
  ~Conn() {
    if (Coll) mongoc_collection_destroy(Coll);
  }
};

// Malformed JSON records a failure and returns an empty BsonDoc; the expectation does not stop the
// caller, which has to test the result.
BsonDoc fromJson(const std::string& json) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                 static_cast<ssize_t>(json.size()), &err);
  EXPECT_NE(b, nullptr) << json << ": " << err.message;
  return BsonDoc(b);
}

}  // namespace

std::vector<BsonDoc> ReadDocs(const std::string& uri, const std::string& collection,
                              const std::string& filterJson) {
  std::vector<BsonDoc> out;
  Conn c(uri, collection);
  EXPECT_NE(c.Coll, nullptr) << "cannot open the database";
  BsonDoc filter = fromJson(filterJson);
  if (!c.Coll || !filter) return out;
  mongoc_cursor_t* cursor =
      mongoc_collection_find_with_opts(c.Coll, filter.get(), nullptr, nullptr);
  // The cursor owns this document and may reuse its memory on the next step, hence the copy.
  const bson_t* doc;
  while (mongoc_cursor_next(cursor, &doc)) out.emplace_back(bson_copy(doc));
  // mongoc_cursor_next returns false both at the end and on an error, so only this check tells a
  // short result from a complete one. It must come before the destroy.
  bson_error_t err;
  EXPECT_FALSE(mongoc_cursor_error(cursor, &err)) << err.message;
  mongoc_cursor_destroy(cursor);
  return out;
}

void InsertJson(const std::string& uri, const std::string& collection, const std::string& json) {
  Conn c(uri, collection);
  ASSERT_NE(c.Coll, nullptr) << "cannot open the database";
  BsonDoc doc = fromJson(json);
  // A failed ASSERT leaves only this function; the calling test carries on.
  ASSERT_TRUE(doc);
  bson_error_t err;
  ASSERT_TRUE(mongoc_collection_insert_one(c.Coll, doc.get(), nullptr, nullptr, &err))
      << err.message;
}

std::vector<IndexInfo> ListIndexes(const std::string& uri, const std::string& collection) {
  std::vector<IndexInfo> out;
  Conn c(uri, collection);
  EXPECT_NE(c.Coll, nullptr) << "cannot open the database";
  if (!c.Coll) return out;
  mongoc_cursor_t* cursor = mongoc_collection_find_indexes_with_opts(c.Coll, nullptr);
  const bson_t* doc;
  while (mongoc_cursor_next(cursor, &doc)) {
    IndexInfo info;
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, "name") && BSON_ITER_HOLDS_UTF8(&it)) {
      info.Name = bson_iter_utf8(&it, nullptr);
    }
    if (bson_iter_init_find(&it, doc, "key") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
      uint32_t len;
      const uint8_t* data;
      bson_iter_document(&it, &len, &data);
      bson_t key;
      // A view over the cursor's bytes, so nothing is copied or destroyed, and it must be used
      // before the cursor moves on.
      if (bson_init_static(&key, data, len)) {
        char* json = bson_as_canonical_extended_json(&key, nullptr);
        info.Key = json;
        bson_free(json);
      }
    }
    out.push_back(info);
  }
  bson_error_t err;
  EXPECT_FALSE(mongoc_cursor_error(cursor, &err)) << err.message;
  mongoc_cursor_destroy(cursor);
  return out;
}

std::vector<std::string> IndexNames(const std::string& uri, const std::string& collection) {
  std::vector<std::string> names;
  for (const IndexInfo& i : ListIndexes(uri, collection)) names.push_back(i.Name);
  return names;
}

namespace {

std::string canonicalExcluding(const bson_t* doc, bool cif) {
  // The copy appends to this document, so it must be initialised first. Only top-level keys are
  // left out, and the null ends the key list.
  bson_t rest = BSON_INITIALIZER;
  if (cif) {
    bson_copy_to_excluding_noinit(doc, &rest, "_id", "cifGeneration", "cifBatch", nullptr);
  } else {
    bson_copy_to_excluding_noinit(doc, &rest, "_id", nullptr);
  }
  char* json = bson_as_canonical_extended_json(&rest, nullptr);
  std::string out(json);
  bson_free(json);
  bson_destroy(&rest);
  return out;
}

}  // namespace

std::string CanonicalWithoutId(const bson_t* doc) { return canonicalExcluding(doc, false); }
std::string CanonicalCifContent(const bson_t* doc) { return canonicalExcluding(doc, true); }

std::vector<std::string> KeysOf(const bson_t* doc) {
  std::vector<std::string> keys;
  bson_iter_t it;
  if (bson_iter_init(&it, doc)) {
    while (bson_iter_next(&it)) keys.emplace_back(bson_iter_key(&it));
  }
  return keys;
}

bson_type_t TypeOf(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, key)) return bson_iter_type(&it);
  // EOD is never the type of a stored value, so it can stand for an absent key.
  return BSON_TYPE_EOD;
}

std::vector<LogEntry> ServiceEntries(const LogCapture& log) {
  std::vector<LogEntry> out;
  for (LogEntry& e : log.Entries()) {
    // Both conditions must hold: a driver message at another level, or any other DEBUG entry, is
    // kept.
    if (e.Level == "DEBUG" && e.Message.rfind("MongoDB driver (", 0) == 0) continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> ServiceLines(const LogCapture& log) {
  std::vector<std::string> out;
  for (const LogEntry& e : ServiceEntries(log)) out.push_back(e.Level + " " + e.Message);
  return out;
}
