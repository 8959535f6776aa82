#include "dbAccess/dead_letters.h"

#include <mongoc/mongoc.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "dbAccess/bson_text.h"
#include "dbAccess/client.h"
#include "dbAccess/pool.h"
#include "dbAccess/refusal.h"
#include "log/log.h"
#include "pkg/database/document.h"

namespace {

// bodyAsBinary: the body as binary even where it is a string a server may take.
void appendDocument(bson_t* doc, const DeadLetter& d, bool bodyAsBinary) {
  bson_append_date_time(doc, "receivedAt", -1, d.ReceivedAtMillis);
  AppendText(doc, "reason", d.Reason);
  AppendText(doc, "error", d.Error);
  AppendText(doc, "messageId", d.MessageId);
  bson_t headers, pair;
  bson_append_array_begin(doc, "headers", -1, &headers);
  char key[16];
  const char* k = nullptr;
  uint32_t i = 0;
  for (const auto& [name, value] : d.Headers) {
    bson_uint32_to_string(i++, &k, key, sizeof key);
    bson_append_document_begin(&headers, k, -1, &pair);
    AppendText(&pair, "name", name);
    AppendText(&pair, "value", value);
    bson_append_document_end(&headers, &pair);
  }
  bson_append_array_end(doc, &headers);
  if (!d.Body) {
    bson_append_int64(doc, "bodyLength", -1, static_cast<int64_t>(d.BodyLength));
    return;
  }
  const std::string& body = *d.Body;
  // A NUL is valid UTF-8 but many readers of a string stop at it; binary keeps every byte.
  if (!bodyAsBinary && bson_utf8_validate(body.data(), body.size(), false)) {
    AppendText(doc, "body", body);
  } else {
    bson_append_binary(doc, "body", -1, BSON_SUBTYPE_BINARY,
                       reinterpret_cast<const uint8_t*>(body.data()),
                       static_cast<uint32_t>(body.size()));
  }
}

DeadLetter readDocument(const bson_t* doc) {
  DeadLetter d;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return d;
  while (bson_iter_next(&it)) {
    std::string_view key = bson_iter_key(&it);
    if (key == "_id" && BSON_ITER_HOLDS_OID(&it)) {
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&it), hex);
      d.Id = hex;
    } else if (key == "receivedAt" && BSON_ITER_HOLDS_DATE_TIME(&it)) {
      d.ReceivedAtMillis = bson_iter_date_time(&it);
    } else if (key == "reason") {
      d.Reason = TextAt(it);
    } else if (key == "error") {
      d.Error = TextAt(it);
    } else if (key == "messageId") {
      d.MessageId = TextAt(it);
    } else if (key == "headers" && BSON_ITER_HOLDS_ARRAY(&it)) {
      bson_iter_t pairs, pair;
      bson_iter_recurse(&it, &pairs);
      while (bson_iter_next(&pairs)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&pairs) || !bson_iter_recurse(&pairs, &pair)) continue;
        std::string name, value;
        while (bson_iter_next(&pair)) {
          if (std::string_view(bson_iter_key(&pair)) == "name") name = TextAt(pair);
          if (std::string_view(bson_iter_key(&pair)) == "value") value = TextAt(pair);
        }
        d.Headers.emplace_back(std::move(name), std::move(value));
      }
    } else if (key == "body" && BSON_ITER_HOLDS_UTF8(&it)) {
      d.Body = TextAt(it);
    } else if (key == "body" && BSON_ITER_HOLDS_BINARY(&it)) {
      bson_subtype_t subtype;
      uint32_t n = 0;
      const uint8_t* bytes = nullptr;
      bson_iter_binary(&it, &subtype, &n, &bytes);
      d.Body = std::string(reinterpret_cast<const char*>(bytes), n);
    } else if (key == "bodyLength" && BSON_ITER_HOLDS_INT(&it)) {
      d.BodyLength = static_cast<uint64_t>(bson_iter_as_int64(&it));
    }
  }
  if (d.Body) d.BodyLength = d.Body->size();
  return d;
}

// The _id of a message's letter: the first 12 bytes of the SHA-256 of its message id, so that
// a message delivered again has the same one.
bson_oid_t letterIdOf(std::string_view messageId) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(messageId.data(), messageId.size(), digest, &n, EVP_sha256(), nullptr);
  bson_oid_t id;
  std::memcpy(id.bytes, digest, sizeof id.bytes);
  return id;
}

// The server's code for a duplicate key: here, a letter with this _id is kept already.
constexpr uint32_t kDuplicateKey = 11000;

