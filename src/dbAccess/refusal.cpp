#include "dbAccess/refusal.h"

#include "dbAccess/handles.h"
#include "pkg/database/document.h"

namespace {

// The server's codes for a document it will not take, whenever it is sent.
constexpr uint32_t kRefusals[] = {
    2,      // BadValue
    9,      // FailedToParse
    14,     // TypeMismatch
    22,     // InvalidBSON
    52,     // DollarPrefixedFieldName
    53,     // InvalidIdField
    56,     // EmptyFieldName
    57,     // DottedFieldName
    121,    // DocumentValidationFailure
    10334,  // BSONObjectTooLarge
    11000,  // DuplicateKey
    17280,  // KeyTooLong
};

// The server's codes that say only that something went wrong inside it. FerretDB gives
// InternalError both for a document its PostgreSQL refuses ("unsupported Unicode escape
// sequence", an index row over 8191 bytes) and for that PostgreSQL gone.
constexpr uint32_t kInternal[] = {
    1,  // InternalError
    8,  // UnknownError
};

template <size_t N>
constexpr bool listed(const uint32_t (&codes)[N], uint32_t code) {
  for (uint32_t c : codes) {
    if (c == code) return true;
  }
  return false;
}

// Whether the server answers a read of coll now.
bool readsNow(mongoc_collection_t* coll) {
  database::Document filter;
  database::Document opts;
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  OwnedCursor cursor(mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), nullptr));
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
  }
  bson_error_t err{};
  return !mongoc_cursor_error(cursor.get(), &err);
}

}  // namespace

// Outages, among others: no server selected, a network error or time-out (the stream domain),
// a failed login, the client closed at shutdown (the service's own "client is disconnected"),
// a write concern not met, and the server's codes for shutting down (91, 11600), not being
// primary (10107, 13435, 13436, 189), time-outs (50, 89, 262) and unreachable hosts (6, 7,
// 9001), which servers since 4.4 also label "RetryableWriteError".
FailureKind FailureKindOf(uint32_t domain, uint32_t code, const bson_t* reply) {
  if (reply != nullptr && mongoc_error_has_label(reply, "RetryableWriteError")) {
    return FailureKind::Outage;
  }
  // The driver refuses a document over the server's size limit before sending it.
  if (domain == MONGOC_ERROR_BSON && code == MONGOC_ERROR_BSON_INVALID) return FailureKind::Refused;
  if (domain != MONGOC_ERROR_SERVER) return FailureKind::Outage;
  if (listed(kRefusals, code)) return FailureKind::Refused;
  if (listed(kInternal, code)) return FailureKind::RefusedIfUp;
  return FailureKind::Outage;
}

bool WasRefused(const bson_error_t& err, const bson_t* reply, mongoc_collection_t* coll) {
  switch (FailureKindOf(err.domain, err.code, reply)) {
    case FailureKind::Refused:
      return true;
    case FailureKind::RefusedIfUp:
      return readsNow(coll);
    case FailureKind::Outage:
      break;
  }
  return false;
}
