// Shared by the database tests: a configuration for a peer, unique keys so tests sharing an
// external database never see each other's documents, and reading documents back with the
// driver itself.
#pragma once

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <string>
#include <utility>
#include <vector>

#include "dbAccess/client.h"
#include "helpers/config_loader.h"
#include "support/log_capture.h"
#include "support/peers.h"

// The service's database settings for the peer.
Configuration DbConfig(const MongoPeer& peer);

// A test with the service's database client open on the shared peer, closed after it.
class OnSharedDb : public testing::Test {
 protected:
  void SetUp() override {
    peer = &SharedMongo();
    InitDataAccess(DbConfig(*peer));
  }
  void TearDown() override { CloseMongoClient(); }

  const MongoPeer* peer = nullptr;
};

// A train UID that no other test (or run) uses.
std::string UniqueUid();

// An owned document (bson_t's alignment keeps it out of std::unique_ptr without a warning).
struct BsonDoc {
  bson_t* Doc = nullptr;
  explicit BsonDoc(bson_t* d = nullptr) : Doc(d) {}
  BsonDoc(BsonDoc&& o) noexcept : Doc(o.Doc) { o.Doc = nullptr; }
  BsonDoc& operator=(BsonDoc&& o) noexcept {
    std::swap(Doc, o.Doc);
    return *this;
  }
  ~BsonDoc() {
    if (Doc) bson_destroy(Doc);
  }
  const bson_t* get() const { return Doc; }
  explicit operator bool() const { return Doc != nullptr; }
};

// Documents of daybrook.<collection> matching a filter in canonical extended JSON, in
// natural order. A failed query fails the calling test.
std::vector<BsonDoc> ReadDocs(const std::string& uri, const std::string& collection,
                              const std::string& filterJson);
// Inserts one document written in canonical extended JSON, keeping its key order.
void InsertJson(const std::string& uri, const std::string& collection, const std::string& json);

// One index of a collection, from listIndexes: its name and key (canonical extended JSON).
struct IndexInfo {
  std::string Name, Key;
};
// The indexes of daybrook.<collection> in the server's order; a failure fails the calling test.
std::vector<IndexInfo> ListIndexes(const std::string& uri, const std::string& collection);
std::vector<std::string> IndexNames(const std::string& uri, const std::string& collection);

// Canonical extended JSON of the document with "_id" left out.
std::string CanonicalWithoutId(const bson_t* doc);
// The same without the generation keys of a CIF document either ("cifGeneration", "cifBatch"):
// its content as the SCHEDULE file gave it.
std::string CanonicalCifContent(const bson_t* doc);
// The document's top-level keys in order.
std::vector<std::string> KeysOf(const bson_t* doc);
// The type of a top-level key, or BSON_TYPE_EOD when absent.
bson_type_t TypeOf(const bson_t* doc, const char* key);

// The captured entries and "LEVEL message" lines, without the driver's own debugging lines.
std::vector<LogEntry> ServiceEntries(const LogCapture& log);
std::vector<std::string> ServiceLines(const LogCapture& log);
