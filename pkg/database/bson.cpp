#include "pkg/database/bson.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace database {

namespace {

// A key with its length, so no key is measured with strlen.
struct Key {
  const char* Text;
  size_t Length;
  template <size_t L>
  constexpr Key(const char (&k)[L]) : Text(k), Length(L - 1) {}
  constexpr Key(const char* k, size_t length) : Text(k), Length(length) {}
};

// The largest text a document can hold: libbson's limit on a whole document.
constexpr size_t kMaxText = static_cast<size_t>(INT32_MAX) - 64;

// Room for the type byte, the longest key with its NUL, a length and a NUL, with some to spare.
constexpr size_t kElementRoom = 48;

size_t textRoom(const std::string& v) {
  return kElementRoom + (v.size() > kMaxText ? 0 : v.size());
}

size_t stopRoom(const Stop& s) {
  return kElementRoom * 2 + textRoom(s.PublicDeparture) + textRoom(s.WttDeparture) +
         textRoom(s.PublicArrival) + textRoom(s.WttArrival) + textRoom(s.Tiploc);
}

size_t serviceRoom(const Service& s) {
  size_t n = kElementRoom * 8 + textRoom(s.TransactionType) + textRoom(s.StpIndicator) +
             textRoom(s.Operator) + textRoom(s.TrainUid) + textRoom(s.Headcode) +
             textRoom(s.PowerType);
  for (const std::string& d : s.DaysRun) n += textRoom(d);
  for (const Stop& st : s.Stops) n += kElementRoom + stopRoom(st);
  return n;
}

// Writes the elements of a timetable document as BSON bytes into a buffer sized in advance;
// the finished document is then handed to libbson in one piece with bson_concat. Appending
// each element through libbson costs several small copies per element, which made encoding
// the slowest step of a message. The bytes are the same (tested against libbson's appends).
struct Writer {
  char* Base;
  char* P;

  size_t size() const { return static_cast<size_t>(P - Base); }
  void put(char c) { *P++ = c; }
  void put(const char* s, size_t n) {
    std::memcpy(P, s, n);
    P += n;
  }
  void key(Key k) {
    put(k.Text, k.Length);
    put('\0');
  }
  void int32At(char* at, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    if constexpr (std::endian::native == std::endian::big) u = __builtin_bswap32(u);
    std::memcpy(at, &u, 4);
  }
  void int32(int32_t v) {
    int32At(P, v);
    P += 4;
  }
  void int64(int64_t v) {
    uint64_t u = static_cast<uint64_t>(v);
    if constexpr (std::endian::native == std::endian::big) u = __builtin_bswap64(u);
    std::memcpy(P, &u, 8);
    P += 8;
  }

  void text(Key k, const std::string& v) {
    if (v.size() > kMaxText) return;
    put(BSON_TYPE_UTF8);
    key(k);
    int32(static_cast<int32_t>(v.size() + 1));
    put(v.data(), v.size());
    put('\0');
  }
  void textIfSet(Key k, const std::string& v) {
    if (!v.empty()) text(k, v);
  }
  void boolean(Key k, bool v) {
    put(BSON_TYPE_BOOL);
    key(k);
    put(v ? 1 : 0);
  }
  void int32Element(Key k, int32_t v) {
    put(BSON_TYPE_INT32);
    key(k);
    int32(v);
  }
  void instantIfSet(Key k, const Instant& t) {
    if (t.IsZero()) return;
    put(BSON_TYPE_DATE_TIME);
    key(k);
    int64(t.UnixMillis());
  }

  // An embedded document or array; end fills in its length.
  char* begin(bson_type_t type, Key k) {
    put(static_cast<char>(type));
    key(k);
    return beginDocument();
  }
  char* beginDocument() {
    char* at = P;
    P += 4;
    return at;
  }
  void end(char* at) {
    put('\0');
    int32At(at, static_cast<int32_t>(P - at));
  }

  void stop(const Stop& s) {
    textIfSet("publicDeparture", s.PublicDeparture);
    textIfSet("wttDeparture", s.WttDeparture);
    textIfSet("publicArrival", s.PublicArrival);
    textIfSet("wttArrival", s.WttArrival);
    if (s.IsPublic) boolean("isPublic", true);
    textIfSet("tiploc", s.Tiploc);
  }

