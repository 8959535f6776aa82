#include "pkg/upstreamApi/reader.h"

#include <simdjson.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

namespace upstreamApi {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// The longest key the records know, "scheduled_departure_time".
constexpr size_t kMaxKey = 24;

// Folds a key for comparison with the records' ASCII names: ASCII letters to lower case, the
// Kelvin sign (U+212A) to "k" and the long s (U+017F) to "s", the only other characters whose
// simple case folding is an ASCII letter. Returns the folded length, or 0 when the key cannot
// equal any name (too long, or holding a character that no ASCII name folds to).
size_t foldKey(std::string_view key, char* out) {
  size_t n = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  const auto* end = p + key.size();
  while (p < end) {
    if (n == kMaxKey) return 0;
    unsigned char b = *p;
    if (b < 0x80) {
      out[n++] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
      ++p;
    } else if (b == 0xE2 && end - p >= 3 && p[1] == 0x84 && p[2] == 0xAA) {
      out[n++] = 'k';
      p += 3;
    } else if (b == 0xC5 && end - p >= 2 && p[1] == 0xBF) {
      out[n++] = 's';
      p += 2;
    } else {
      return 0;
    }
  }
  return n;
}

constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Keys are compared eight bytes at a time. A key of 8 to 24 bytes is read as three words at
// offsets 0, min(8, n-8) and n-8, which may overlap but never reach past the key; one of 4 to
// 7 bytes as two half-words at 0 and n-4. The names are laid out the same way in advance.
constexpr size_t kKeyWords = 3;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Lower-cases the ASCII letters of eight bytes at once; bytes past ASCII must not occur.
constexpr uint64_t lowerWord(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL;
  const uint64_t geA = w + ones * (0x80 - 'A');    // high bit set where byte >= 'A'
  const uint64_t gtZ = w + ones * (0x7F - 'Z');    // high bit set where byte > 'Z'
  const uint64_t upper = (geA ^ gtZ) & kHighBits;  // high bit set where 'A' <= byte <= 'Z'
  return w | (upper >> 2);                         // adds 0x20 to exactly those bytes
}

// size bytes of text from offset, as a load of that size would see them on this machine.
constexpr uint64_t bytesAt(std::string_view text, size_t offset, size_t size) {
  uint64_t w = 0;
  for (size_t i = 0; i < size; ++i) {
    const unsigned shift = std::endian::native == std::endian::little
                               ? static_cast<unsigned>(8 * i)
                               : static_cast<unsigned>(8 * (size - 1 - i));
    w |= uint64_t{static_cast<unsigned char>(text[offset + i])} << shift;
  }
  return w;
}

// The words of a text of 4 to 24 bytes, constexpr for the names.
constexpr std::array<uint64_t, kKeyWords> wordsOf(std::string_view t) {
  const size_t n = t.size();
  if (n < 8) return {bytesAt(t, 0, 4) | bytesAt(t, n - 4, 4) << 32, 0, 0};
  return {bytesAt(t, 0, 8), bytesAt(t, n < 16 ? n - 8 : 8, 8), bytesAt(t, n - 8, 8)};
}

// The same for a key, with plain loads.
struct Words {
  uint64_t W0, W1, W2;
};

inline Words loadWords(const char* p, size_t n) {
  if (n < 8) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return {uint64_t{a} | uint64_t{b} << 32, 0, 0};
  }
  uint64_t a, b, c;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + (n < 16 ? n - 8 : 8), 8);
  std::memcpy(&c, p + n - 8, 8);
  return {a, b, c};
}

