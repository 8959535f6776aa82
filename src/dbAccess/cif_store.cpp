/*
 * Writes, deletes and sweeps the documents of SCHEDULE imports in the timetable, TIPLOC and
 * association collections. A document's generation and batch number say which import group it
 * belongs to: PlanCifWrites works out from the import records where a new run writes and which
 * generations are left over, and SweepCifGeneration removes one of those batch by batch. Deletes
 * by key are first grouped by start date, so that one filter covers many keys, and go out as bulk
 * writes. Parallel work shares only counters and the first error; each database call opens its own
 * connection lease.
 */
#include "dbAccess/cif_store.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "dbAccess/client.h"
#include "dbAccess/handles.h"
#include "dbAccess/pool.h"
#include "log/log.h"
#include "pkg/database/bson.h"

namespace {

constexpr const char* kGenerationKey = "cifGeneration";
constexpr const char* kBatchKey = "cifBatch";

using OwnedBulk =
    std::unique_ptr<mongoc_bulk_operation_t, DestroyWith<mongoc_bulk_operation_destroy>>;

// A key that is missing or not a number counts as 0. The number's width is left open, since a
// reply may carry int32 or int64.
int64_t replyCount(const bson_t* reply, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply, key) && BSON_ITER_HOLDS_NUMBER(&it)) {
    return bson_iter_as_int64(&it);
  }
  return 0;
}

// Runs a bulk write built by fill on daybrook.<collection>; gives the reply's count under key.
template <class Fill>
dyb::Result<int64_t> bulkWrite(const char* collection, const char* countKey, const Fill& fill) {
  // Opened inside the call, so pieces running side by side each work on a lease of their own; a
  // mongoc client must not be used by two threads at once.
  dyb::Result<LeasedCollection> c = LeasedCollection::Open(collection);
  if (!c) return dyb::Fail(c.Error());
  // Without options the bulk is ordered: the statements run in turn and the first error ends it,
  // leaving the earlier ones done.
  OwnedBulk bulk(mongoc_collection_create_bulk_operation_with_opts(c->Coll.get(), nullptr));
  bson_error_t err{};
  // fill only queues statements, so when it fails nothing has been sent yet.
  if (!fill(bulk.get(), &err)) return dyb::Fail(redactSecrets(err.message));
  bson_t reply;
  // The driver sets up the reply on failure too, so it is read and destroyed before the result is
  // looked at.
  const bool ok = mongoc_bulk_operation_execute(bulk.get(), &reply, &err) != 0;
  const int64_t n = replyCount(&reply, countKey);
  bson_destroy(&reply);
  if (!ok) return dyb::Fail(redactSecrets(err.message));
  return n;
}

// Runs work(0) ... work(count - 1) on up to that many connections at once, each on a thread
// of its own, and adds up what they give; the first failure stops the rest at their next piece.
// FerretDB does a statement's reading on one thread a connection and over PostgreSQL scans the
// collection for each, so pieces side by side take a fraction of the time one after another
// (a second full file's sweep of 50,000 schedules: 22 s on one connection, 13 s on four).
template <class Work>
dyb::Result<int64_t> inParallel(int32_t count, int connections, const Work& work) {
  std::atomic<int32_t> next{0};
  std::atomic<int64_t> total{0};
  std::mutex failed;
  std::string why;
  auto run = [&] {
    // The atomic step hands each index to one thread only. A thread that finishes early simply
    // takes the next, so slow pieces do not hold up the others.
    for (int32_t i = next++; i < count; i = next++) {
      std::optional<dyb::Result<int64_t>> n = work(i);
      // Ends this thread alone; the others learn of the stop from their own next call to work. The
      // result is still a success, with the total of what was done.
      if (!n) return;  // asked to stop
      if (!*n) {
        std::lock_guard<std::mutex> g(failed);
        // Only the first error is kept. Moving next to count makes the other threads leave their
        // loops once their current piece is done.
        if (why.empty()) why = n->Error();
        next = count;
        return;
      }
      total += **n;
    }
  };
  std::vector<std::thread> others;
  // Starts at 1 because the calling thread works as well: with 10 pieces and 4 connections, three
  // threads are started. With a count of 0 none is, and the total is 0.
  for (int i = 1; i < std::min(connections, count); ++i) others.emplace_back(run);
  run();
  // The threads use this function's locals by reference, so they must end before it returns. After
  // the joins, why can be read without the lock.
  for (std::thread& t : others) t.join();
  if (!why.empty()) return dyb::Fail(why);
  return total.load();
}

