/*
 * Writes and deletes the imported timetable and tiploc documents in batches. CifIdSequence hands
 * out ascending ObjectIds, so the first id of an import splits each collection in two: smaller ids
 * were there before, the rest came with the import or after it. The deletes and SweepCif use that
 * border as a range on _id. Services are always filtered on vstp false, which keeps VSTP records
 * out of reach.
 */
#include "dbAccess/cif_store.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

#include "dbAccess/client.h"
#include "dbAccess/handles.h"
#include "dbAccess/pool.h"
#include "pkg/database/bson.h"
#include "pkg/database/document.h"

namespace {

// An ObjectId's counter has three bytes, so it runs from 0 to 16777215 and this value no longer
// fits.
constexpr uint32_t kCounterLimit = uint32_t{1} << 24;

// ObjectIds compare byte by byte, so the highest byte must come first for number order to be id
// order: 0x010203 in 3 bytes is stored as 01, 02, 03.
void putBigEndian(uint8_t* p, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v & 0xff);
    v >>= 8;
  }
}

uint32_t nowSeconds() { return static_cast<uint32_t>(std::time(nullptr)); }

int64_t deletedCount(const bson_t* reply) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply, "deletedCount") && BSON_ITER_HOLDS_NUMBER(&it)) {
    return bson_iter_as_int64(&it);
  }
  return 0;
}

// A null since adds nothing, which leaves the filter open to documents of any age. The 3 is the
// length of the key "_id".
void appendSince(bson_t* filter, const bson_oid_t* since, const char* op) {
  if (since == nullptr) return;
  bson_t range;
  bson_append_document_begin(filter, "_id", 3, &range);
  bson_append_oid(&range, op, -1, since);
  bson_append_document_end(filter, &range);
}

dyb::Result<int64_t> deleteMany(const char* collection, const bson_t* filter) {
  dyb::Result<LeasedCollection> c = LeasedCollection::Open(collection);
  if (!c) return dyb::Fail(c.Error());
  bson_t reply;
  bson_error_t err{};
  bool ok = mongoc_collection_delete_many(c->Coll.get(), filter, nullptr, &reply, &err);
  // The reply is read before it is destroyed, and destroyed on both paths, since the driver fills
  // it in on failure as well.
  int64_t n = ok ? deletedCount(&reply) : 0;
  bson_destroy(&reply);
  if (!ok) return dyb::Fail(redactSecrets(err.message));
  return n;
}

// True when daybrook.<collection> holds a document that matches filter.
dyb::Result<bool> anyMatches(const char* collection, const bson_t* filter) {
  dyb::Result<LeasedCollection> c = LeasedCollection::Open(collection);
  if (!c) return dyb::Fail(c.Error());
  database::Document opts;
  // One document with only its _id is enough to answer the question, so the server need not send a
  // whole timetable record.
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  bson_t fields;
  bson_append_document_begin(opts.get(), "projection", -1, &fields);
  BSON_APPEND_INT32(&fields, "_id", 1);
  bson_append_document_end(opts.get(), &fields);
  OwnedCursor cursor(mongoc_collection_find_with_opts(c->Coll.get(), filter, opts.get(), nullptr));
  const bson_t* doc = nullptr;
  // False means either no match or an error; the cursor's error tells them apart.
  const bool found = mongoc_cursor_next(cursor.get(), &doc);
  bson_error_t err{};
  if (mongoc_cursor_error(cursor.get(), &err)) return dyb::Fail(redactSecrets(err.message));
  return found;
}

}  // namespace

dyb::Result<bool> AnyCifStored() {
  database::Document services;
  BSON_APPEND_BOOL(services.get(), "vstp", false);
  dyb::Result<bool> any = anyMatches(kTimetableCollection, services.get());
  // Returns early on an error or on a match; the tiplocs matter only when no such service is
  // stored.
  if (!any || *any) return any;
  database::Document all;
  return anyMatches(kTiplocsCollection, all.get());
}

// Fixes the border id of an import. notBeforeSeconds lets the caller keep the time part from
// starting below a known one, even if the clock now shows less; it is clamped to what four bytes
// hold.
CifIdSequence::CifIdSequence(int64_t notBeforeSeconds) : first_{}, process_{} {
  // libbson's own id gives the process's random bytes and a random counter start.
  bson_oid_t sample;
  bson_oid_init(&sample, nullptr);
  // The layout is 4 bytes of seconds, 5 of process value and 3 of counter. The middle part stays
  // the same for the whole sequence, so it never affects the order within it.
  std::memcpy(process_, sample.bytes + 4, sizeof process_);
  // The mask keeps the start at 8388607 or below, so at least 8388609 ids fit before the counter
  // first runs out.
  counter_ = (uint32_t{sample.bytes[9]} << 16 | uint32_t{sample.bytes[10]} << 8 |
              uint32_t{sample.bytes[11]}) &
             (kCounterLimit / 2 - 1);
  seconds_ = std::max(nowSeconds(), static_cast<uint32_t>(std::clamp<int64_t>(
                                        notBeforeSeconds, 0, int64_t{UINT32_MAX})));
  // Built from the same parts as the ids Next returns but without moving the counter, so no id of
  // this sequence is smaller than first_.
  putBigEndian(first_.bytes, seconds_, 4);
  std::memcpy(first_.bytes + 4, process_, sizeof process_);
  putBigEndian(first_.bytes + 9, counter_, 3);
}

