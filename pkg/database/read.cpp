/*
 * Turns a stored BSON document back into a Service, Tiploc or Association. readTopLevel walks the
 * document's elements once, wraps each in a Reader and passes it with its key to the record's key
 * function, which picks the field and the typed read. A Reader checks the element's BSON type
 * before taking its value. A mismatch becomes a message that nested Readers pass outwards, each
 * adding its own key, until readTopLevel returns it as the failure.
 */
#include "pkg/database/read.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace database {

namespace {

// Reads one document's elements; the first misfit is kept and ends the reading.
class Reader {
 public:
  // Keeps a reference, so the iterator must outlive the Reader. The loops make a new Reader after
  // each bson_iter_next, so no message carries over from one element to the next.
  explicit Reader(bson_iter_t& it) : it_(it) {}

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  void text(std::string& out) {
    if (!BSON_ITER_HOLDS_UTF8(&it_)) return misfit("a string");
    uint32_t n = 0;
    const char* s = bson_iter_utf8(&it_, &n);
    // Copies by length, as s points into the document's own memory and the text may hold NULs.
    out.assign(s, n);
  }
  void boolean(bool& out) {
    if (!BSON_ITER_HOLDS_BOOL(&it_)) return misfit("a boolean");
    out = bson_iter_bool(&it_);
  }
  void int32(int32_t& out) {
    // Nothing is converted: a number stored as int64 or double is a misfit too.
    if (!BSON_ITER_HOLDS_INT32(&it_)) return misfit("a 32-bit integer");
    out = bson_iter_int32(&it_);
  }
  void instant(Instant& out) {
    if (!BSON_ITER_HOLDS_DATE_TIME(&it_)) return misfit("a datetime");
    const int64_t ms = bson_iter_date_time(&it_);
    // Floor division, so that an instant before 1970 keeps its millisecond part positive.
    int64_t s = ms / 1000;
    int64_t rest = ms % 1000;
    // C++ division truncates toward zero, so -1 ms gives s 0 and rest -1, corrected here to -1 and
    // 999, which is 999000000 ns. The zero instant, -62135596800000 ms, divides exactly, so IsZero
    // holds again after reading.
    if (rest < 0) {
      s -= 1;
      rest += 1000;
    }
    out.Seconds = s;
    out.Nanos = static_cast<int32_t>(rest * 1000000);
  }
  // Calls each(child) for every element of an array, child on the element.
  template <class F>
  void array(F each) {
    if (!BSON_ITER_HOLDS_ARRAY(&it_)) return misfit("an array");
    bson_iter_t child;
    if (!bson_iter_recurse(&it_, &child)) return misfit("an array");
    const std::string key = bson_iter_key(&it_);
    while (ok() && bson_iter_next(&child)) {
      Reader r(child);
      each(r);
      // Builds the path from the inside out: a number as the second stop's tiploc gives "tiploc is
      // not a string", then "1.tiploc is not a string", then "stops.1.tiploc is not a string".
      if (!r.ok()) why_ = key + "." + r.why_;
    }
  }
  // Calls each(key, reader) for every element of the document the reader is on.
  template <class F>
  void document(F each) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&it_)) return misfit("a document");
    bson_iter_t child;
    if (!bson_iter_recurse(&it_, &child)) return misfit("a document");
    const std::string key = bson_iter_key(&it_);
    while (ok() && bson_iter_next(&child)) {
      Reader r(child);
      each(std::string_view(bson_iter_key(&child)), r);
      if (!r.ok()) why_ = key + "." + r.why_;
    }
  }

 private:
  // The text is never empty, which ok() relies on to tell a failure.
  void misfit(const char* wanted) { why_ = std::string(bson_iter_key(&it_)) + " is not " + wanted; }

  bson_iter_t& it_;
  std::string why_;
};

void readStop(std::string_view key, Reader& r, Stop& s) {
  if (key == "publicDeparture") {
    r.text(s.PublicDeparture);
  } else if (key == "wttDeparture") {
    r.text(s.WttDeparture);
  } else if (key == "publicArrival") {
    r.text(s.PublicArrival);
  } else if (key == "wttArrival") {
    r.text(s.WttArrival);
  } else if (key == "isPublic") {
    r.boolean(s.IsPublic);
  } else if (key == "tiploc") {
    r.text(s.Tiploc);
  }
}