// One remove-many statement for each filter, in one command a connection.
dyb::Result<int64_t> removeEach(const char* collection,
                                const std::deque<database::Document>& filters, int connections) {
  // With no filters, pieces would be 0 and the division below would divide by it.
  if (filters.empty()) return int64_t{0};
  const auto pieces = static_cast<int32_t>(std::min<size_t>(filters.size(), connections));
  const size_t each = (filters.size() + pieces - 1) / pieces;
  return inParallel(pieces, pieces, [&](int32_t piece) -> std::optional<dyb::Result<int64_t>> {
    const auto from = filters.begin() + static_cast<ptrdiff_t>(piece * each);
    const auto to =
        filters.begin() + static_cast<ptrdiff_t>(std::min(filters.size(), (piece + 1) * each));
    return bulkWrite(collection, "nRemoved", [&](mongoc_bulk_operation_t* bulk, bson_error_t* err) {
      return std::all_of(from, to, [&](const database::Document& f) {
        return mongoc_bulk_operation_remove_many_with_opts(bulk, f.get(), nullptr, err);
      });
    });
  });
}

// Removes everything that matches in one statement, where removeEach sends many filters. The reply
// is destroyed on both paths, as the driver sets it up even when the delete fails.
dyb::Result<int64_t> removeMatching(const char* collection, const bson_t* filter) {
  dyb::Result<LeasedCollection> c = LeasedCollection::Open(collection);
  if (!c) return dyb::Fail(c.Error());
  bson_t reply;
  bson_error_t err{};
  const bool ok = mongoc_collection_delete_many(c->Coll.get(), filter, nullptr, &reply, &err);
  const int64_t n = ok ? replyCount(&reply, "deletedCount") : 0;
  bson_destroy(&reply);
  if (!ok) return dyb::Fail(redactSecrets(err.message));
  return n;
}

// True when daybrook.<collection> holds a document that matches filter.
dyb::Result<bool> anyMatches(const char* collection, const bson_t* filter) {
  dyb::Result<LeasedCollection> c = LeasedCollection::Open(collection);
  if (!c) return dyb::Fail(c.Error());
  database::Document opts;
  // Only existence matters, so the server is asked for at most one document, and of that only its
  // "_id".
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  bson_t fields;
  bson_append_document_begin(opts.get(), "projection", -1, &fields);
  BSON_APPEND_INT32(&fields, "_id", 1);
  bson_append_document_end(opts.get(), &fields);
  OwnedCursor cursor(mongoc_collection_find_with_opts(c->Coll.get(), filter, opts.get(), nullptr));
  const bson_t* doc = nullptr;
  const bool found = mongoc_cursor_next(cursor.get(), &doc);
  bson_error_t err{};
  // No document can mean no match or a failed query; only the cursor's error tells them apart.
  if (mongoc_cursor_error(cursor.get(), &err)) return dyb::Fail(redactSecrets(err.message));
  return found;
}

// Matches documents that lack the generation key altogether, whatever else they hold.
void appendWithoutGeneration(bson_t* filter) {
  bson_t exists;
  bson_append_document_begin(filter, kGenerationKey, -1, &exists);
  BSON_APPEND_BOOL(&exists, "$exists", false);
  bson_append_document_end(filter, &exists);
}

