#include "pkg/upstreamApi/reader.h"

#include <simdjson.h>

#include <array>
#include <cstring>
#include <memory>

#include "pkg/upstreamApi/keys.h"

namespace upstreamApi {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Each record's filling rule: its text fields, each with its key, then its one nested object
// or list with its key, if it has one, which fills Nested. The count of pairs is the list's.
template <class T>
struct TextKey {
  std::string_view Key;
  std::string T::*Field;
};

template <class T, class F>
struct NestedKey {
  std::string_view Key;
  F T::*Field;
};
// Spelled out for clang 16 (the fuzz builds), which does not deduce an aggregate's arguments.
template <class T, class F>
NestedKey(std::string_view, F T::*) -> NestedKey<T, F>;

template <class T>
struct Rule;

template <>
struct Rule<TiplocCode> {
  static constexpr auto Text = std::to_array<TextKey<TiplocCode>>({
      {"tiploc_id", &TiplocCode::TiplocId},
  });
};

template <>
struct Rule<LocationTiploc> {
  static constexpr std::array<TextKey<LocationTiploc>, 0> Text{};
  static constexpr NestedKey Nested{"tiploc", &LocationTiploc::Tiploc};
};

template <>
struct Rule<ScheduleLocation> {
  static constexpr auto Text = std::to_array<TextKey<ScheduleLocation>>({
      {"scheduled_arrival_time", &ScheduleLocation::ScheduledArrivalTime},
      {"scheduled_departure_time", &ScheduleLocation::ScheduledDepartureTime},
      {"scheduled_pass_time", &ScheduleLocation::ScheduledPassTime},
      {"public_arrival_time", &ScheduleLocation::PublicArrivalTime},
      {"public_departure_time", &ScheduleLocation::PublicDepartureTime},
      {"CIF_platform", &ScheduleLocation::CIFPlatform},
      {"CIF_line", &ScheduleLocation::CIFLine},
  });
  static constexpr NestedKey Nested{"location", &ScheduleLocation::Tiploc};
};

template <>
struct Rule<ScheduleSegment> {
  static constexpr auto Text = std::to_array<TextKey<ScheduleSegment>>({
      {"signalling_id", &ScheduleSegment::SignallingID},
      {"atoc_code", &ScheduleSegment::ATOCCode},
      {"CIF_train_category", &ScheduleSegment::CIFTrainCategory},
      {"CIF_headcode", &ScheduleSegment::CIFHeadcode},
      {"CIF_power_type", &ScheduleSegment::CIFPowerType},
      {"CIF_speed", &ScheduleSegment::CIFSpeed},
  });
  static constexpr NestedKey Nested{"schedule_location", &ScheduleSegment::ScheduleLocation};
};

template <>
struct Rule<Schedule> {
  static constexpr auto Text = std::to_array<TextKey<Schedule>>({
      {"transaction_type", &Schedule::TransactionType},
      {"schedule_start_date", &Schedule::ScheduleStartDate},
      {"schedule_end_date", &Schedule::ScheduleEndDate},
      {"schedule_days_runs", &Schedule::ScheduleDaysRun},
      {"CIF_train_uid", &Schedule::CIFTrainUID},
      {"CIF_stp_indicator", &Schedule::CIFSTPIndicator},
  });
  static constexpr NestedKey Nested{"schedule_segment", &Schedule::ScheduleSegment};
};

template <>
struct Rule<VstpMsg> {
  static constexpr std::array<TextKey<VstpMsg>, 0> Text{};
  static constexpr NestedKey Nested{"schedule", &VstpMsg::CIFMsg};
};

template <>
struct Rule<MsgData> {
  static constexpr std::array<TextKey<MsgData>, 0> Text{};
  static constexpr NestedKey Nested{"VSTPCIFMsgV1", &MsgData::Data};
};

template <class T>
concept HasNested = requires { Rule<T>::Nested; };

// A rule's keys in the order of its pairs, the nested one last, and their look-up table.
template <class T>
constexpr auto kNames = [] {
  using R = Rule<T>;
  std::array<std::string_view, R::Text.size() + (HasNested<T> ? 1 : 0)> names{};
  for (size_t i = 0; i < R::Text.size(); ++i) names[i] = R::Text[i].Key;
  if constexpr (HasNested<T>) names.back() = R::Nested.Key;
  return names;
}();

template <class T>
constexpr auto kKeys = MakeKeyTable<kNames<T>>();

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
  std::string Error;  // the first mismatch, never an empty text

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

