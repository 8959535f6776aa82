#include "dbAccess/stored.h"

#include <mongoc/mongoc.h>

#include <string>

#include "dbAccess/client.h"
#include "dbAccess/pool.h"
#include "log/log.h"
#include "pkg/database/bson.h"
#include "pkg/database/document.h"

namespace {

// True when doc, without its "_id", is byte for byte the encoded service. The filter has
// narrowed the candidates already; this also rules out a document with a key more, or with its
// keys in another order, which a filter of equalities lets through.
bool sameWithoutId(const bson_t* doc, const bson_t* encoded) {
  database::Document rest;
  bson_copy_to_excluding_noinit(doc, rest.get(), "_id", nullptr);
  return bson_equal(rest.get(), encoded);
}

}  // namespace

StoredCheck ServiceAlreadyStored(const database::Service& data) {
  // The stored form itself is the filter: one equality per key. An array or an embedded
  // document in a filter matches only an equal one, and no value can turn into an operator,
  // since the only documents in it sit inside arrays. It holds the delete key's three fields,
  // so a server that indexes them finds the candidates through the index.
  database::Document encoded;
  database::AppendService(encoded.get(), data);

  dyb::Result<DbLease> lease = borrowConnection();
  if (!lease) {
    Msg.Error("Unable to insert to database: ", lease.Error());
    return StoredCheck::Failed;
  }
  OwnedCursor cursor(
      mongoc_collection_find_with_opts(lease->Timetable(), encoded.get(), nullptr, nullptr));
  bool stored = false;
  const bson_t* doc = nullptr;
  while (!stored && mongoc_cursor_next(cursor.get(), &doc))
    stored = sameWithoutId(doc, encoded.get());
  bson_error_t err{};
  if (!stored && mongoc_cursor_error(cursor.get(), &err)) {
    Msg.Error("Unable to insert to database: ", redactSecrets(err.message));
    return StoredCheck::Failed;
  }
  return stored ? StoredCheck::Stored : StoredCheck::Absent;
}