// An ascending index on fields, under MongoDB's default name for it.
void ensureIndex(const char* collection, std::initializer_list<const char*> fields) {
  std::string name;
  // For example, cifGeneration and cifBatch give "cifGeneration_1_cifBatch_1".
  for (const char* f : fields) name += std::string(name.empty() ? "" : "_") + f + "_1";
  dyb::Result<DbLease> lease = borrowConnection();
  // Failures here are logged and not returned, so the caller carries on without the index.
  if (!lease) {
    Msg.Warn("Unable to ensure the ", collection, " index ", name, ": ", lease.Error());
    return;
  }
  database::Document key;
  // The order of the fields is the order of the index: a query that does not constrain the first
  // field gains little from it.
  for (const char* f : fields) BSON_APPEND_INT32(key.get(), f, 1);
  database::Document cmd;
  // Asking for an index that already exists under the same name and keys changes nothing, so this
  // can be repeated.
  BCON_APPEND(cmd.get(), "createIndexes", BCON_UTF8(collection), "indexes", "[", "{", "key",
              BCON_DOCUMENT(key.get()), "name", BCON_UTF8(name.c_str()), "}", "]");
  OwnedDatabase db(mongoc_client_get_database(lease->Conn(), kDatabaseName));
  bson_error_t err{};
  if (!mongoc_database_write_command_with_opts(db.get(), cmd.get(), nullptr, nullptr, &err)) {
    Msg.Warn("Unable to ensure the ", collection, " index ", name, ": ",
             redactSecrets(err.message));
  }
}

}  // namespace

// Decides three things from the records: the generation to write in, the first batch number free
// in it, and the generations to sweep. It only computes; nothing is read or removed here.
CifWritePlan PlanCifWrites(const std::vector<CifImportRecord>& records, CifFileType type,
                           const bson_oid_t& self) {
  const CifImportRecord* current = nullptr;
  for (const CifImportRecord& r : records) {
    // The last complete record in the list wins, so the records must come oldest first, as
    // ListCifImports gives them.
    if (r.Outcome == kCifComplete) current = &r;
  }
  // A latest complete import without a generation leaves nothing to join or to spare below.
  const bool hasCurrent = current != nullptr && HasCifGeneration(*current);

  CifWritePlan plan;
  plan.Generation = self;
  // An update joins the generation of the latest complete import, so that one later sweep covers
  // both. A full file, or an update with nothing to join, starts a generation under its own id.
  if (type == CifFileType::Update && hasCurrent) plan.Generation = current->Generation;
  for (size_t i = 0; i < records.size(); ++i) {
    const CifImportRecord& r = records[i];
    if (!HasCifGeneration(r)) continue;
    if (bson_oid_equal(&r.Generation, &plan.Generation)) {
      // BatchTo is one past the last batch written, so the highest is the first free number: runs
      // that wrote 0 to 5 and 5 to 7 give 7. Runs that failed count too, which keeps their batches
      // from being used again.
      plan.FirstBatch = std::max(plan.FirstBatch, r.BatchTo);
      continue;
    }
    // While a full file is written to a new generation, the one in use is spared: it is no part of
    // this plan's sweeps.
    if (hasCurrent && bson_oid_equal(&r.Generation, &current->Generation)) continue;
    if (r.Swept) continue;
    // A full file and its updates share a generation, so their records are gathered into one step.
    auto step = std::find_if(plan.Sweeps.begin(), plan.Sweeps.end(), [&](const CifSweepStep& s) {
      return bson_oid_equal(&s.Generation, &r.Generation);
    });
    if (step == plan.Sweeps.end()) {
      step = plan.Sweeps.insert(plan.Sweeps.end(), CifSweepStep{r.Generation, 0, {}});
    }
    // The step must reach the highest batch of all its records: ends of 40 and 42 give 42, and the
    // sweep runs over 0 to 41. Records holds positions in the list passed in, so they mean nothing
    // for another list.
    step->Batches = std::max(step->Batches, r.BatchTo);
    step->Records.push_back(i);
  }
  return plan;
}

