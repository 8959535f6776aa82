#include "dbAccess/stored.h"

#include <mongoc/mongoc.h>

#include <string>

#include "dbAccess/client.h"
#include "dbAccess/pool.h"
#include "log/log.h"
#include "pkg/database/bson.h"

namespace {

// True when doc, without its "_id", is byte for byte the encoded service. The filter has
// narrowed the candidates already; this also rules out a document with a key more, or with its
// keys in another order, which a filter of equalities lets through.
bool sameWithoutId(const bson_t* doc, const bson_t* encoded) {
  bson_t rest;
  bson_init(&rest);
  bson_copy_to_excluding_noinit(doc, &rest, "_id", nullptr);
  bool same = bson_equal(&rest, encoded);
  bson_destroy(&rest);
  return same;
}

}  // namespace

StoredCheck ServiceAlreadyStored(const database::Service& data) {
  // The stored form itself is the filter: one equality per key. An array or an embedded
  // document in a filter matches only an equal one, and no value can turn into an operator,
  // since the only documents in it sit inside arrays. It holds the delete key's three fields,
  // so a server that indexes them finds the candidates through the index.
  bson_t encoded = BSON_INITIALIZER;
  database::AppendService(&encoded, data);

  std::string error;
  DbLease lease;
  if (!borrowConnection(lease, error)) {
    bson_destroy(&encoded);
    Msg.Error("Unable to insert to database: ", error);
    return StoredCheck::Failed;
  }
  if (!lease.Timetable) {
    lease.Timetable = mongoc_client_get_collection(lease.Conn, kDatabaseName, kTimetableCollection);
  }
  mongoc_cursor_t* cursor =
      mongoc_collection_find_with_opts(lease.Timetable, &encoded, nullptr, nullptr);
  bool stored = false;
  const bson_t* doc = nullptr;
  while (!stored && mongoc_cursor_next(cursor, &doc)) stored = sameWithoutId(doc, &encoded);
  bson_error_t err{};
  bool failed = !stored && mongoc_cursor_error(cursor, &err);
  mongoc_cursor_destroy(cursor);
  returnConnection(lease);
  bson_destroy(&encoded);
  if (failed) {
    Msg.Error("Unable to insert to database: ", redactSecrets(err.message));
    return StoredCheck::Failed;
  }
  return stored ? StoredCheck::Stored : StoredCheck::Absent;
}
