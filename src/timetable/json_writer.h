// A small JSON writer for the answers: compact, keys in the order written, every text escaped
// (quotes, backslash, control characters, U+2028 and U+2029) and any byte that is not part of
// well-formed UTF-8 written as U+FFFD, so stored text can never break the document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Appends s as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view s);

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The key of the next value, inside an object.
  JsonWriter& Key(std::string_view k);
  JsonWriter& String(std::string_view v);
  // The text, or null when there is none.
  JsonWriter& OptionalString(const std::optional<std::string>& v);
  JsonWriter& Bool(bool v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Null();

  const std::string& Text() const { return out_; }

 private:
  void beforeValue();

  std::string out_;
  std::vector<bool> first_;  // for each open object or array: nothing written in it yet
  bool afterKey_ = false;
};
