// Text values in and out of the documents this layer reads and writes itself (dead letters, the
// record of imports): lengths carried, so text with a NUL in it comes back whole.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <string>
#include <string_view>

inline void AppendText(bson_t* doc, const char* key, std::string_view v) {
  bson_append_utf8(doc, key, -1, v.data(), static_cast<int>(v.size()));
}

// The text at it, or "" when it holds something else.
inline std::string TextAt(const bson_iter_t& it) {
  if (!BSON_ITER_HOLDS_UTF8(&it)) return "";
  uint32_t n = 0;
  const char* s = bson_iter_utf8(&it, &n);
  return {s, n};
}
