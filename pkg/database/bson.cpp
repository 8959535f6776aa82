#include "pkg/database/bson.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// A growable byte buffer, one for each document encoded.
struct Buffer {
  std::unique_ptr<char[]> Data;
  size_t Capacity = 0;
};
constexpr size_t kFirstBuffer = size_t{4} << 10;

// The pieces an element is made of. Each gives its size and writes itself, so whatever writes
// a piece has also made room for it.
struct Byte {
  char C;
  size_t Size() const { return 1; }
  char* Write(char* p) const {
    *p = C;
    return p + 1;
  }
};
// A key, or a text's bytes, followed by a NUL.
struct CString {
  Key K;
  size_t Size() const { return K.Length + 1; }
  char* Write(char* p) const {
    std::memcpy(p, K.Text, K.Length);
    p[K.Length] = '\0';
    return p + K.Length + 1;
  }
};
struct Int32 {
  int32_t V;
  size_t Size() const { return 4; }
  char* Write(char* p) const {
    uint32_t u = static_cast<uint32_t>(V);
    if constexpr (std::endian::native == std::endian::big) u = __builtin_bswap32(u);
    std::memcpy(p, &u, 4);
    return p + 4;
  }
};
struct Int64 {
  int64_t V;
  size_t Size() const { return 8; }
  char* Write(char* p) const {
    uint64_t u = static_cast<uint64_t>(V);
    if constexpr (std::endian::native == std::endian::big) u = __builtin_bswap64(u);
    std::memcpy(p, &u, 8);
    return p + 8;
  }
};

// Writes the BSON bytes of a timetable document into a buffer; the finished document is then
// handed to libbson in one piece with bson_concat. Appending each element through libbson
// costs several small copies per element, which made encoding the slowest step of a message.
// The bytes are the same (tested against libbson's appends).
//
// Every byte goes through put, which sizes the pieces it is given and makes room for all of
// them before writing any. Nothing sizes a document apart from writing it, so no field,
// however it is written, can overrun the buffer.
class Writer {
 public:
  explicit Writer(Buffer& buf)
      : buf_(buf), base_(buf.Data.get()), p_(base_), end_(base_ + buf.Capacity) {}

  size_t size() const { return static_cast<size_t>(p_ - base_); }
  const char* data() const { return base_; }

  // A whole document: its length, what describe adds to it, and its closing NUL.
  template <class F>
  void document(F describe) {
    const size_t at = beginDocument();
    describe(*this);
    end(at);
  }

  void stop(const Stop& s) {
    textIfSet("publicDeparture", s.PublicDeparture);
    textIfSet("wttDeparture", s.WttDeparture);
    textIfSet("publicArrival", s.PublicArrival);
    textIfSet("wttArrival", s.WttArrival);
    if (s.IsPublic) boolean("isPublic", true);
    textIfSet("tiploc", s.Tiploc);
  }

  void tiploc(const Tiploc& t) {
    textIfSet("tiplocCode", t.TiplocCode);
    textIfSet("nalco", t.Nalco);
    textIfSet("stanox", t.Stanox);
    textIfSet("crsCode", t.CrsCode);
    textIfSet("description", t.Description);
    textIfSet("tpsDescription", t.TpsDescription);
  }

  // The key's texts are written even when blank: see records.h.
  void association(const Association& a) {
    text("mainTrainUid", a.MainTrainUid);
    text("assocTrainUid", a.AssocTrainUid);
    instant("startDate", a.StartDate);
    instantIfSet("endDate", a.EndDate);
    daysRunIfSet(a.DaysRun);
    textIfSet("category", a.Category);
    textIfSet("dateIndicator", a.DateIndicator);
    text("location", a.Location);
    text("baseLocationSuffix", a.BaseLocationSuffix);
    text("assocLocationSuffix", a.AssocLocationSuffix);
    textIfSet("diagramType", a.DiagramType);
    text("stpIndicator", a.StpIndicator);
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
    daysRunIfSet(s.DaysRun);
    char index[24];
    if (!s.Stops.empty()) {
      const size_t stops = begin(BSON_TYPE_ARRAY, "stops");
      for (size_t i = 0; i < s.Stops.size(); ++i) {
        auto r = std::to_chars(index, index + sizeof index, i);
        const size_t one =
            begin(BSON_TYPE_DOCUMENT, Key(index, static_cast<size_t>(r.ptr - index)));
        stop(s.Stops[i]);
        end(one);
      }
      end(stops);
    }
  }

 private:
  template <class... Piece>
  void put(const Piece&... pieces) {
    const size_t n = (pieces.Size() + ...);
    if (n > static_cast<size_t>(end_ - p_)) grow(n);
    char* p = p_;
    ((p = pieces.Write(p)), ...);
    p_ = p;
  }
  // Room for n more bytes, keeping those written.
  [[gnu::noinline]] void grow(size_t n) {
    const size_t used = size();
    size_t capacity = std::max(buf_.Capacity, kFirstBuffer);
    while (capacity - used < n) capacity *= 2;
    auto data = std::make_unique_for_overwrite<char[]>(capacity);
    if (used > 0) std::memcpy(data.get(), base_, used);
    buf_.Data = std::move(data);
    buf_.Capacity = capacity;
    base_ = buf_.Data.get();
    p_ = base_ + used;
    end_ = base_ + capacity;
  }

