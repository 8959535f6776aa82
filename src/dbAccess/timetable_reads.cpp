/*
 * Answers timetable questions by building typed BSON filters, running finds on leased connections
 * and turning the documents that count into records. The finders share one path: an append helper
 * builds the filter, a find loop counts each document the server gives and passes it to a lambda,
 * and the lambda applies the generation test. That test runs here rather than in the query, so the
 * running counts include documents then passed over. Callers read the generation first and hand
 * the same value to each finder, so that one answer rests on one import. A failed find discards
 * what was gathered and returns only the error.
 */
#include "dbAccess/timetable_reads.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "dbAccess/cif_imports.h"
#include "dbAccess/cif_store.h"
#include "dbAccess/client.h"
#include "dbAccess/handles.h"
#include "dbAccess/pool.h"
#include "log/log.h"
#include "pkg/database/document.h"
#include "pkg/database/read.h"

namespace {

// The length is passed explicitly, so the value is not cut at an embedded NUL; the -1 tells
// libbson to measure the key as a C string.
void appendText(bson_t* doc, const char* key, const std::string& v) {
  bson_append_utf8(doc, key, -1, v.data(), static_cast<int>(v.size()));
}

// key: value for one value, key: {$in: [values]} for more.
void appendOneOf(bson_t* filter, const char* key, const std::vector<std::string>& values) {
  if (values.size() == 1) {
    appendText(filter, key, values[0]);
    return;
  }
  // cond and list write into the filter's own buffer, so the filter takes no other key until both
  // are closed, inner one first.
  bson_t cond;
  bson_t list;
  bson_append_document_begin(filter, key, -1, &cond);
  bson_append_array_begin(&cond, "$in", -1, &list);
  char index[16];
  for (size_t i = 0; i < values.size(); ++i) {
    const char* k = nullptr;
    // BSON arrays are documents keyed "0", "1", "2" and so on. k may point at a constant inside
    // libbson or into index, so it is used before the next turn.
    const size_t n = bson_uint32_to_string(static_cast<uint32_t>(i), &k, index, sizeof index);
    bson_append_utf8(&list, k, static_cast<int>(n), values[i].data(),
                     static_cast<int>(values[i].size()));
  }
  bson_append_array_end(&cond, &list);
  bson_append_document_end(filter, &cond);
}

void appendBound(bson_t* filter, const char* key, const char* op, const database::Instant& t) {
  bson_t cond;
  bson_append_document_begin(filter, key, -1, &cond);
  bson_append_date_time(&cond, op, -1, t.UnixMillis());
  bson_append_document_end(filter, &cond);
}

// Two ranges overlap when each starts before the other ends, so StartsBy is the last day wanted
// and EndsBy the first. For 10 to 12 June, a service running 1 to 10 June matches, and one
// starting on 13 June does not.
void appendDates(bson_t* filter, const ServiceDates& d) {
  appendBound(filter, "scheduleStartDate", "$lte", d.StartsBy);
  appendBound(filter, "scheduleEndDate", "$gte", d.EndsBy);
}

std::string idText(const bson_t* doc) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, "_id") || !BSON_ITER_HOLDS_OID(&it)) return "(no _id)";
  // 24 hex digits and the terminating NUL.
  char hex[25];
  bson_oid_to_string(bson_iter_oid(&it), hex);
  return hex;
}

// Runs a find on an open collection and hands each document to each; counts them all.
template <class Each>
dyb::Result<> findIn(mongoc_collection_t* coll, const bson_t* filter, const bson_t* opts,
                     int64_t& count, const Each& each) {
  // Each document belongs to the cursor and lasts only until the next step, so the callback must
  // copy what it keeps.
  OwnedCursor cursor(mongoc_collection_find_with_opts(coll, filter, opts, nullptr));
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    ++count;
    each(doc);
  }
  bson_error_t err{};
  // The loop ends the same way at the last document and on a failure; only this check tells a full
  // result from a cut-off one.
  if (mongoc_cursor_error(cursor.get(), &err)) return dyb::Fail(redactSecrets(err.message));
  return {};
}

