// Why a write failed: the database was out of reach, or it answered and refused this document.
// An outage passes, and the same write then succeeds; a refusal comes back however often the
// document is sent, so the durable mode must not wait for it to pass.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstdint>
#include <string>

// What a failed write tells its caller.
struct WriteError {
  bool Refused = false;  // the database refused this document; otherwise an outage
  std::string Reason;    // the driver's or the server's text, the password masked
};

enum class FailureKind {
  Outage,       // no answer, or an answer that says the server cannot write now
  Refused,      // the server, or the driver before sending it, refused this document
  RefusedIfUp,  // the server's own internal error: a refusal only while the server is up
};

// What a failed write's error says, from the driver's error domain and code and the server's
// error labels in reply (may be null) alone, never from its text. Every server code that is
// not listed as a refusal counts as an outage: one more restart costs less than a message
// acknowledged and lost.
FailureKind FailureKindOf(uint32_t domain, uint32_t code, const bson_t* reply);

// Whether a write on coll that failed with err and reply was refused. An internal error counts
// as a refusal only when the server reads coll just after: FerretDB reports its own storage
// out of reach (PostgreSQL gone) as an internal error too, and then reads fail as well.
bool WasRefused(const bson_error_t& err, const bson_t* reply, mongoc_collection_t* coll);