  // Reads an object value over rec by its rule; null leaves rec as it is.
  template <class T>
  void record(element v, T& rec, const Path* at) {
    element_type t = v.type();
    if (t == element_type::OBJECT) {
      object o;
      if (v.get_object().get(o) == simdjson::SUCCESS) members(o, rec, at);
    } else if (t != element_type::NULL_VALUE) {
      mismatch(at, "object", t);
    }
  }

  // A nested object is read over the record it fills.
  template <class T>
  void nested(element v, T& rec, const Path& at) {
    record(v, rec, &at);
  }

  // A list replaces the field; null means no list; an element that is null or of the wrong
  // type stays in the list as an empty record, so positions are kept.
  template <class T>
  void nested(element v, std::optional<std::vector<T>>& field, const Path& at) {
    element_type t = v.type();
    if (t == element_type::ARRAY) {
      simdjson::dom::array a;
      if (v.get_array().get(a) != simdjson::SUCCESS) return;
      field.emplace();
      field->reserve(a.size());
      size_t i = 0;
      for (element e : a) {
        Path item{&at, {}, i++};
        record(e, field->emplace_back(), &item);
      }
    } else if (t == element_type::NULL_VALUE) {
      field.reset();
    } else {
      mismatch(&at, "array", t);
    }
  }

  // Reads an object's members over rec. A key that names one of the record's text fields
  // fills that field; the key of its nested record or list, if it has one, fills that. Any
  // other key is skipped.
  template <class T>
  void members(object o, T& rec, const Path* at) {
    using R = Rule<T>;
    for (auto kv : o) {
      const int k = kKeys<T>.lookup(kv.key);
      if (k < 0) continue;
      const auto i = static_cast<size_t>(k);
      const Path p{at, kNames<T>[i]};
      if (i < R::Text.size()) {
        text(kv.value, rec.*R::Text[i].Field, p);
      } else if constexpr (HasNested<T>) {
        nested(kv.value, rec.*R::Nested.Field, p);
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

dyb::Result<> ReadMsgData(std::string_view body, MsgData& out) {
  out = MsgData{};
  thread_local ParseState st;
  if (!st.Buffer || st.Capacity < body.size()) {
    st.Buffer = std::make_unique<char[]>(body.size() + simdjson::SIMDJSON_PADDING);
    st.Capacity = body.size();
  }
  if (!body.empty()) std::memcpy(st.Buffer.get(), body.data(), body.size());
  std::memset(st.Buffer.get() + body.size(), 0, simdjson::SIMDJSON_PADDING);

  dyb::Result<> result;
  element root;
  auto code = st.Parser.parse(st.Buffer.get(), body.size(), false).get(root);
  if (code == simdjson::NUMBER_ERROR && neutraliseNumbers(st.Buffer.get(), body.size())) {
    code = st.Parser.parse(st.Buffer.get(), body.size(), false).get(root);
  }
  if (code != simdjson::SUCCESS) {
    result = dyb::Fail(std::string("malformed JSON: ") + simdjson::error_message(code));
  } else {
    Reader r;
    r.record(root, out, nullptr);
    if (!r.Error.empty()) result = dyb::Fail(std::move(r.Error));
  }
  if (st.Capacity > kKeepCapacity || st.Parser.capacity() > kKeepCapacity) {
    st.Parser = simdjson::dom::parser{};
    st.Buffer.reset();
    st.Capacity = 0;
  }
  return result;
}

}  // namespace upstreamApi
