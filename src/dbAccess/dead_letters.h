// The dead letters: messages the service received and could not use, kept one document each
// in daybrook.deadLetters so that they can be looked at, mended and sent again; a message
// delivered again replaces its own letter (same "messageId"). Nothing here removes one unless
// asked to: the operator prunes them.
//
// A document's keys, in this order:
//   "receivedAt"  UTC datetime, when the handler took the message
//   "reason"      "unreadable", "unknown transaction type", "too large", ...
//   "error"       the reading or limit error's text
//   "messageId"   the MESSAGE's "message-id" header ("" when it has none)
//   "headers"     the STOMP headers in wire order, repeats kept: an array of
//                 {"name": ..., "value": ...} documents (FerretDB stores no nested arrays)
//   "body"        a string, or binary (subtype 0) where the bytes are not UTF-8 or hold a NUL
//   "bodyLength"  instead of "body" when the body was read past and never held
// A letter that the database refuses as it is (FerretDB on PostgreSQL takes no NUL in a text)
// is written again in a form it takes: each text through StorableText, the body as binary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

inline constexpr const char* kDeadLettersCollection = "deadLetters";

struct DeadLetter {
  std::string Id;  // the document's ObjectId in hex; set when read back
  int64_t ReceivedAtMillis = 0;
  std::string Reason;
  std::string Error;
  std::string MessageId;
  std::vector<std::pair<std::string, std::string>> Headers;
  // The body, or nothing when it was read past; then BodyLength says how long it was.
  std::optional<std::string> Body;
  uint64_t BodyLength = 0;
};

// Keeps one dead letter: under an ObjectId made from its message id, replacing the letter an
// earlier delivery of the message left; without a message id, added under a new ObjectId.
// Refused as it is, it is written again in the stored form that any server takes. On failure
// logs Error "Unable to insert dead letter to database: " and the error's text (of the last
// try), and returns false.
bool PutDeadLetter(const DeadLetter& letter);

// A text in the form a refused letter is written again in: unchanged when it is UTF-8 without
// a NUL; otherwise each NUL and each byte outside a UTF-8 character as \xHH (two lower-case
// hex digits) and each backslash as two, so that the escapes read back without doubt.
std::string StorableText(std::string_view text);

// Which dead letters a lookup takes: those with this message id, or this reason, or (both
// empty) all of them.
struct DeadLetterSelector {
  std::string MessageId;
  std::string Reason;
};

// The selected dead letters, oldest first (by receivedAt).
dyb::Result<std::vector<DeadLetter>> FindDeadLetters(const DeadLetterSelector& which);
// Deletes the dead letters with these ObjectIds (hex), a few hundred to a request rather than
// one request each. Returns how many went; on a failure, the error and nothing of the batch
// that failed (earlier batches stay deleted).
dyb::Result<size_t> DeleteDeadLetters(const std::vector<std::string>& ids);