  void service(const Service& s) {
    textIfSet("transactionType", s.TransactionType);
    textIfSet("stpIndicator", s.StpIndicator);
    boolean("vstp", s.Vstp);
    textIfSet("operator", s.Operator);
    textIfSet("trainUid", s.TrainUid);
    textIfSet("headcode", s.Headcode);
    textIfSet("powerType", s.PowerType);
    if (s.PlanSpeed != 0) int32Element("planSpeed", s.PlanSpeed);
    instantIfSet("scheduleStartDate", s.ScheduleStartDate);
    instantIfSet("scheduleEndDate", s.ScheduleEndDate);
    char index[24];
    if (!s.DaysRun.empty()) {
      char* days = begin(BSON_TYPE_ARRAY, "daysRun");
      for (size_t i = 0; i < s.DaysRun.size(); ++i) {
        auto r = std::to_chars(index, index + sizeof index, i);
        text(Key(index, static_cast<size_t>(r.ptr - index)), s.DaysRun[i]);
      }
      end(days);
    }
    if (!s.Stops.empty()) {
      char* stops = begin(BSON_TYPE_ARRAY, "stops");
      for (size_t i = 0; i < s.Stops.size(); ++i) {
        auto r = std::to_chars(index, index + sizeof index, i);
        char* one = begin(BSON_TYPE_DOCUMENT, Key(index, static_cast<size_t>(r.ptr - index)));
        stop(s.Stops[i]);
        end(one);
      }
      end(stops);
    }
  }
};

// The buffer of this thread, reused; one that grew past kKeepBuffer is given back after use.
struct Buffer {
  std::unique_ptr<char[]> Data;
  size_t Capacity = 0;
};
constexpr size_t kKeepBuffer = size_t{1} << 20;

template <class F>
void appendEncoded(bson_t* doc, size_t room, F write) {
  thread_local Buffer buf;
  room += kElementRoom;  // the document's own length and NUL
  if (buf.Capacity < room) {
    buf.Data = std::make_unique_for_overwrite<char[]>(room);
    buf.Capacity = room;
  }
  Writer w{buf.Data.get(), buf.Data.get()};
  char* start = w.beginDocument();
  write(w);
  w.end(start);
  // A document past libbson's size limit cannot be built at all; doc is left as it was.
  if (w.size() <= static_cast<size_t>(INT32_MAX)) {
    bson_t encoded;
    if (bson_init_static(&encoded, reinterpret_cast<const uint8_t*>(w.Base), w.size())) {
      bson_concat(doc, &encoded);
    }
  }
  if (buf.Capacity > kKeepBuffer) buf = Buffer{};
}

void appendText(bson_t* doc, Key key, const std::string& v) {
  if (v.size() > kMaxText) return;
  bson_append_utf8(doc, key.Text, static_cast<int>(key.Length), v.data(),
                   static_cast<int>(v.size()));
}

}  // namespace

void AppendStop(bson_t* doc, const Stop& s) {
  appendEncoded(doc, stopRoom(s), [&](Writer& w) { w.stop(s); });
}

void AppendService(bson_t* doc, const Service& s) {
  appendEncoded(doc, serviceRoom(s), [&](Writer& w) { w.service(s); });
}

void AppendVersion(bson_t* doc, const Version& v) {
  appendText(doc, "target", v.Target);
  appendText(doc, "component", v.Component);
  appendText(doc, "version", v.Version);
}

void AppendVersionSelector(bson_t* doc, const VersionSelector& v) {
  appendText(doc, "target", v.Target);
  appendText(doc, "component", v.Component);
}

void AppendDeleteFilter(bson_t* doc, const DeleteQuery& q) {
  appendText(doc, "trainUid", q.TrainUid);
  appendText(doc, "stpIndicator", q.StpIndicator);
  // Written even when zero: a key whose start date failed to parse carries year 1.
  bson_append_date_time(doc, "scheduleStartDate", 17, q.ScheduleStartDate.UnixMillis());
}

}  // namespace database
