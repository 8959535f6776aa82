#include "vstp/parser.h"

#include <array>
#include <cstdint>

#include "base/digits.h"
#include "helpers/vstp.h"
#include "log/log.h"
#include "pkg/upstreamApi/reader.h"

namespace {

constexpr std::array<std::string_view, 7> kDayCodes{"m", "t", "w", "th", "f", "s", "su"};

bool asciiSpace(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

// Byte length of the white-space character past ASCII that starts s, or 0: U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
size_t wideSpaceAtFront(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  switch (b(0)) {
    case 0xE1:
      return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:
      if (b(1) == 0x80) {
        return (b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF ? 3
                                                                                              : 0;
      }
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
    case 0xE3:
      return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
  }
  return 0;
}

// The same for the character that ends s. These characters start with a lead byte, so when
// the final two or three bytes spell one, they are that whole character.
size_t wideSpaceAtBack(std::string_view s) {
  if (s.size() >= 2 && wideSpaceAtFront(s.substr(s.size() - 2)) == 2) return 2;
  if (s.size() >= 3 && wideSpaceAtFront(s.substr(s.size() - 3)) == 3) return 3;
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    unsigned char b = static_cast<unsigned char>(s.front());
    size_t n = b < 0x80 ? (asciiSpace(b) ? 1 : 0) : wideSpaceAtFront(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    unsigned char b = static_cast<unsigned char>(s.back());
    size_t n = b < 0x80 ? (asciiSpace(b) ? 1 : 0) : wideSpaceAtBack(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

namespace {

// Base-10 signed number that fits in 32 bits: an optional sign, then digits only.
bool parseInt32(std::string_view s, int32_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const uint64_t limit = negative ? uint64_t{INT32_MAX} + 1 : uint64_t{INT32_MAX};
  auto v = dyb::ParseDigits(s, limit + 1);
  if (!v || *v > limit) return false;
  out = static_cast<int32_t>(negative ? -static_cast<int64_t>(*v) : static_cast<int64_t>(*v));
  return true;
}

bool twoDigits(std::string_view s, size_t at, int& out) {
  if (s.size() < at + 2) return false;
  auto v = dyb::ParseDigits(s.substr(at, 2), 99);
  if (!v) return false;
  out = static_cast<int>(*v);
  return true;
}

int daysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Exactly "YYYY-MM-DD", a real day of the proleptic Gregorian calendar.
bool parseCalendarDate(std::string_view s, int& year, int& month, int& day) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  int hi, lo;
  if (!twoDigits(s, 0, hi) || !twoDigits(s, 2, lo)) return false;
  year = hi * 100 + lo;
  if (!twoDigits(s, 5, month) || !twoDigits(s, 8, day)) return false;
  if (month < 1 || month > 12) return false;
  return day >= 1 && day <= daysInMonth(year, month);
}

// A feed time is "HHMMSS"; the record keeps "HHMM", the first four bytes of the trimmed time.
// A trimmed time of one to three bytes is kept whole: it is shorter than the cut, and keeping
// what was sent is safer than inventing digits or dropping it. The cut never splits a UTF-8
// character: when byte four falls inside one, the whole character is left out.
std::string hoursMinutes(std::string_view trimmed) {
  if (trimmed.size() <= 4) return std::string(trimmed);
  size_t n = 4;
  if ((static_cast<unsigned char>(trimmed[n]) & 0xC0) == 0x80) {
    size_t start = n;
    while (start > 0 && n - start < 3 &&
           (static_cast<unsigned char>(trimmed[start]) & 0xC0) == 0x80) {
      --start;
    }
    unsigned char lead = static_cast<unsigned char>(trimmed[start]);
    size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (len > 0 && start + len > n) n = start;
  }
  return std::string(trimmed.substr(0, n));
}

}  // namespace

database::Service unmarshalData(std::string_view jsonData, dyb::Result<>* read) {
  upstreamApi::MsgData data;
  dyb::Result<> result = upstreamApi::ReadMsgData(jsonData, data);
  if (!result) {
    Msg.Error("Unable to unmarshal message body: ", result.Error());
  }
  if (read) *read = std::move(result);
  Msg.Debug("Unmarshalling Complete");
  const auto& segments = data.Data.CIFMsg.ScheduleSegment;
  if (!segments) {
    Msg.Warn("ScheduleSegment is nil");
  } else if (segments->empty()) {
    Msg.Warn("ScheduleSegment is empty");
  }
  return formatData(data.Data.CIFMsg);
}

database::Service formatData(const upstreamApi::Schedule& dataInput) {
  const size_t segments = dataInput.ScheduleSegment ? dataInput.ScheduleSegment->size() : 0;
  Msg.Debug("ScheduleSegment length: ", segments);
  Msg.Debug("Printing dataInput to console:");

  database::Service s;
  if (segments > 0) {
    // Later segments are ignored.
    const upstreamApi::ScheduleSegment& first = dataInput.ScheduleSegment->front();
    s.Operator = first.ATOCCode;
    s.Headcode = first.SignallingID;
    s.PowerType = first.CIFPowerType;
    s.PlanSpeed = parseSpeed(first.CIFSpeed);
    if (first.ScheduleLocation) s.Stops = parseStops(*first.ScheduleLocation);
  }
  s.ScheduleStartDate = parseDate(dataInput.ScheduleStartDate, false);
  s.ScheduleEndDate = parseDate(dataInput.ScheduleEndDate, true);
  s.DaysRun = parseDaysRun(dataInput.ScheduleDaysRun);

  s.TransactionType = dataInput.TransactionType;
  s.StpIndicator = dataInput.CIFSTPIndicator;
  s.Vstp = true;
  if (s.Operator.empty()) s.Operator = "UK";
  s.TrainUid = dataInput.CIFTrainUID;
  return s;
}

int32_t parseSpeed(std::string_view CIFSpeed) {
  Msg.Debug("CIFSpeed Input: '", CIFSpeed, "'");
  if (CIFSpeed.empty()) {
    Msg.Debug("Speed data not provided");
    return 0;
  }
  std::string_view corrected = CorrectSpeed(CIFSpeed).value_or(CIFSpeed);
  Msg.Debug("Corrected Speed: ", corrected);
  int32_t speed = 0;
  if (parseInt32(corrected, speed)) return speed;
  Msg.Warn("Unable to parse speed: ", CIFSpeed, ", returning 0");
  return 0;
}

std::optional<database::Instant> ReadDate(std::string_view dateString, bool end) {
  int year = 0, month = 0, day = 0;
  if (!parseCalendarDate(dateString, year, month, day)) return std::nullopt;
  return end ? database::InstantFromDate(year, month, day, 23, 59, 59, 999999999)
             : database::InstantFromDate(year, month, day);
}

database::Instant parseDate(std::string_view dateString, bool end) {
  Msg.Debug("Date Input: ", dateString);
  std::optional<database::Instant> t = ReadDate(dateString, end);
  if (!t) {
    Msg.Error("Unable to parse date: ", dateString);
    return database::Instant{};
  }
  if (Msg.Enabled(Level::Debug)) Msg.Debug("Parsed date: ", database::FormatInstant(*t));
  return *t;
}

// Every byte that is "1" is the character "1" at that offset: ASCII bytes never occur inside a
// multi-byte UTF-8 character, and a byte that is not valid UTF-8 counts as one character, so
// walking the characters and walking the bytes find the same ones at the same offsets.
//
// The text has seven day positions, offsets 0 to 6. A "1" at offset 7 or later names no day:
// it is ignored, and one Warn entry per text says so.
std::vector<std::string> parseDaysRun(std::string_view daysBinary) {
  Msg.Debug("daysRun Input: ", daysBinary);
  std::vector<std::string> days;
  days.reserve(kDayCodes.size());
  bool pastSunday = false;
  for (size_t i = 0; i < daysBinary.size(); ++i) {
    if (daysBinary[i] != '1') continue;
    if (i < kDayCodes.size()) {
      days.emplace_back(kDayCodes[i]);
    } else {
      pastSunday = true;
    }
  }
  if (pastSunday) Msg.Warn("Ignoring days run flags past Sunday in: ", daysBinary);
  return days;
}

std::vector<database::Stop> parseStops(
    const std::vector<upstreamApi::ScheduleLocation>& inputStops) {
  std::vector<database::Stop> stops;
  stops.reserve(inputStops.size());
  for (const upstreamApi::ScheduleLocation& loc : inputStops) {
    database::Stop& s = stops.emplace_back();
    const std::string_view publicDeparture = TrimSpace(loc.PublicDepartureTime);
    const std::string_view publicArrival = TrimSpace(loc.PublicArrivalTime);
    s.PublicDeparture = hoursMinutes(publicDeparture);
    s.WttDeparture = parseTimeStrings(loc.ScheduledDepartureTime);
    s.PublicArrival = hoursMinutes(publicArrival);
    s.WttArrival = parseTimeStrings(loc.ScheduledArrivalTime);
    s.IsPublic = !publicDeparture.empty() || !publicArrival.empty();
    s.Tiploc = loc.Tiploc.Tiploc.TiplocId;
  }
  return stops;
}

std::string parseTimeStrings(std::string_view t) { return hoursMinutes(TrimSpace(t)); }