// The same on daybrook.<collection>, on a connection of its own.
template <class Each>
dyb::Result<> findEach(const char* collection, const bson_t* filter, const bson_t* opts,
                       int64_t& count, const Each& each) {
  // The lease lives until the return, so it outlasts the cursor that findIn opens on it.
  dyb::Result<LeasedCollection> c = LeasedCollection::Open(collection);
  if (!c) return dyb::Fail(c.Error());
  return findIn(c->Coll.get(), filter, opts, count, each);
}

// Up to this many TIPLOCs are read one equality each rather than by one $in. FerretDB pushes
// an equality down to its backend (a few ms on 2,000 TIPLOCs over PostgreSQL) but reads every
// document in Go for $in (100 ms on the same 2,000, growing with the collection); on MongoDB
// both are the index's.
constexpr size_t kTiplocsOneByOne = 32;

}  // namespace

dyb::Result<ReaderGeneration> ReadReaderGeneration() {
  dyb::Result<std::optional<CifImportRecord>> last = LatestCifImport(true);
  // A failed lookup must not pass for "no import": an empty Id would make the documents without a
  // generation count.
  if (!last) return dyb::Fail(last.Error());
  ReaderGeneration g;
  if (*last && HasCifGeneration(**last)) g.Id = (*last)->Generation;
  return g;
}

bool CountsForReader(const bson_t* doc, const ReaderGeneration& g) {
  bson_iter_t it;
  // A "vstp" that is false, or not a boolean, falls through to the generation test.
  if (bson_iter_init_find(&it, doc, "vstp") && BSON_ITER_HOLDS_BOOL(&it) && bson_iter_bool(&it)) {
    return true;
  }
  // With no "cifGeneration" in the document, it counts only for a reader without a generation.
  if (!bson_iter_init_find(&it, doc, "cifGeneration")) return !g.Id;
  // With the key present, a reader without a generation rejects the document. The checks run in
  // this order so that neither an empty Id nor a value of another type is read as an ObjectId.
  return g.Id && BSON_ITER_HOLDS_OID(&it) && bson_oid_equal(bson_iter_oid(&it), &*g.Id);
}

dyb::Result<std::vector<timetable::StoredService>> FindTrainServices(
    const std::vector<std::string>& trainUids, const std::optional<ServiceDates>& dates,
    const ReaderGeneration& g, DocumentsRead& read) {
  std::vector<timetable::StoredService> out;
  // No trains means no answer to look for, so no connection is taken.
  if (trainUids.empty()) return out;
  database::Document filter;
  appendOneOf(filter.get(), "trainUid", trainUids);
  if (dates) appendDates(filter.get(), *dates);
  dyb::Result<> done =
      findEach(kTimetableCollection, filter.get(), nullptr, read.Timetable, [&](const bson_t* doc) {
        // Tested before decoding, so a malformed document of another generation raises no warning.
        if (!CountsForReader(doc, g)) return;
        dyb::Result<database::Service> s = database::ReadService(doc);
        bson_iter_t it;
        if (!s || !bson_iter_init_find(&it, doc, "_id") || !BSON_ITER_HOLDS_OID(&it)) {
          Msg.Warn("Left out timetable document ", idText(doc),
                   ", which is not a service: ", s ? std::string("no ObjectId _id") : s.Error());
          return;
        }
        timetable::StoredService& one = out.emplace_back();
        one.Service = std::move(s).Value();
        // Copies as many bytes as Id holds, which must not exceed an ObjectId's 12.
        std::memcpy(one.Id.data(), bson_iter_oid(&it)->bytes, one.Id.size());
      });
  if (!done) return dyb::Fail(done.Error());
  return out;
}