// The same two keys make a sweep group's filter.
void AppendCifGeneration(bson_t* doc, const bson_oid_t& generation, int32_t batch) {
  BSON_APPEND_OID(doc, kGenerationKey, &generation);
  BSON_APPEND_INT32(doc, kBatchKey, batch);
}

namespace {

// Keys in groups of one start date each, at most kCifDeleteGroup a group, by date.
template <class Key, class DateOf>
std::vector<std::vector<Key>> groupByDate(const std::vector<Key>& keys, DateOf dateOf) {
  // The map puts the dates in ascending order; keys of one date keep the order they came in,
  // duplicates included.
  std::map<int64_t, std::vector<std::vector<Key>>> byDate;
  for (const Key& k : keys) {
    std::vector<std::vector<Key>>& groups = byDate[dateOf(k).UnixMillis()];
    // A group is opened only when a key is about to go in, so none is ever empty; the filter
    // builders rely on that when they take the front key. If the limit were 100, 250 keys of one
    // date would give groups of 100, 100 and 50.
    if (groups.empty() || groups.back().size() == kCifDeleteGroup) groups.emplace_back();
    groups.back().push_back(k);
  }
  std::vector<std::vector<Key>> out;
  for (auto& [date, groups] : byDate) {
    for (auto& g : groups) out.push_back(std::move(g));
  }
  return out;
}

}  // namespace

std::vector<std::vector<database::DeleteQuery>> GroupCifDeletes(
    const std::vector<database::DeleteQuery>& keys) {
  return groupByDate(keys, [](const database::DeleteQuery& k) { return k.ScheduleStartDate; });
}

// Needs a group that is not empty and has a single start date, since only the first key's date is
// written. The date stands once beside the "$or", whose branches hold just the UID and STP
// indicator of each key.
void AppendCifDeleteGroupFilter(bson_t* filter, const std::vector<database::DeleteQuery>& group,
                                const bson_oid_t* onlyIn) {
  const std::string_view uid = database::kDeleteKey[0];
  const std::string_view stp = database::kDeleteKey[1];
  const std::string_view date = database::kDeleteKey[2];
  // Written even when zero, as the delete key is: a key whose date failed to parse carries year 1.
  bson_append_date_time(filter, date.data(), static_cast<int>(date.size()),
                        group.front().ScheduleStartDate.UnixMillis());
  // Keeps a VSTP service with the same key from being deleted along with the SCHEDULE one.
  BSON_APPEND_BOOL(filter, "vstp", false);
  // Without onlyIn the filter reaches the matching services of every generation.
  if (onlyIn != nullptr) BSON_APPEND_OID(filter, kGenerationKey, onlyIn);
  bson_t any;
  bson_append_array_begin(filter, "$or", -1, &any);
  for (size_t i = 0; i < group.size(); ++i) {
    // A BSON array is a document whose keys are "0", "1", "2" and so on, so the position is
    // written as the key.
    const std::string n = std::to_string(i);
    const database::DeleteQuery& k = group[i];
    bson_t key;
    bson_append_document_begin(&any, n.c_str(), -1, &key);
    bson_append_utf8(&key, uid.data(), static_cast<int>(uid.size()), k.TrainUid.data(),
                     static_cast<int>(k.TrainUid.size()));
    bson_append_utf8(&key, stp.data(), static_cast<int>(stp.size()), k.StpIndicator.data(),
                     static_cast<int>(k.StpIndicator.size()));
    bson_append_document_end(&any, &key);
  }
  bson_append_array_end(filter, &any);
}

