#include "dbAccess/access.h"

#include <mongoc/mongoc.h>

#include <string>
#include <string_view>

#include "dbAccess/client.h"
#include "dbAccess/pool.h"
#include "dbAccess/refusal.h"
#include "helpers/metrics.h"
#include "log/log.h"
#include "pkg/database/bson.h"
#include "pkg/database/document.h"

namespace {

enum class Op { UpsertOne, InsertOne, DeleteOne };

// Runs one operation on a collection of the service's database. A failure carries the
// driver's text with the password masked; noServer (when given) says whether it failed for
// want of a server, refused (when given) whether the database refused the document.
dyb::Result<> runOn(const char* collection, Op op, const bson_t* doc, const bson_t* update,
                    bool* noServer = nullptr, bool* refused = nullptr) {
  if (noServer) *noServer = false;
  if (refused) *refused = false;
  dyb::Result<DbLease> lease = borrowConnection();
  if (!lease) return dyb::Fail(lease.Error());
  // The timetable's handle stays with the connection; others are made for the one operation,
  // and go before the lease does.
  OwnedCollection other;
  mongoc_collection_t* coll = nullptr;
  if (std::string_view(collection) == kTimetableCollection) {
    coll = lease->Timetable();
  } else {
    other.reset(mongoc_client_get_collection(lease->Conn(), kDatabaseName, collection));
    coll = other.get();
  }
  bson_error_t err{};
  bool ok = false;
  // Written over by each call, failed or not (an empty document holds nothing to free); it
  // carries the server's error labels.
  database::Document reply;
  switch (op) {
    case Op::UpsertOne: {
      database::Document opts;
      BSON_APPEND_BOOL(opts.get(), "upsert", true);
      ok = mongoc_collection_update_one(coll, doc, update, opts.get(), reply.get(), &err);
      break;
    }
    case Op::InsertOne:
      ok = mongoc_collection_insert_one(coll, doc, nullptr, reply.get(), &err);
      break;
    case Op::DeleteOne:
      ok = mongoc_collection_delete_one(coll, doc, nullptr, reply.get(), &err);
      break;
  }
  if (ok) return {};
  if (noServer) *noServer = err.domain == MONGOC_ERROR_SERVER_SELECTION;
  if (refused) *refused = WasRefused(err, reply.get(), coll);
  return dyb::Fail(redactSecrets(err.message));
}

}  // namespace

void PushVersionToDb(std::string* unreachable) {
  database::VersionSelector selector{kComponentName, kComponentName};
  database::Version version{kComponentName, kComponentName, kServiceVersion};

  database::Document filter;
  database::AppendVersionSelector(filter.get(), selector);
  database::Document update;
  bson_t set;
  bson_append_document_begin(update.get(), "$set", -1, &set);
  database::AppendVersion(&set, version);
  bson_append_document_end(update.get(), &set);

  bool noServer = false;
  dyb::Result<> done =
      runOn(kVersionsCollection, Op::UpsertOne, filter.get(), update.get(), &noServer);
  if (!done) {
    Msg.Warn("Unable to push version to database: ", done.Error());
    if (noServer && unreachable) *unreachable = done.Error();
    return;
  }
  Msg.Debug("Version up to date in Database");
}

// Fills *failed, when given, from a failed write.
void tell(WriteError* failed, bool refused, const std::string& reason) {
  if (failed == nullptr) return;
  failed->Refused = refused;
  failed->Reason = reason;
}

bool PutOneService(const database::Service& data, WriteError* failed) {
  database::Document doc;
  database::AppendNewId(doc.get());
  database::AppendService(doc.get(), data);

  const MetricTime started = MetricWriteStart();
  bool refused = false;
  dyb::Result<> done =
      runOn(kTimetableCollection, Op::InsertOne, doc.get(), nullptr, nullptr, &refused);
  MetricWriteTime(MetricOp::Insert, started);
  if (!done) {
    Msg.Error("Unable to insert to database: ", done.Error());
    tell(failed, refused, done.Error());
    return false;
  }
  return true;
}

bool DeleteOneService(const database::DeleteQuery& data, WriteError* failed) {
  database::Document filter;
  database::AppendVstpDeleteFilter(filter.get(), data);

  const MetricTime started = MetricWriteStart();
  bool refused = false;
  dyb::Result<> done =
      runOn(kTimetableCollection, Op::DeleteOne, filter.get(), nullptr, nullptr, &refused);
  MetricWriteTime(MetricOp::Delete, started);
  if (!done) {
    Msg.Error("Unable to delete service: ", done.Error());
    tell(failed, refused, done.Error());
    return false;
  }
  return true;
}
