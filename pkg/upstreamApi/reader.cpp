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

// Each record's keys: the names of its text fields, in the order of the fields listed after
// them, then the name of its one list or object if it has one.
template <class T, size_t M>
using TextFields = std::array<std::string T::*, M>;

constexpr KeyTable<1> kMsgDataKeys{{"VSTPCIFMsgV1"}};
constexpr TextFields<MsgData, 0> kMsgDataText{};

constexpr KeyTable<1> kVstpMsgKeys{{"schedule"}};
constexpr TextFields<VstpMsg, 0> kVstpMsgText{};

constexpr KeyTable<7> kScheduleKeys{{"transaction_type", "schedule_start_date", "schedule_end_date",
                                     "schedule_days_runs", "CIF_train_uid", "CIF_stp_indicator",
                                     "schedule_segment"}};
constexpr TextFields<Schedule, 6> kScheduleText{
    &Schedule::TransactionType, &Schedule::ScheduleStartDate, &Schedule::ScheduleEndDate,
    &Schedule::ScheduleDaysRun, &Schedule::CIFTrainUID,       &Schedule::CIFSTPIndicator};

constexpr KeyTable<7> kSegmentKeys{{"signalling_id", "atoc_code", "CIF_train_category",
                                    "CIF_headcode", "CIF_power_type", "CIF_speed",
                                    "schedule_location"}};
constexpr TextFields<ScheduleSegment, 6> kSegmentText{
    &ScheduleSegment::SignallingID,     &ScheduleSegment::ATOCCode,
    &ScheduleSegment::CIFTrainCategory, &ScheduleSegment::CIFHeadcode,
    &ScheduleSegment::CIFPowerType,     &ScheduleSegment::CIFSpeed};

constexpr KeyTable<8> kLocationKeys{
    {"scheduled_arrival_time", "scheduled_departure_time", "scheduled_pass_time",
     "public_arrival_time", "public_departure_time", "CIF_platform", "CIF_line", "location"}};
constexpr TextFields<ScheduleLocation, 7> kLocationText{&ScheduleLocation::ScheduledArrivalTime,
                                                        &ScheduleLocation::ScheduledDepartureTime,
                                                        &ScheduleLocation::ScheduledPassTime,
                                                        &ScheduleLocation::PublicArrivalTime,
                                                        &ScheduleLocation::PublicDepartureTime,
                                                        &ScheduleLocation::CIFPlatform,
                                                        &ScheduleLocation::CIFLine};

constexpr KeyTable<1> kLocationTiplocKeys{{"tiploc"}};
constexpr TextFields<LocationTiploc, 0> kLocationTiplocText{};

constexpr KeyTable<1> kTiplocKeys{{"tiploc_id"}};
constexpr TextFields<TiplocCode, 1> kTiplocText{&TiplocCode::TiplocId};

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

  // Reads an object's members over rec. A key that names one of the record's text fields
  // fills that field; the name after them, if the record has one, is read by nested. Any
  // other key is skipped.
  template <class T, size_t N, size_t M, class Nested>
  void members(object o, T& rec, const Path* at, const KeyTable<N>& keys,
               const TextFields<T, M>& textFields, Nested nested) {
    static_assert(N == M || N == M + 1, "a record has at most one list or object");
    for (auto kv : o) {
      const int k = keys.lookup(kv.key);
      if (k < 0) continue;
      const auto i = static_cast<size_t>(k);
      const Path p{at, keys.Names[i]};
      if (i < M) {
        text(kv.value, rec.*textFields[i], p);
      } else {
        nested(kv.value, p);
      }
    }
  }

  // The records' filling rules, innermost first.
  void tiploc(object o, TiplocCode& rec, const Path* at) {
    members(o, rec, at, kTiplocKeys, kTiplocText, [](element, const Path&) {});
  }

  void locationTiploc(object o, LocationTiploc& rec, const Path* at) {
    members(o, rec, at, kLocationTiplocKeys, kLocationTiplocText,
            [&](element v, const Path& p) { record(v, rec.Tiploc, &p, &Reader::tiploc); });
  }

  void location(object o, ScheduleLocation& rec, const Path* at) {
    members(o, rec, at, kLocationKeys, kLocationText,
            [&](element v, const Path& p) { record(v, rec.Tiploc, &p, &Reader::locationTiploc); });
  }

  void segment(object o, ScheduleSegment& rec, const Path* at) {
    members(o, rec, at, kSegmentKeys, kSegmentText,
            [&](element v, const Path& p) { list(v, rec.ScheduleLocation, p, &Reader::location); });
  }

  void schedule(object o, Schedule& rec, const Path* at) {
    members(o, rec, at, kScheduleKeys, kScheduleText,
            [&](element v, const Path& p) { list(v, rec.ScheduleSegment, p, &Reader::segment); });
  }

  void vstpMsg(object o, VstpMsg& rec, const Path* at) {
    members(o, rec, at, kVstpMsgKeys, kVstpMsgText,
            [&](element v, const Path& p) { record(v, rec.CIFMsg, &p, &Reader::schedule); });
  }

  void msgData(object o, MsgData& rec, const Path* at) {
    members(o, rec, at, kMsgDataKeys, kMsgDataText,
            [&](element v, const Path& p) { record(v, rec.Data, &p, &Reader::vstpMsg); });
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