void readServiceKey(std::string_view key, Reader& r, Service& s) {
  if (key == "transactionType") {
    r.text(s.TransactionType);
  } else if (key == "stpIndicator") {
    r.text(s.StpIndicator);
  } else if (key == "vstp") {
    r.boolean(s.Vstp);
  } else if (key == "operator") {
    r.text(s.Operator);
  } else if (key == "trainUid") {
    r.text(s.TrainUid);
  } else if (key == "headcode") {
    r.text(s.Headcode);
  } else if (key == "powerType") {
    r.text(s.PowerType);
  } else if (key == "planSpeed") {
    r.int32(s.PlanSpeed);
  } else if (key == "scheduleStartDate") {
    r.instant(s.ScheduleStartDate);
  } else if (key == "scheduleEndDate") {
    r.instant(s.ScheduleEndDate);
  } else if (key == "daysRun") {
    // Days keep the array's order; the index keys serve only in messages. The entry is added
    // before it is read, so a misfit leaves a blank one, but readTopLevel then discards the whole
    // record.
    r.array([&](Reader& day) { day.text(s.DaysRun.emplace_back()); });
  } else if (key == "stops") {
    r.array([&](Reader& stop) {
      // The reference stays valid because Stops does not grow again until this stop has been read.
      Stop& one = s.Stops.emplace_back();
      stop.document([&](std::string_view k, Reader& field) { readStop(k, field, one); });
    });
  }
}

void readTiplocKey(std::string_view key, Reader& r, Tiploc& t) {
  if (key == "tiplocCode") {
    r.text(t.TiplocCode);
  } else if (key == "nalco") {
    r.text(t.Nalco);
  } else if (key == "stanox") {
    r.text(t.Stanox);
  } else if (key == "crsCode") {
    r.text(t.CrsCode);
  } else if (key == "description") {
    r.text(t.Description);
  } else if (key == "tpsDescription") {
    r.text(t.TpsDescription);
  }
}

void readAssociationKey(std::string_view key, Reader& r, Association& a) {
  if (key == "mainTrainUid") {
    r.text(a.MainTrainUid);
  } else if (key == "assocTrainUid") {
    r.text(a.AssocTrainUid);
  } else if (key == "startDate") {
    r.instant(a.StartDate);
  } else if (key == "endDate") {
    r.instant(a.EndDate);
  } else if (key == "daysRun") {
    r.array([&](Reader& day) { day.text(a.DaysRun.emplace_back()); });
  } else if (key == "category") {
    r.text(a.Category);
  } else if (key == "dateIndicator") {
    r.text(a.DateIndicator);
  } else if (key == "location") {
    r.text(a.Location);
  } else if (key == "baseLocationSuffix") {
    r.text(a.BaseLocationSuffix);
  } else if (key == "assocLocationSuffix") {
    r.text(a.AssocLocationSuffix);
  } else if (key == "diagramType") {
    r.text(a.DiagramType);
  } else if (key == "stpIndicator") {
    r.text(a.StpIndicator);
  }
}

// Record must be default-constructible: a key that does not occur leaves its field at the default,
// such as false for vstp or the zero instant for a date.
template <class Record, class F>
dyb::Result<Record> readTopLevel(const bson_t* doc, F readKey) {
  Record out;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return dyb::Fail("not a BSON document");
  while (bson_iter_next(&it)) {
    Reader r(it);
    readKey(std::string_view(bson_iter_key(&it)), r, out);
    if (!r.ok()) return dyb::Fail(r.why());
  }
  return out;
}

}  // namespace

dyb::Result<Service> ReadService(const bson_t* doc) {
  return readTopLevel<Service>(doc, readServiceKey);
}

dyb::Result<Tiploc> ReadTiploc(const bson_t* doc) {
  return readTopLevel<Tiploc>(doc, readTiplocKey);
}

dyb::Result<Association> ReadAssociation(const bson_t* doc) {
  // Record is named because the arguments cannot supply it; F is deduced.
  return readTopLevel<Association>(doc, readAssociationKey);
}

}  // namespace database