bson_oid_t CifIdSequence::Next() {
  // The time part never goes back, even when the clock does. The counter is not reset when the
  // second changes, as the higher second already sorts later.
  seconds_ = std::max(seconds_, nowSeconds());
  // After second 1000 with counter 16777215 comes second 1001 with counter 0, still the larger id.
  // The seconds may then run ahead of the clock, and the max above holds them there until it
  // catches up.
  if (counter_ == kCounterLimit) {
    ++seconds_;
    counter_ = 0;
  }
  bson_oid_t id;
  putBigEndian(id.bytes, seconds_, 4);
  std::memcpy(id.bytes + 4, process_, sizeof process_);
  putBigEndian(id.bytes + 9, counter_++, 3);
  return id;
}

dyb::Result<int64_t> DeleteCifServices(const std::vector<database::DeleteQuery>& keys,
                                       const bson_oid_t* since) {
  // The server rejects an empty $or, so an empty batch must end here.
  if (keys.empty()) return int64_t{0};
  database::Document filter;
  BSON_APPEND_BOOL(filter.get(), "vstp", false);
  appendSince(filter.get(), since, "$gte");
  // One statement for the whole batch: a server that reads the collection for a filter (as
  // FerretDB does) reads it once, not once a key.
  bson_t any, one;
  bson_append_array_begin(filter.get(), "$or", 3, &any);
  char index[16];
  const char* k = nullptr;
  for (uint32_t i = 0; i < keys.size(); ++i) {
    // BSON arrays are documents with the keys "0", "1" and so on. k points to the text to use,
    // which need not be in index.
    bson_uint32_to_string(i, &k, index, sizeof index);
    bson_append_document_begin(&any, k, -1, &one);
    database::AppendDeleteFilter(&one, keys[i]);
    // Each nested document must be closed before its parent is written to again, the innermost
    // first.
    bson_append_document_end(&any, &one);
  }
  bson_append_array_end(filter.get(), &any);
  return deleteMany(kTimetableCollection, filter.get());
}

dyb::Result<int64_t> DeleteTiplocs(const std::vector<std::string>& codes, const bson_oid_t* since) {
  if (codes.empty()) return int64_t{0};
  database::Document filter;
  // With since given, only tiplocs from that id on are deleted, and older ones with the same code
  // stay.
  appendSince(filter.get(), since, "$gte");
  bson_t in, list;
  bson_append_document_begin(filter.get(), "tiplocCode", -1, &in);
  bson_append_array_begin(&in, "$in", 3, &list);
  char index[16];
  const char* k = nullptr;
  for (uint32_t i = 0; i < codes.size(); ++i) {
    bson_uint32_to_string(i, &k, index, sizeof index);
    bson_append_utf8(&list, k, -1, codes[i].data(), static_cast<int>(codes[i].size()));
  }
  bson_append_array_end(&in, &list);
  bson_append_document_end(filter.get(), &in);
  return deleteMany(kTiplocsCollection, filter.get());
}

dyb::Result<> InsertDocuments(const char* collection, const std::deque<database::Document>& docs) {
  // The driver treats executing a bulk with no operations as an error, so an empty batch succeeds
  // here.
  if (docs.empty()) return {};
  dyb::Result<LeasedCollection> c = LeasedCollection::Open(collection);
  if (!c) return dyb::Fail(c.Error());
  using OwnedBulk =
      std::unique_ptr<mongoc_bulk_operation_t, DestroyWith<mongoc_bulk_operation_destroy>>;
  // No options means an ordered bulk: it stops at the first insert that fails, and the documents
  // before it stay stored. It is declared after the lease so that it is destroyed before the
  // connection goes back.
  OwnedBulk bulk(mongoc_collection_create_bulk_operation_with_opts(c->Coll.get(), nullptr));
  bson_error_t err{};
  for (const database::Document& d : docs) {
    if (!mongoc_bulk_operation_insert_with_opts(bulk.get(), d.get(), nullptr, &err)) {
      return dyb::Fail(redactSecrets(err.message));
    }
  }
  // A return of 0 means failure; otherwise it is the id of the server used.
  if (mongoc_bulk_operation_execute(bulk.get(), nullptr, &err) == 0) {
    return dyb::Fail(redactSecrets(err.message));
  }
  return {};
}

// The border id itself belongs to the import: OlderThan uses $lt and spares it, the other choice
// uses $gte and takes it. The two deletes are separate statements, so when the second fails the
// services are already gone. The count returned covers services only.
dyb::Result<int64_t> SweepCif(const bson_oid_t& first, CifSweep which) {
  const char* op = which == CifSweep::OlderThan ? "$lt" : "$gte";
  database::Document services;
  BSON_APPEND_BOOL(services.get(), "vstp", false);
  appendSince(services.get(), &first, op);
  dyb::Result<int64_t> gone = deleteMany(kTimetableCollection, services.get());
  if (!gone) return gone;
  database::Document tiplocs;
  appendSince(tiplocs.get(), &first, op);
  if (dyb::Result<int64_t> t = deleteMany(kTiplocsCollection, tiplocs.get()); !t) {
    return dyb::Fail(t.Error());
  }
  return gone;
}
