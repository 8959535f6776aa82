#include "dbAccess/access.h"

#include <mongoc/mongoc.h>

#include <string>
#include <string_view>

#include "dbAccess/client.h"
#include "dbAccess/pool.h"
#include "helpers/metrics.h"
#include "log/log.h"
#include "pkg/database/bson.h"

namespace {

enum class Op { UpsertOne, InsertOne, DeleteOne };

// Runs one operation on a collection of the service's database. False when it failed; error
// then holds the driver's text with the password masked, and noServer (when given) whether it
// failed for want of a server.
bool runOn(const char* collection, Op op, const bson_t* doc, const bson_t* update,
           std::string& error, bool* noServer = nullptr) {
  DbLease lease;
  if (!borrowConnection(lease, error)) return false;
  // The timetable's handle stays with the connection; others are made for the one operation.
  const bool timetable = std::string_view(collection) == kTimetableCollection;
  if (timetable && !lease.Timetable) {
    lease.Timetable = mongoc_client_get_collection(lease.Conn, kDatabaseName, collection);
  }
  mongoc_collection_t* coll =
      timetable ? lease.Timetable
                : mongoc_client_get_collection(lease.Conn, kDatabaseName, collection);
  bson_error_t err{};
  bool ok = false;
  switch (op) {
    case Op::UpsertOne: {
      bson_t opts = BSON_INITIALIZER;
      BSON_APPEND_BOOL(&opts, "upsert", true);
      ok = mongoc_collection_update_one(coll, doc, update, &opts, nullptr, &err);
      bson_destroy(&opts);
      break;
    }
    case Op::InsertOne:
      ok = mongoc_collection_insert_one(coll, doc, nullptr, nullptr, &err);
      break;
    case Op::DeleteOne:
      ok = mongoc_collection_delete_one(coll, doc, nullptr, nullptr, &err);
      break;
  }
  if (!timetable) mongoc_collection_destroy(coll);
  returnConnection(lease);
  if (!ok) error = redactSecrets(err.message);
  if (noServer) *noServer = !ok && err.domain == MONGOC_ERROR_SERVER_SELECTION;
  return ok;
}

}  // namespace

void PushVersionToDb(std::string* unreachable) {
  database::VersionSelector selector{kComponentName, kComponentName};
  database::Version version{kComponentName, kComponentName, kServiceVersion};

  bson_t filter = BSON_INITIALIZER;
  database::AppendVersionSelector(&filter, selector);
  bson_t update = BSON_INITIALIZER;
  bson_t set;
  bson_append_document_begin(&update, "$set", -1, &set);
  database::AppendVersion(&set, version);
  bson_append_document_end(&update, &set);

  std::string error;
  bool noServer = false;
  bool ok = runOn(kVersionsCollection, Op::UpsertOne, &filter, &update, error, &noServer);
  bson_destroy(&update);
  bson_destroy(&filter);
  if (!ok) {
    Msg.Warn("Unable to push version to database: ", error);
    if (noServer && unreachable) *unreachable = error;
    return;
  }
  Msg.Debug("Version up to date in Database");
}

bool PutOneService(database::Service data) {
  // The ObjectId goes first, ahead of the record's own keys.
  bson_t doc = BSON_INITIALIZER;
  bson_oid_t id;
  bson_oid_init(&id, nullptr);
  BSON_APPEND_OID(&doc, "_id", &id);
  database::AppendService(&doc, data);

  std::string error;
  const MetricTime started = MetricWriteStart();
  bool ok = runOn(kTimetableCollection, Op::InsertOne, &doc, nullptr, error);
  MetricWrite(MetricOp::Insert, ok, started);
  bson_destroy(&doc);
  if (!ok) {
    Msg.Error("Unable to insert to database: ", error);
    return false;
  }
  return true;
}

bool DeleteOneService(database::DeleteQuery data) {
  bson_t filter = BSON_INITIALIZER;
  database::AppendDeleteFilter(&filter, data);

  std::string error;
  const MetricTime started = MetricWriteStart();
  bool ok = runOn(kTimetableCollection, Op::DeleteOne, &filter, nullptr, error);
  MetricWrite(MetricOp::Delete, ok, started);
  bson_destroy(&filter);
  if (!ok) {
    Msg.Error("Unable to delete service: ", error);
    return false;
  }
  return true;
}
