// Fuzzes the road of one message body short of the database: reading, conversion into a
// timetable record and its BSON document. Besides the sanitizers, it checks what must hold of
// every record, however poor the body.
#include <bson/bson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "log/log.h"
#include "pkg/database/bson.h"
#include "pkg/database/instant.h"
#include "pkg/upstreamApi/reader.h"
#include "vstp/parser.h"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void checkTime(const std::string& t) {
  require(t.size() <= 4, "a stop time is longer than four bytes");
  // Trimmed before the cut, so only its front is sure to be free of white space.
  if (!t.empty()) require(!asciiSpace(t.front()), "a stop time is not trimmed");
}

void checkService(const database::Service& s) {
  require(s.Vstp, "Vstp is false");
  require(!s.Operator.empty(), "Operator is empty");

  static constexpr std::string_view kDays[] = {"m", "t", "w", "th", "f", "s", "su"};
  size_t next = 0;  // days come Monday first, each at most once
  for (const std::string& d : s.DaysRun) {
    while (next < 7 && kDays[next] != d) ++next;
    require(next < 7, "DaysRun holds an unknown or repeated day, or is out of order");
    ++next;
  }

  const database::Instant& start = s.ScheduleStartDate;
  const database::Instant& end = s.ScheduleEndDate;
  require(start.IsZero() || (start.Nanos == 0 && start.Seconds % 86400 == 0),
          "a start date is not midnight");
  require(end.IsZero() || (end.Nanos == 999999999 && (end.Seconds + 1) % 86400 == 0),
          "an end date is not the last nanosecond of its day");
  // The Debug entry of each date, which the silenced logger would not format.
  require(!database::FormatInstant(start).empty() && !database::FormatInstant(end).empty(),
          "an instant formats as nothing");

  for (const database::Stop& stop : s.Stops) {
    checkTime(stop.PublicDeparture);
    checkTime(stop.WttDeparture);
    checkTime(stop.PublicArrival);
    checkTime(stop.WttArrival);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Error entries are dropped before formatting: the targets run quiet and fast.
  Msg.threshold = Level::Fatal;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  // Reading reuses one parser per thread; a second read of the same body must not differ.
  upstreamApi::MsgData first, second;
  const dyb::Result<> read1 = upstreamApi::ReadMsgData(body, first);
  const dyb::Result<> read2 = upstreamApi::ReadMsgData(body, second);
  require(read1.Ok() == read2.Ok() && read1.Error() == read2.Error() && first == second,
          "reading the same body twice gives different results");

  const database::Service s = unmarshalData(body);
  checkService(s);

  bson_t* doc = bson_new();
  database::AppendService(doc, s);
  // The text fields come from JSON strings, which are valid UTF-8 (possibly with \u0000).
  size_t offset = 0;
  require(bson_validate(doc,
                        static_cast<bson_validate_flags_t>(BSON_VALIDATE_UTF8 |
                                                           BSON_VALIDATE_UTF8_ALLOW_NULL),
                        &offset),
          "the document is not valid BSON");
  require(bson_has_field(doc, "vstp") && bson_has_field(doc, "operator"),
          "the document lacks vstp or operator");
  bson_destroy(doc);
  return 0;
}
