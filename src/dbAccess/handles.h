// Owners of libmongoc's objects: each destroys its object when it goes, so no path frees one
// by hand. A connection taken from the pool is not destroyed but given back: see DbLease in
// pool.h.
#pragma once

#include <mongoc/mongoc.h>

#include <memory>

template <auto Destroy>
struct DestroyWith {
  template <class T>
  void operator()(T* p) const {
    Destroy(p);
  }
};

using OwnedUri = std::unique_ptr<mongoc_uri_t, DestroyWith<mongoc_uri_destroy>>;
using OwnedPool = std::unique_ptr<mongoc_client_pool_t, DestroyWith<mongoc_client_pool_destroy>>;
// A single client of its own, outside any pool.
using OwnedClient = std::unique_ptr<mongoc_client_t, DestroyWith<mongoc_client_destroy>>;
using OwnedDatabase = std::unique_ptr<mongoc_database_t, DestroyWith<mongoc_database_destroy>>;
using OwnedCollection =
    std::unique_ptr<mongoc_collection_t, DestroyWith<mongoc_collection_destroy>>;
using OwnedCursor = std::unique_ptr<mongoc_cursor_t, DestroyWith<mongoc_cursor_destroy>>;
