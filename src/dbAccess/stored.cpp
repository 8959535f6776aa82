#include "dbAccess/stored.h"

#include <mongoc/mongoc.h>

#include <string>

#include "dbAccess/client.h"
#include "dbAccess/pool.h"
#include "dbAccess/refusal.h"
#include "log/log.h"
#include "pkg/database/bson.h"
#include "pkg/database/document.h"

namespace {

// The keys the candidates are found by: the delete key, which the timetable's index holds, in
// its order (the train UID, the most selective, first), and "vstp".
constexpr const char* kCandidateKeys[] = {"trainUid", "stpIndicator", "scheduleStartDate", "vstp"};

// True when doc, without its "_id", is byte for byte the encoded service. The filter has
// narrowed the candidates to those of the same key; this decides, and rules out a document
// that differs anywhere else, has a key more, its keys in another order or an integer of
// another width.
bool sameWithoutId(const bson_t* doc, const bson_t* encoded) {
  database::Document rest;
  bson_copy_to_excluding_noinit(doc, rest.get(), "_id", nullptr);
  return bson_equal(rest.get(), encoded);
}

}  // namespace

// Absent where the stored form leaves a key out (an empty STP indicator, a zero start date). The
// values are a text, a date and a bool, so none can act as an operator.
void AppendStoredCheckFilter(bson_t* filter, const bson_t* encoded) {
  for (const char* key : kCandidateKeys) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, encoded, key)) {
      bson_append_iter(filter, key, -1, &it);
      continue;
    }
    bson_t absent;
    bson_append_document_begin(filter, key, -1, &absent);
    BSON_APPEND_BOOL(&absent, "$exists", false);
    bson_append_document_end(filter, &absent);
  }
}

StoredCheck ServiceAlreadyStored(const database::Service& data, WriteError* failed) {
  // A filter on the indexed key rather than the whole stored form, which no index serves: few
  // documents share a key, and the comparison below decides among them.
  database::Document encoded;
  database::AppendService(encoded.get(), data);
  database::Document filter;
  AppendStoredCheckFilter(filter.get(), encoded.get());

  dyb::Result<DbLease> lease = borrowConnection();
  if (!lease) {
    Msg.Error("Unable to insert to database: ", lease.Error());
    if (failed) *failed = {false, lease.Error()};
    return StoredCheck::Failed;
  }
  OwnedCursor cursor(
      mongoc_collection_find_with_opts(lease->Timetable(), filter.get(), nullptr, nullptr));
  bool stored = false;
  const bson_t* doc = nullptr;
  while (!stored && mongoc_cursor_next(cursor.get(), &doc))
    stored = sameWithoutId(doc, encoded.get());
  bson_error_t err{};
  const bson_t* reply = nullptr;  // the cursor's
  if (!stored && mongoc_cursor_error_document(cursor.get(), &err, &reply)) {
    const std::string reason = redactSecrets(err.message);
    Msg.Error("Unable to insert to database: ", reason);
    if (failed) *failed = {WasRefused(err, reply, lease->Timetable()), reason};
    return StoredCheck::Failed;
  }
  return stored ? StoredCheck::Stored : StoredCheck::Absent;
}