// Whether a key holds a byte past ASCII, eight bytes at a time (the last load may overlap).
bool hasHighByte(std::string_view key) {
  const char* p = key.data();
  const size_t n = key.size();
  if (n < 8) {
    for (char c : key) {
      if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
    return false;
  }
  uint64_t acc = 0;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  uint64_t last;
  std::memcpy(&last, p + n - 8, 8);
  return ((acc | last) & kHighBits) != 0;
}

// The names of one record's keys, arranged for look-up by length: at most two names of a
// table share a length, so a key is compared with two names at most.
template <size_t N>
struct KeyTable {
  static constexpr int kSlots = 2;
  struct Slot {
    int Index = -1;
    std::array<uint64_t, kKeyWords> Lower{};
  };

  std::array<std::string_view, N> Names;
  std::array<std::array<Slot, kSlots>, kMaxKey + 1> ByLength{};
  size_t MinLength = kMaxKey;

  constexpr explicit KeyTable(std::array<std::string_view, N> names) : Names(names) {
    for (size_t i = 0; i < N; ++i) {
      const size_t n = Names[i].size();
      // A throw here fails the table's constant initialisation, so a name the layout cannot
      // take never compiles.
      if (n < 4 || n > kMaxKey) throw "key names are 4 to 24 bytes";
      std::array<char, kMaxKey> lower{};
      for (size_t j = 0; j < n; ++j) lower[j] = lowerAscii(Names[i][j]);
      auto& slots = ByLength[n];
      size_t k = slots[0].Index < 0 ? 0 : 1;
      if (slots[k].Index >= 0) throw "more than two key names of one length";
      slots[k].Index = static_cast<int>(i);
      slots[k].Lower = wordsOf(std::string_view(lower.data(), n));
      if (n < MinLength) MinLength = n;
    }
  }

  // Index of the name the key equals under case folding, or -1. An ASCII key can only match
  // a name of its own length; only a key holding bytes past ASCII can need foldKey.
  int lookup(std::string_view key) const {
    const size_t n = key.size();
    if (n <= kMaxKey && ByLength[n][0].Index >= 0) {
      Words w = loadWords(key.data(), n);
      if (((w.W0 | w.W1 | w.W2) & kHighBits) == 0) {
        return find({lowerWord(w.W0), lowerWord(w.W1), lowerWord(w.W2)}, n);
      }
    } else if (n <= MinLength || n > 3 * kMaxKey || !hasHighByte(key)) {
      // Folding only ever shortens a key, and only non-ASCII characters fold to ASCII letters.
      return -1;
    }
    char folded[kMaxKey];
    const size_t f = foldKey(key, folded);
    if (f == 0 || ByLength[f][0].Index < 0) return -1;
    return find(loadWords(folded, f), f);  // already lower case
  }

 private:
  int find(Words w, size_t n) const {
    for (const Slot& s : ByLength[n]) {
      if (s.Lower[0] == w.W0 && s.Lower[1] == w.W1 && s.Lower[2] == w.W2) return s.Index;
    }
    return -1;
  }
};

constexpr KeyTable<1> kMsgDataKeys{{"VSTPCIFMsgV1"}};
constexpr KeyTable<1> kVstpMsgKeys{{"schedule"}};
constexpr KeyTable<7> kScheduleKeys{{"transaction_type", "schedule_start_date", "schedule_end_date",
                                     "schedule_days_runs", "CIF_train_uid", "CIF_stp_indicator",
                                     "schedule_segment"}};
constexpr KeyTable<7> kSegmentKeys{{"signalling_id", "atoc_code", "CIF_train_category",
                                    "CIF_headcode", "CIF_power_type", "CIF_speed",
                                    "schedule_location"}};
constexpr KeyTable<8> kLocationKeys{
    {"scheduled_arrival_time", "scheduled_departure_time", "scheduled_pass_time",
     "public_arrival_time", "public_departure_time", "CIF_platform", "CIF_line", "location"}};
constexpr KeyTable<1> kLocationTiplocKeys{{"tiploc"}};
constexpr KeyTable<1> kTiplocKeys{{"tiploc_id"}};

// Where a value sits in the body, for the error text only; it is turned into text only when a
// mismatch is found.
struct Path {
  const Path* Parent = nullptr;
  std::string_view Key;  // empty for an element of a list
  size_t Index = 0;
};

std::string pathText(const Path* p) {
  if (p == nullptr) return "the top level";
  std::string parent = p->Parent != nullptr ? pathText(p->Parent) : std::string();
  if (p->Key.empty()) return parent + "[" + std::to_string(p->Index) + "]";
  return parent.empty() ? std::string(p->Key) : parent + "." + std::string(p->Key);
}

const char* typeName(element_type t) {
  switch (t) {
    case element_type::ARRAY:
      return "array";
    case element_type::OBJECT:
      return "object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      return "number";
    case element_type::STRING:
      return "string";
    case element_type::BOOL:
      return "boolean";
    case element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

struct Reader {
  std::string Error;

  void mismatch(const Path* at, const char* want, element_type got) {
    if (!Error.empty()) return;
    Error =
        "wrong JSON type at " + pathText(at) + ": expected " + want + ", found " + typeName(got);
  }

  void text(element v, std::string& field, const Path& at) {
    std::string_view s;
    if (v.get_string().get(s) == simdjson::SUCCESS) {
      field.clear();  // clear and append: a later repeat of the key replaces the text
      field.append(s.data(), s.size());
    } else if (element_type t = v.type(); t != element_type::NULL_VALUE) {
      mismatch(&at, "string", t);
    }
  }

  // Reads an object value over rec with fn; null leaves rec as it is.
  template <class T, class F>
  void record(element v, T& rec, const Path* at, F fn) {
    element_type t = v.type();
    if (t == element_type::OBJECT) {
      object o;
      if (v.get_object().get(o) == simdjson::SUCCESS) (this->*fn)(o, rec, at);
    } else if (t != element_type::NULL_VALUE) {
      mismatch(at, "object", t);
    }
  }

  // A list replaces the field; null means no list; an element that is null or of the wrong
  // type stays in the list as an empty record, so positions are kept.
  template <class T, class F>
  void list(element v, std::optional<std::vector<T>>& field, const Path& at, F fn) {
    element_type t = v.type();
    if (t == element_type::ARRAY) {
      simdjson::dom::array a;
      if (v.get_array().get(a) != simdjson::SUCCESS) return;
      field.emplace();
      field->reserve(a.size());
      size_t i = 0;
      for (element e : a) {
        Path item{&at, {}, i++};
        record(e, field->emplace_back(), &item, fn);
      }
    } else if (t == element_type::NULL_VALUE) {
      field.reset();
    } else {
      mismatch(&at, "array", t);
    }
  }

  void tiploc(object o, TiplocCode& rec, const Path* at) {
    for (auto kv : o) {
      if (kTiplocKeys.lookup(kv.key) == 0) {
        text(kv.value, rec.TiplocId, {at, kTiplocKeys.Names[0]});
      }
    }
  }

  void locationTiploc(object o, LocationTiploc& rec, const Path* at) {
    for (auto kv : o) {
      if (kLocationTiplocKeys.lookup(kv.key) == 0) {
        Path p{at, kLocationTiplocKeys.Names[0]};
        record(kv.value, rec.Tiploc, &p, &Reader::tiploc);
      }
    }
  }

  // The text fields of each record, in the order of its key table; the keys after them are
  // the record's lists and objects.
  static constexpr std::string ScheduleLocation::*kLocationText[] = {
      &ScheduleLocation::ScheduledArrivalTime,
      &ScheduleLocation::ScheduledDepartureTime,
      &ScheduleLocation::ScheduledPassTime,
      &ScheduleLocation::PublicArrivalTime,
      &ScheduleLocation::PublicDepartureTime,
      &ScheduleLocation::CIFPlatform,
      &ScheduleLocation::CIFLine};
  static constexpr std::string ScheduleSegment::*kSegmentText[] = {
      &ScheduleSegment::SignallingID,     &ScheduleSegment::ATOCCode,
      &ScheduleSegment::CIFTrainCategory, &ScheduleSegment::CIFHeadcode,
      &ScheduleSegment::CIFPowerType,     &ScheduleSegment::CIFSpeed};
  static constexpr std::string Schedule::*kScheduleText[] = {
      &Schedule::TransactionType, &Schedule::ScheduleStartDate, &Schedule::ScheduleEndDate,
      &Schedule::ScheduleDaysRun, &Schedule::CIFTrainUID,       &Schedule::CIFSTPIndicator};

  void location(object o, ScheduleLocation& rec, const Path* at) {
    for (auto kv : o) {
      int k = kLocationKeys.lookup(kv.key);
      if (k < 0) continue;
      Path p{at, kLocationKeys.Names[static_cast<size_t>(k)]};
      if (k < 7) {
        text(kv.value, rec.*kLocationText[k], p);
      } else {
        record(kv.value, rec.Tiploc, &p, &Reader::locationTiploc);
      }
    }
  }

  void segment(object o, ScheduleSegment& rec, const Path* at) {
    for (auto kv : o) {
      int k = kSegmentKeys.lookup(kv.key);
      if (k < 0) continue;
      Path p{at, kSegmentKeys.Names[static_cast<size_t>(k)]};
      if (k < 6) {
        text(kv.value, rec.*kSegmentText[k], p);
      } else {
        list(kv.value, rec.ScheduleLocation, p, &Reader::location);
      }
    }
  }

  void schedule(object o, Schedule& rec, const Path* at) {
    for (auto kv : o) {
      int k = kScheduleKeys.lookup(kv.key);
      if (k < 0) continue;
      Path p{at, kScheduleKeys.Names[static_cast<size_t>(k)]};
      if (k < 6) {
        text(kv.value, rec.*kScheduleText[k], p);
      } else {
        list(kv.value, rec.ScheduleSegment, p, &Reader::segment);
      }
    }
  }

  void vstpMsg(object o, VstpMsg& rec, const Path* at) {
    for (auto kv : o) {
      if (kVstpMsgKeys.lookup(kv.key) == 0) {
        Path p{at, kVstpMsgKeys.Names[0]};
        record(kv.value, rec.CIFMsg, &p, &Reader::schedule);
      }
    }
  }

  void msgData(object o, MsgData& rec, const Path* at) {
    for (auto kv : o) {
      if (kMsgDataKeys.lookup(kv.key) == 0) {
        Path p{at, kMsgDataKeys.Names[0]};
        record(kv.value, rec.Data, &p, &Reader::vstpMsg);
      }
    }
  }
};

// Length of the JSON number grammar's match at the start of s (-?(0|[1-9][0-9]*)(.[0-9]+)?
// ([eE][+-]?[0-9]+)?), or 0 when s does not start with a number.
size_t numberLength(const char* s, size_t n) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < n && s[i] == '-') ++i;
  if (i < n && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return 0;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  return i;
}

// simdjson refuses numbers that do not fit a 64-bit integer or a double (123456789012345678901,
// 1e400), which JSON allows. The records hold no numbers, so such a body is read again with
// every well-formed number outside strings written as a 0 padded with spaces: the structure
// and the kind of every value stay as they were. A number that breaks the grammar is left as
// it is, and the body is refused as before. Returns false when nothing was changed.
bool neutraliseNumbers(char* s, size_t n) {
  bool changed = false;
  bool inString = false;
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t len = numberLength(s + i, n - i);
      size_t run = i;
      while (run < n && ((s[run] >= '0' && s[run] <= '9') || s[run] == '-' || s[run] == '+' ||
                         s[run] == '.' || s[run] == 'e' || s[run] == 'E')) {
        ++run;
      }
      if (len > 0 && i + len == run) {
        s[i] = '0';
        std::memset(s + i + 1, ' ', len - 1);
        changed = true;
      }
      i = run - 1;
    }
  }
  return changed;
}

