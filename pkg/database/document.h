// A BSON document this object owns: initialised empty where it stands (no allocation until it
// outgrows libbson's inline room) and destroyed with it.
#pragma once

#include <bson/bson.h>

namespace database {

class Document {
 public:
  Document() { bson_init(&doc_); }
  ~Document() { bson_destroy(&doc_); }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  bson_t* get() { return &doc_; }
  const bson_t* get() const { return &doc_; }

 private:
  bson_t doc_;
};

}  // namespace database