// Gives the number of services removed, which need not equal the number of keys: a key may match
// none, or several across generations. No keys means no filters, and 0 without touching the
// database.
dyb::Result<int64_t> DeleteCifServices(const std::vector<database::DeleteQuery>& keys,
                                       const bson_oid_t* onlyIn, int connections) {
  std::deque<database::Document> filters;
  for (const std::vector<database::DeleteQuery>& group : GroupCifDeletes(keys)) {
    AppendCifDeleteGroupFilter(filters.emplace_back().get(), group, onlyIn);
  }
  return removeEach(kTimetableCollection, filters, connections);
}

// One filter a code, all sent in a single bulk on one connection.
dyb::Result<int64_t> DeleteTiplocs(const std::vector<std::string>& codes,
                                   const bson_oid_t* onlyIn) {
  std::deque<database::Document> filters;
  for (const std::string& code : codes) {
    bson_t* f = filters.emplace_back().get();
    bson_append_utf8(f, "tiplocCode", -1, code.data(), static_cast<int>(code.size()));
    if (onlyIn != nullptr) BSON_APPEND_OID(f, kGenerationKey, onlyIn);
  }
  return removeEach(kTiplocsCollection, filters, 1);
}

// Built like the filter for services, with the shared date outside the "$or", but with no "vstp"
// condition. The group must again be non-empty and of one start date; match is handed on to the
// builder of each branch.
void AppendAssociationDeleteGroupFilter(bson_t* filter,
                                        const std::vector<database::Association>& group,
                                        database::AssociationMatch match,
                                        const bson_oid_t* onlyIn) {
  const std::string_view date = database::kAssociationKey[2];
  bson_append_date_time(filter, date.data(), static_cast<int>(date.size()),
                        group.front().StartDate.UnixMillis());
  if (onlyIn != nullptr) BSON_APPEND_OID(filter, kGenerationKey, onlyIn);
  bson_t any;
  bson_append_array_begin(filter, "$or", -1, &any);
  for (size_t i = 0; i < group.size(); ++i) {
    const std::string n = std::to_string(i);
    bson_t key;
    bson_append_document_begin(&any, n.c_str(), -1, &key);
    database::AppendAssociationSameDateFilter(&key, group[i], match);
    bson_append_document_end(&any, &key);
  }
  bson_append_array_end(filter, &any);
}

dyb::Result<int64_t> DeleteAssociations(const std::vector<database::Association>& keys,
                                        database::AssociationMatch match, const bson_oid_t* onlyIn,
                                        int connections) {
  std::deque<database::Document> filters;
  for (const std::vector<database::Association>& group :
       groupByDate(keys, [](const database::Association& a) { return a.StartDate; })) {
    AppendAssociationDeleteGroupFilter(filters.emplace_back().get(), group, match, onlyIn);
  }
  return removeEach(kAssociationsCollection, filters, connections);
}

dyb::Result<> InsertDocuments(const char* collection, const std::deque<database::Document>& docs) {
  // The driver refuses to execute a bulk with no operations, so an empty set has to be answered
  // here as done.
  if (docs.empty()) return {};
  // The bulk is ordered, so a failure leaves the documents before the failing one stored.
  dyb::Result<int64_t> done =
      bulkWrite(collection, "nInserted", [&](mongoc_bulk_operation_t* bulk, bson_error_t* err) {
        return std::all_of(docs.begin(), docs.end(), [&](const database::Document& d) {
          return mongoc_bulk_operation_insert_with_opts(bulk, d.get(), nullptr, err);
        });
      });
  if (!done) return dyb::Fail(done.Error());
  return {};
}