dyb::Result<std::vector<timetable::StoredAssociation>> FindTrainAssociations(
    const std::string& trainUid, const ReaderGeneration& g, DocumentsRead& read) {
  std::vector<timetable::StoredAssociation> out;
  // Opened once here, and findIn called directly, so that both passes use the same connection.
  dyb::Result<LeasedCollection> c = LeasedCollection::Open(kAssociationsCollection);
  if (!c) return dyb::Fail(c.Error());
  for (const char* key : {"mainTrainUid", "assocTrainUid"}) {
    database::Document filter;
    appendText(filter.get(), key, trainUid);
    dyb::Result<> done =
        findIn(c->Coll.get(), filter.get(), nullptr, read.Associations, [&](const bson_t* doc) {
          if (!CountsForReader(doc, g)) return;
          dyb::Result<database::Association> a = database::ReadAssociation(doc);
          bson_iter_t it;
          if (!a || !bson_iter_init_find(&it, doc, "_id") || !BSON_ITER_HOLDS_OID(&it)) {
            Msg.Warn("Left out association document ", idText(doc), ": ",
                     a ? std::string("no ObjectId _id") : a.Error());
            return;
          }
          timetable::StoredAssociation& one = out.emplace_back();
          one.Association = std::move(a).Value();
          std::memcpy(one.Id.data(), bson_iter_oid(&it)->bytes, one.Id.size());
        });
    if (!done) return dyb::Fail(done.Error());
  }
  return out;
}

dyb::Result<std::vector<std::string>> FindTrainsStoppingAt(const std::vector<std::string>& tiplocs,
                                                           const ServiceDates& dates,
                                                           const ReaderGeneration& g,
                                                           DocumentsRead& read) {
  std::vector<std::string> uids;
  if (tiplocs.empty()) return uids;
  database::Document filter;
  // The dotted path reaches into the stops array: one matching stop is enough to select the
  // service.
  appendOneOf(filter.get(), "stops.tiploc", tiplocs);
  appendDates(filter.get(), dates);
  // Only what the generation's test and the train's UID need.
  database::Document opts;
  bson_t fields;
  bson_append_document_begin(opts.get(), "projection", -1, &fields);
  BSON_APPEND_INT32(&fields, "trainUid", 1);
  // CountsForReader reads these two keys, and a projection that dropped them would change the
  // result without an error: a CIF document lacking "cifGeneration" looks like one from before
  // generations.
  BSON_APPEND_INT32(&fields, "vstp", 1);
  BSON_APPEND_INT32(&fields, "cifGeneration", 1);
  bson_append_document_end(opts.get(), &fields);
  dyb::Result<> done = findEach(
      kTimetableCollection, filter.get(), opts.get(), read.Timetable, [&](const bson_t* doc) {
        if (!CountsForReader(doc, g)) return;
        bson_iter_t it;
        if (bson_iter_init_find(&it, doc, "trainUid") && BSON_ITER_HOLDS_UTF8(&it)) {
          uint32_t n = 0;
          const char* s = bson_iter_utf8(&it, &n);
          uids.emplace_back(s, n);
        }
      });
  if (!done) return dyb::Fail(done.Error());
  // std::unique drops only neighbouring repeats, so the sort must come first: B, A, B becomes A,
  // B, B and then A, B. Repeats arise when several services of one train match.
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

dyb::Result<std::vector<database::Tiploc>> FindTiplocs(TiplocKey key,
                                                       const std::vector<std::string>& values,
                                                       const ReaderGeneration& g,
                                                       DocumentsRead& read) {
  std::vector<database::Tiploc> out;
  if (values.empty()) return out;
  auto each = [&](const bson_t* doc) {
    if (!CountsForReader(doc, g)) return;
    dyb::Result<database::Tiploc> t = database::ReadTiploc(doc);
    if (!t) {
      Msg.Warn("Left out TIPLOC document ", idText(doc), ": ", t.Error());
      return;
    }
    out.push_back(std::move(t).Value());
  };
  const char* field = key == TiplocKey::Code ? "tiplocCode" : "crsCode";
  dyb::Result<LeasedCollection> c = LeasedCollection::Open(kTiplocsCollection);
  if (!c) return dyb::Fail(c.Error());
  std::vector<std::vector<std::string>> queries;
  // 32 values make 32 queries run one after another on the same connection; 33 make a single
  // query.
  if (values.size() <= kTiplocsOneByOne) {
    for (const std::string& v : values) queries.push_back({v});
  } else {
    queries.push_back(values);
  }
  for (const std::vector<std::string>& q : queries) {
    database::Document filter;
    appendOneOf(filter.get(), field, q);
    dyb::Result<> done = findIn(c->Coll.get(), filter.get(), nullptr, read.Tiplocs, each);
    if (!done) return dyb::Fail(done.Error());
  }
  return out;
}
