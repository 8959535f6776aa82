/*
 * Stores import records as BSON documents and reads them back. A save replaces the whole document
 * kept under the record's Id, or inserts it the first time, so what appendDocument leaves out is
 * gone from the database too. The reads all go through find, which sorts by start and turns each
 * document back into a record with readDocument; latest is the same query turned round and cut to
 * one. Each save or query opens its own leased collection, and database errors come back as text
 * passed through redactSecrets.
 */
#include "dbAccess/cif_imports.h"

#include <mongoc/mongoc.h>

#include <string_view>

#include "dbAccess/bson_text.h"
#include "dbAccess/client.h"
#include "dbAccess/pool.h"
#include "pkg/database/document.h"

namespace {

// Unset parts are left out rather than written as zeros: the finish time, the error and the four
// generation keys. readDocument leaves its defaults for them, so a record comes back as it was
// saved.
void appendDocument(bson_t* doc, const CifImportRecord& r) {
  bson_append_oid(doc, "_id", -1, &r.Id);
  AppendText(doc, "file", r.File);
  AppendText(doc, "type", r.Full ? "full" : "update");
  bson_append_int64(doc, "sequence", -1, r.Sequence);
  bson_append_date_time(doc, "headerTime", -1, r.HeaderTimeMillis);
  bson_append_date_time(doc, "started", -1, r.StartedMillis);
  // Written while still 0, this would read as an import that ended on 1 January 1970.
  if (r.FinishedMillis != 0) bson_append_date_time(doc, "finished", -1, r.FinishedMillis);
  bson_append_int64(doc, "created", -1, r.Counts.Created);
  bson_append_int64(doc, "replaced", -1, r.Counts.Replaced);
  bson_append_int64(doc, "deleted", -1, r.Counts.Deleted);
  bson_append_int64(doc, "tiplocs", -1, r.Counts.Tiplocs);
  bson_append_int64(doc, "associations", -1, r.Counts.Associations);
  bson_append_int64(doc, "associationsCreated", -1, r.Counts.AssociationsCreated);
  bson_append_int64(doc, "associationsReplaced", -1, r.Counts.AssociationsReplaced);
  bson_append_int64(doc, "associationsDeleted", -1, r.Counts.AssociationsDeleted);
  bson_append_int64(doc, "skipped", -1, r.Counts.Skipped);
  AppendText(doc, "outcome", r.Outcome);
  if (!r.Error.empty()) AppendText(doc, "error", r.Error);
  if (HasCifGeneration(r)) {
    bson_append_oid(doc, "generation", -1, &r.Generation);
    bson_append_int32(doc, "batchFrom", -1, r.BatchFrom);
    bson_append_int32(doc, "batchTo", -1, r.BatchTo);
    bson_append_bool(doc, "swept", -1, r.Swept);
  }
}

// Goes by key name, not position. Unknown keys are passed over, and a missing key or one of
// another type ends as 0, false or empty text instead of failing the read.
CifImportRecord readDocument(const bson_t* doc) {
  CifImportRecord r;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return r;
  // Both lambdas hold the iterator by reference, so they give the value at the key the loop has
  // reached. A count may be stored as int32, int64 or double.
  auto count = [&it] { return BSON_ITER_HOLDS_NUMBER(&it) ? bson_iter_as_int64(&it) : 0; };
  auto time = [&it] { return BSON_ITER_HOLDS_DATE_TIME(&it) ? bson_iter_date_time(&it) : 0; };
  while (bson_iter_next(&it)) {
    std::string_view key = bson_iter_key(&it);
    // The type is tested first because bson_iter_oid gives null for anything but an ObjectId, and
    // that must not reach bson_oid_copy.
    if (key == "_id" && BSON_ITER_HOLDS_OID(&it)) {
      bson_oid_copy(bson_iter_oid(&it), &r.Id);
    } else if (key == "generation" && BSON_ITER_HOLDS_OID(&it)) {
      bson_oid_copy(bson_iter_oid(&it), &r.Generation);
    } else if (key == "batchFrom") {
      r.BatchFrom = static_cast<int32_t>(count());
    } else if (key == "batchTo") {
      r.BatchTo = static_cast<int32_t>(count());
    } else if (key == "swept") {
      r.Swept = BSON_ITER_HOLDS_BOOL(&it) && bson_iter_bool(&it);
    } else if (key == "file") {
      r.File = TextAt(it);
    } else if (key == "type") {
      r.Full = TextAt(it) == "full";
    } else if (key == "sequence") {
      r.Sequence = count();
    } else if (key == "headerTime") {
      r.HeaderTimeMillis = time();
    } else if (key == "started") {
      r.StartedMillis = time();
    } else if (key == "finished") {
      r.FinishedMillis = time();
    } else if (key == "created") {
      r.Counts.Created = count();
    } else if (key == "replaced") {
      r.Counts.Replaced = count();
    } else if (key == "deleted") {
      r.Counts.Deleted = count();
    } else if (key == "tiplocs") {
      r.Counts.Tiplocs = count();
    } else if (key == "associations") {
      r.Counts.Associations = count();
    } else if (key == "associationsCreated") {
      r.Counts.AssociationsCreated = count();
    } else if (key == "associationsReplaced") {
      r.Counts.AssociationsReplaced = count();
    } else if (key == "associationsDeleted") {
      r.Counts.AssociationsDeleted = count();
    } else if (key == "skipped") {
      r.Counts.Skipped = count();
    } else if (key == "outcome") {
      r.Outcome = TextAt(it);
    } else if (key == "error") {
      r.Error = TextAt(it);
    }
  }
  return r;
}

// An order of 1 gives the oldest first and -1 the newest; a limit of 0 means no limit.
dyb::Result<std::vector<CifImportRecord>> find(const bson_t* filter, int order, int64_t limit) {
  dyb::Result<LeasedCollection> c = LeasedCollection::Open(kCifImportsCollection);
  if (!c) return dyb::Fail(c.Error());
  database::Document opts;
  bson_t sort;
  bson_append_document_begin(opts.get(), "sort", -1, &sort);
  BSON_APPEND_INT32(&sort, "started", order);
  // Settles the order of imports that started in the same millisecond.
  BSON_APPEND_INT32(&sort, "_id", order);
  bson_append_document_end(opts.get(), &sort);
  if (limit > 0) BSON_APPEND_INT64(opts.get(), "limit", limit);
  OwnedCursor cursor(mongoc_collection_find_with_opts(c->Coll.get(), filter, opts.get(), nullptr));
  std::vector<CifImportRecord> out;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) out.push_back(readDocument(doc));
  // The loop ends in the same way at the last document and on an error. Without this check a list
  // cut short would pass for the whole one.
  bson_error_t err{};
  if (mongoc_cursor_error(cursor.get(), &err)) return dyb::Fail(redactSecrets(err.message));
  return out;
}