// A message delivered again (its ACK lost to a crash between the write and the ACK) replaces
// its letter, so it is kept once. The letter is inserted first and replaced only when its _id
// is taken: FerretDB checks a new _id through its primary key, while a lookup by any field,
// _id included, reads the whole collection on its SQLite backend (half a second with 2,500
// letters), so only the rare redelivery pays for one. A message without an id cannot be
// matched and is always added under a new ObjectId. Letters kept by earlier versions have
// ObjectIds of their own, so a copy of one may be added once; planwright-deadletters sends such
// copies once. *refused says whether the database refused the letter.
dyb::Result<> writeOne(const DeadLetter& letter, bool bodyAsBinary, bool* refused) {
  *refused = false;
  dyb::Result<LeasedCollection> c = LeasedCollection::Open(kDeadLettersCollection);
  if (!c) return dyb::Fail(c.Error());
  bson_oid_t id;
  if (letter.MessageId.empty()) {
    bson_oid_init(&id, nullptr);
  } else {
    id = letterIdOf(letter.MessageId);
  }
  database::Document doc;
  BSON_APPEND_OID(doc.get(), "_id", &id);
  appendDocument(doc.get(), letter, bodyAsBinary);
  bson_error_t err{};
  // Written over by each call, failed or not; it carries the server's error labels.
  database::Document reply;
  bool ok = mongoc_collection_insert_one(c->Coll.get(), doc.get(), nullptr, reply.get(), &err);
  if (!ok && !letter.MessageId.empty() && err.code == kDuplicateKey) {
    database::Document filter;
    BSON_APPEND_OID(filter.get(), "_id", &id);
    bson_destroy(reply.get());
    ok = mongoc_collection_replace_one(c->Coll.get(), filter.get(), doc.get(), nullptr, reply.get(),
                                       &err);
  }
  if (ok) return {};
  *refused = WasRefused(err, reply.get(), c->Coll.get());
  return dyb::Fail(redactSecrets(err.message));
}

constexpr char kHex[] = "0123456789abcdef";

// The length of the UTF-8 sequence that lead starts, 0 for a byte that starts none.
size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 0;
}

}  // namespace

std::string StorableText(std::string_view text) {
  if (bson_utf8_validate(text.data(), text.size(), false)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t n = sequenceLength(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c != 0 && n > 0 && i + n <= text.size() &&
               bson_utf8_validate(text.data() + i, n, false)) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    } else {
      const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
    ++i;
  }
  return out;
}

namespace {

// The letter in a form that any server takes, for one that refused it: every text escaped where
// it needs to be, the body written as binary. Its _id still comes from the message id as it
// came, so a later delivery of the message finds it.
DeadLetter storable(DeadLetter letter) {
  for (std::string* text : {&letter.Reason, &letter.Error, &letter.MessageId}) {
    *text = StorableText(*text);
  }
  for (auto& [name, value] : letter.Headers) {
    name = StorableText(name);
    value = StorableText(value);
  }
  return letter;
}

}  // namespace

bool PutDeadLetter(const DeadLetter& letter) {
  bool refused = false;
  dyb::Result<> done = writeOne(letter, false, &refused);
  if (refused) done = writeOne(storable(letter), true, &refused);
  if (!done) Msg.Error("Unable to insert dead letter to database: ", done.Error());
  return done.Ok();
}

dyb::Result<std::vector<DeadLetter>> FindDeadLetters(const DeadLetterSelector& which) {
  dyb::Result<LeasedCollection> c = LeasedCollection::Open(kDeadLettersCollection);
  if (!c) return dyb::Fail(c.Error());
  // Equality on plain strings: what the operator typed is never read as a query operator.
  database::Document filter;
  if (!which.MessageId.empty()) AppendText(filter.get(), "messageId", which.MessageId);
  if (!which.Reason.empty()) AppendText(filter.get(), "reason", which.Reason);
  database::Document opts;
  bson_t sort;
  bson_append_document_begin(opts.get(), "sort", -1, &sort);
  BSON_APPEND_INT32(&sort, "receivedAt", 1);
  BSON_APPEND_INT32(&sort, "_id", 1);
  bson_append_document_end(opts.get(), &sort);
  OwnedCursor cursor(
      mongoc_collection_find_with_opts(c->Coll.get(), filter.get(), opts.get(), nullptr));
  std::vector<DeadLetter> out;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) out.push_back(readDocument(doc));
  bson_error_t err{};
  if (mongoc_cursor_error(cursor.get(), &err)) return dyb::Fail(redactSecrets(err.message));
  return out;
}

dyb::Result<size_t> DeleteDeadLetters(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (!bson_oid_is_valid(id.c_str(), id.size())) return dyb::Fail("not an ObjectId: " + id);
  }
  dyb::Result<LeasedCollection> c = LeasedCollection::Open(kDeadLettersCollection);
  if (!c) return dyb::Fail(c.Error());
  // Well under the 16 MiB of one command, and few round trips for thousands of letters.
  constexpr size_t kBatch = 500;
  size_t deleted = 0;
  for (size_t first = 0; first < ids.size(); first += kBatch) {
    database::Document filter;
    bson_t idField, in;
    bson_append_document_begin(filter.get(), "_id", -1, &idField);
    bson_append_array_begin(&idField, "$in", -1, &in);
    char key[16];
    const char* k = nullptr;
    const size_t last = std::min(ids.size(), first + kBatch);
    for (size_t i = first; i < last; ++i) {
      bson_oid_t oid;
      bson_oid_init_from_string(&oid, ids[i].c_str());
      bson_uint32_to_string(static_cast<uint32_t>(i - first), &k, key, sizeof key);
      bson_append_oid(&in, k, -1, &oid);
    }
    bson_append_array_end(&idField, &in);
    bson_append_document_end(filter.get(), &idField);
    bson_error_t err{};
    bson_t reply;  // initialised by the call, failed or not
    const bool done =
        mongoc_collection_delete_many(c->Coll.get(), filter.get(), nullptr, &reply, &err);
    bson_iter_t it;
    if (done && bson_iter_init_find(&it, &reply, "deletedCount") && BSON_ITER_HOLDS_INT(&it)) {
      deleted += static_cast<size_t>(bson_iter_as_int64(&it));
    }
    bson_destroy(&reply);
    if (!done) return dyb::Fail(redactSecrets(err.message));
  }
  return deleted;
}