  void text(Key k, const std::string& v) {
    if (v.size() > kMaxText) return;
    put(Byte{BSON_TYPE_UTF8}, CString{k}, Int32{static_cast<int32_t>(v.size() + 1)},
        CString{Key(v.data(), v.size())});
  }
  void textIfSet(Key k, const std::string& v) {
    if (!v.empty()) text(k, v);
  }
  void boolean(Key k, bool v) { put(Byte{BSON_TYPE_BOOL}, CString{k}, Byte{v ? '\1' : '\0'}); }
  void int32Element(Key k, int32_t v) { put(Byte{BSON_TYPE_INT32}, CString{k}, Int32{v}); }
  void instant(Key k, const Instant& t) {
    put(Byte{BSON_TYPE_DATE_TIME}, CString{k}, Int64{t.UnixMillis()});
  }
  void instantIfSet(Key k, const Instant& t) {
    if (!t.IsZero()) instant(k, t);
  }
  void daysRunIfSet(const std::vector<std::string>& days) {
    if (days.empty()) return;
    char index[24];
    const size_t at = begin(BSON_TYPE_ARRAY, "daysRun");
    for (size_t i = 0; i < days.size(); ++i) {
      auto r = std::to_chars(index, index + sizeof index, i);
      text(Key(index, static_cast<size_t>(r.ptr - index)), days[i]);
    }
    end(at);
  }

  // An embedded document or array; end fills in its length. Positions, not pointers: the
  // buffer may move as it grows.
  size_t begin(bson_type_t type, Key k) {
    put(Byte{static_cast<char>(type)}, CString{k});
    return beginDocument();
  }
  size_t beginDocument() {
    const size_t at = size();
    put(Int32{0});
    return at;
  }
  void end(size_t at) {
    put(Byte{'\0'});
    // Past libbson's limit the length is wrong, and appendEncoded drops the document.
    Int32{static_cast<int32_t>(size() - at)}.Write(base_ + at);
  }

  // The buffer's pointers are copied here, where the compiler can keep them in registers:
  // every memcpy could otherwise have changed the Buffer.
  Buffer& buf_;
  char* base_;
  char* p_;
  char* end_;
};

// Appends the elements describe(writer) writes to doc. Flattened: with the writer's calls all
// inlined here, its pointers stay in registers, which keeps encoding as fast as it was.
template <class F>
[[gnu::flatten]] void appendEncoded(bson_t* doc, F describe) {
  Buffer buf;
  Writer w(buf);
  w.document(describe);
  // A document past libbson's size limit cannot be built at all; doc is left as it was.
  if (w.size() <= static_cast<size_t>(INT32_MAX)) {
    bson_t encoded;
    if (bson_init_static(&encoded, reinterpret_cast<const uint8_t*>(w.data()), w.size())) {
      bson_concat(doc, &encoded);
    }
  }
}

void appendText(bson_t* doc, Key key, const std::string& v) {
  if (v.size() > kMaxText) return;
  bson_append_utf8(doc, key.Text, static_cast<int>(key.Length), v.data(),
                   static_cast<int>(v.size()));
}

}  // namespace

void AppendStop(bson_t* doc, const Stop& s) {
  appendEncoded(doc, [&](auto& e) { e.stop(s); });
}

void AppendService(bson_t* doc, const Service& s) {
  appendEncoded(doc, [&](auto& e) { e.service(s); });
}

void AppendTiploc(bson_t* doc, const Tiploc& t) {
  appendEncoded(doc, [&](auto& e) { e.tiploc(t); });
}

void AppendAssociation(bson_t* doc, const Association& a) {
  appendEncoded(doc, [&](auto& e) { e.association(a); });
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
  appendText(doc, {kDeleteKey[0].data(), kDeleteKey[0].size()}, q.TrainUid);
  appendText(doc, {kDeleteKey[1].data(), kDeleteKey[1].size()}, q.StpIndicator);
  // Written even when zero: a key whose start date failed to parse carries year 1.
  bson_append_date_time(doc, kDeleteKey[2].data(), static_cast<int>(kDeleteKey[2].size()),
                        q.ScheduleStartDate.UnixMillis());
}

namespace {

Key keyOf(std::string_view k) { return {k.data(), k.size()}; }

}  // namespace

void AppendAssociationSameDateFilter(bson_t* doc, const Association& a, AssociationMatch match) {
  appendText(doc, keyOf(kAssociationKey[0]), a.MainTrainUid);
  appendText(doc, keyOf(kAssociationKey[1]), a.AssocTrainUid);
  appendText(doc, keyOf(kAssociationKey[3]), a.Location);
  appendText(doc, keyOf(kAssociationKey[4]), a.BaseLocationSuffix);
  appendText(doc, keyOf(kAssociationKey[5]), a.StpIndicator);
  if (match == AssociationMatch::WholeKey || !a.AssocLocationSuffix.empty()) {
    appendText(doc, keyOf(kAssociationKey[6]), a.AssocLocationSuffix);
  }
}

void AppendVstpDeleteFilter(bson_t* doc, const DeleteQuery& q) {
  AppendDeleteFilter(doc, q);
  BSON_APPEND_BOOL(doc, "vstp", true);
}

void AppendNewId(bson_t* doc) {
  bson_oid_t id;
  bson_oid_init(&id, nullptr);
  BSON_APPEND_OID(doc, "_id", &id);
}

}  // namespace database