// The latest import, by its start, that the filter matches.
dyb::Result<std::optional<CifImportRecord>> latest(const bson_t* filter) {
  dyb::Result<std::vector<CifImportRecord>> found = find(filter, -1, 1);
  if (!found) return dyb::Fail(found.Error());
  // No match is a success holding an empty optional, so callers can tell it from a failed query.
  if (found->empty()) return std::optional<CifImportRecord>();
  return std::optional<CifImportRecord>(std::move(found->front()));
}

}  // namespace

bool HasCifGeneration(const CifImportRecord& r) {
  static const bson_oid_t kNone{};
  return bson_oid_equal(&r.Generation, &kNone) == 0;
}

dyb::Result<> SaveCifImport(const CifImportRecord& r) {
  dyb::Result<LeasedCollection> c = LeasedCollection::Open(kCifImportsCollection);
  if (!c) return dyb::Fail(c.Error());
  database::Document filter;
  BSON_APPEND_OID(filter.get(), "_id", &r.Id);
  database::Document doc;
  appendDocument(doc.get(), r);
  database::Document opts;
  // The first save of a record finds nothing to replace; upsert makes it an insert.
  BSON_APPEND_BOOL(opts.get(), "upsert", true);
  bson_error_t err{};
  if (!mongoc_collection_replace_one(c->Coll.get(), filter.get(), doc.get(), opts.get(), nullptr,
                                     &err)) {
    return dyb::Fail(redactSecrets(err.message));
  }
  return {};
}

dyb::Result<std::vector<CifImportRecord>> ListCifImports() {
  database::Document all;
  return find(all.get(), 1, 0);
}

dyb::Result<std::optional<CifImportRecord>> LatestCifImport(bool completeOnly) {
  database::Document filter;
  // Without this condition the filter is empty and matches imports of every outcome, running and
  // failed ones included.
  if (completeOnly) AppendText(filter.get(), "outcome", kCifComplete);
  return latest(filter.get());
}

dyb::Result<std::optional<CifImportRecord>> LatestCompleteFullCifImport() {
  database::Document filter;
  AppendText(filter.get(), "type", "full");
  AppendText(filter.get(), "outcome", kCifComplete);
  return latest(filter.get());
}