// Goes through batches 0 to Batches - 1 and clears each from all three collections. It can be run
// again after a failure or a stop, as batches already cleared just match nothing.
dyb::Result<CifSwept> SweepCifGeneration(const CifSweepStep& step,
                                         const std::function<bool()>& keepGoing, int connections) {
  // Kept apart because inParallel adds up only what the pieces return, which is the schedules;
  // atomic because several threads add to it.
  std::atomic<int64_t> associations{0};
  dyb::Result<int64_t> schedules = inParallel(
      step.Batches, connections, [&](int32_t batch) -> std::optional<dyb::Result<int64_t>> {
        // Asked before each batch, from several threads at once, so it must bear concurrent calls.
        // A stop still comes back as a success with the counts so far; the caller has to know by
        // itself that the sweep was cut short.
        if (!keepGoing()) return std::nullopt;
        database::Document services;
        AppendCifGeneration(services.get(), step.Generation, batch);
        // The timetable also holds VSTP services, which a sweep must leave; the other two
        // collections are matched on generation and batch alone.
        BSON_APPEND_BOOL(services.get(), "vstp", false);
        dyb::Result<int64_t> n = removeMatching(kTimetableCollection, services.get());
        if (!n) return n;
        database::Document group;
        AppendCifGeneration(group.get(), step.Generation, batch);
        // The number of TIPLOCs removed is dropped, as the result reports only schedules and
        // associations.
        if (dyb::Result<int64_t> t = removeMatching(kTiplocsCollection, group.get()); !t) {
          return t;
        }
        dyb::Result<int64_t> a = removeMatching(kAssociationsCollection, group.get());
        if (!a) return a;
        associations += *a;
        return n;
      });
  if (!schedules) return dyb::Fail(schedules.Error());
  return CifSwept{*schedules, associations.load()};
}

dyb::Result<bool> AnyCifOutsideGenerations() {
  database::Document services;
  // Without this, a VSTP service lacking the generation key would count as a leftover of an
  // import.
  BSON_APPEND_BOOL(services.get(), "vstp", false);
  appendWithoutGeneration(services.get());
  dyb::Result<bool> any = anyMatches(kTimetableCollection, services.get());
  // Returns on a failure as well as on a find; the TIPLOCs are asked about only when the timetable
  // has none.
  if (!any || *any) return any;
  database::Document tiplocs;
  appendWithoutGeneration(tiplocs.get());
  return anyMatches(kTiplocsCollection, tiplocs.get());
}

// These documents are selected by the missing generation, not by batch, so each collection is
// cleared in one statement. The count returned is of services only. If the TIPLOCs fail, the
// services are already gone and a second call finishes the rest.
dyb::Result<int64_t> SweepCifOutsideGenerations() {
  database::Document services;
  BSON_APPEND_BOOL(services.get(), "vstp", false);
  appendWithoutGeneration(services.get());
  dyb::Result<int64_t> gone = removeMatching(kTimetableCollection, services.get());
  if (!gone) return gone;
  database::Document tiplocs;
  appendWithoutGeneration(tiplocs.get());
  if (dyb::Result<int64_t> t = removeMatching(kTiplocsCollection, tiplocs.get()); !t) return t;
  return gone;
}

void EnsureCifIndexes() {
  // The pair matches the filters of SweepCifGeneration, which would otherwise scan the collection
  // once for every batch.
  ensureIndex(kTimetableCollection, {kGenerationKey, kBatchKey});
  ensureIndex(kTiplocsCollection, {kGenerationKey, kBatchKey});
  // Serves DeleteTiplocs, which looks up each code by itself.
  ensureIndex(kTiplocsCollection, {"tiplocCode"});
  ensureIndex(kAssociationsCollection, {kGenerationKey, kBatchKey});
  // The six keys a delete carries lead, so one index serves a Delete's filter and a Create's.
  const auto& k = database::kAssociationKey;
  ensureIndex(kAssociationsCollection,
              {k[0].data(), k[1].data(), k[2].data(), k[3].data(), k[4].data(), k[5].data()});
  // The timetable's answers: the trains that stop at a place (a multikey index; the start date
  // bounds the range), and a CRS code's TIPLOCs. A train's own services come by the delete key.
  ensureIndex(kTimetableCollection, {"stops.tiploc", "scheduleStartDate"});
  ensureIndex(kTiplocsCollection, {"crsCode"});
  // A train's associations as the associated train (as the main one, the key's index serves).
  ensureIndex(kAssociationsCollection, {"assocTrainUid"});
}
