/*
 * Builds JSON straight into one growing string, with no tree of values in between. Keys and values
 * first pass through beforeValue, which uses a stack with one flag per open object or array, and a
 * mark left by Key, to decide whether a comma is due. Texts then go through AppendJsonString,
 * which steps through them one UTF-8 sequence at a time. The writer does not check nesting:
 * callers must pair each Begin with its End and follow each Key with exactly one value.
 */
#include "timetable/json_writer.h"

#include <charconv>

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at s[i] (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0 when there is none.
size_t sequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  const size_t left = s.size() - i;
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text is
  // rejected without reading past it.
  auto tail = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // Starts at C2 because C0 and C1 could only begin overlong forms. They, and a continuation byte
  // with no lead before it, fall through to the final 0.
  if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!tail(1) || !tail(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // a surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!tail(1) || !tail(2) || !tail(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = sequenceLength(s, i);
    // Skips one byte, not the length the lead byte promised, so good text after a broken sequence
    // survives. The bytes E2 82 41 become two replacement characters and then A.
    if (n == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // A length of 3 already proves that the two following bytes exist, so they can be read here
    // without another bound check.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // Line and paragraph separators: valid JSON, but not valid JavaScript text.
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c < 0x20 || c == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      // Copies the whole sequence at once, so a character of several bytes is never split or
      // escaped.
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

void JsonWriter::beforeValue() {
  // The comma, if one was due, was written before the key. The value after the colon must add
  // none, and it uses up the mark so that the next key gets its comma.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // The stack is empty only for the outermost value, which takes no comma. For {"a":1,"b":2}, key
  // a finds the flag true and clears it, value 1 returns early above, and key b finds it false and
  // writes the comma.
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  beforeValue();
  out_.push_back('{');
  // Pushed after beforeValue has cleared the parent's flag, so the parent's next item gets its
  // comma once this object is ended and its own flag popped.
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  // Popping an empty vector is undefined behaviour, so this needs a Begin still open.
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view k) {
  beforeValue();
  AppendJsonString(out_, k);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  beforeValue();
  AppendJsonString(out_, v);
  return *this;
}

JsonWriter& JsonWriter::OptionalString(const std::optional<std::string>& v) {
  return v ? String(*v) : Null();
}

JsonWriter& JsonWriter::Bool(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  beforeValue();
  // The longest int64_t, -9223372036854775808, has 20 characters, so the conversion cannot run out
  // of room and its error code needs no test. to_chars writes no terminating zero, which is why
  // the append is bounded by r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_.append("null");
  return *this;
}