// One parser and one padded copy of the body per thread, reused from message to message.
// simdjson reads up to SIMDJSON_PADDING bytes past the end, which a caller's text need not own.
struct ParseState {
  simdjson::dom::parser Parser;
  std::unique_ptr<char[]> Buffer;
  size_t Capacity = 0;
};

// Past this, a body's buffers are dropped after reading rather than kept for the thread's life.
constexpr size_t kKeepCapacity = size_t{4} << 20;

}  // namespace

std::string ReadMsgData(std::string_view body, MsgData& out) {
  out = MsgData{};
  thread_local ParseState st;
  if (!st.Buffer || st.Capacity < body.size()) {
    st.Buffer = std::make_unique<char[]>(body.size() + simdjson::SIMDJSON_PADDING);
    st.Capacity = body.size();
  }
  if (!body.empty()) std::memcpy(st.Buffer.get(), body.data(), body.size());
  std::memset(st.Buffer.get() + body.size(), 0, simdjson::SIMDJSON_PADDING);

  std::string err;
  element root;
  auto code = st.Parser.parse(st.Buffer.get(), body.size(), false).get(root);
  if (code == simdjson::NUMBER_ERROR && neutraliseNumbers(st.Buffer.get(), body.size())) {
    code = st.Parser.parse(st.Buffer.get(), body.size(), false).get(root);
  }
  if (code != simdjson::SUCCESS) {
    err = std::string("malformed JSON: ") + simdjson::error_message(code);
  } else {
    Reader r;
    r.record(root, out, nullptr, &Reader::msgData);
    err = std::move(r.Error);
  }
  if (st.Capacity > kKeepCapacity || st.Parser.capacity() > kKeepCapacity) {
    st.Parser = simdjson::dom::parser{};
    st.Buffer.reset();
    st.Capacity = 0;
  }
  return err;
}

}  // namespace upstreamApi
