/*
 * Turns one line of JSON into a CifRecord: a header, TIPLOC, association, schedule or end record,
 * or an unreadable one with its reason. Read parses the line, finds the first key it knows and
 * hands its value to the matching Parser method. That method collects the fields in whatever order
 * they come, and only afterwards checks the action and the key and sets Kind. The JSON parser and
 * the scratch buffers are reused from line to line, so a CifReader must not be used by two threads
 * at once. CifKeyText gives the text under which two records count as the same one.
 */
#include "cif/reader.h"

#include <simdjson.h>

#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "base/digits.h"
#include "pkg/upstreamApi/keys.h"
#include "pkg/upstreamApi/records.h"
#include "vstp/parser.h"

// Read has simdjson parse the line where it lies, and simdjson may read this far past the end. The
// build stops here if the library comes to need more than CifLines reserves.
static_assert(kCifLinePadding >= simdjson::SIMDJSON_PADDING);

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Each record's keys; a key's index in its list is what the readers below switch on.
constexpr std::array<std::string_view, 5> kLineNames{"JsonTimetableV1", "TiplocV1",
                                                     "JsonAssociationV1", "JsonScheduleV1", "EOF"};
// Must keep the order of kLineNames: "EOF" stands at index 4 there, and kEof is 4.
enum LineKey { kTimetable, kTiplocV1, kAssociation, kScheduleV1, kEof };

// The lists without an enum are switched on by bare number (here 0 is timestamp, 1 is Metadata),
// so a name put in the middle shifts the cases of those after it.
constexpr std::array<std::string_view, 2> kHeaderNames{"timestamp", "Metadata"};
constexpr std::array<std::string_view, 2> kMetadataNames{"type", "sequence"};

constexpr std::array<std::string_view, 7> kTiplocNames{
    "transaction_type", "tiploc_code", "nalco",          "stanox",
    "crs_code",         "description", "tps_description"};

constexpr std::array<std::string_view, 8> kScheduleNames{
    "transaction_type",   "CIF_train_uid",     "schedule_start_date", "schedule_end_date",
    "schedule_days_runs", "CIF_stp_indicator", "atoc_code",           "schedule_segment"};
enum ScheduleKey { kType, kUid, kStart, kEnd, kDays, kStp, kAtoc, kSegment };

constexpr std::array<std::string_view, 13> kAssociationNames{"transaction_type",
                                                             "main_train_uid",
                                                             "assoc_train_uid",
                                                             "assoc_start_date",
                                                             "assoc_end_date",
                                                             "assoc_days",
                                                             "category",
                                                             "date_indicator",
                                                             "location",
                                                             "base_location_suffix",
                                                             "assoc_location_suffix",
                                                             "diagram_type",
                                                             "CIF_stp_indicator"};
// Same order as kAssociationNames, from kAssocType at 0 for transaction_type to kAssocStp at 12
// for CIF_stp_indicator.
enum AssociationKey {
  kAssocType,
  kMainUid,
  kAssocUid,
  kAssocStart,
  kAssocEnd,
  kAssocDays,
  kCategory,
  kDateIndicator,
  kLocation,
  kBaseSuffix,
  kAssocSuffix,
  kDiagramType,
  kAssocStp
};

constexpr std::array<std::string_view, 4> kSegmentNames{"signalling_id", "CIF_power_type",
                                                        "CIF_speed", "schedule_location"};

constexpr std::array<std::string_view, 6> kLocationNames{
    "tiploc_code", "arrival", "departure", "pass", "public_arrival", "public_departure"};

// The tables are built at compile time from the lists above. A key in no list falls to the default
// of its switch, so fields new to the feed are ignored.
constexpr auto kLineKeys = upstreamApi::MakeKeyTable<kLineNames>();
constexpr auto kHeaderKeys = upstreamApi::MakeKeyTable<kHeaderNames>();
constexpr auto kMetadataKeys = upstreamApi::MakeKeyTable<kMetadataNames>();
constexpr auto kTiplocKeys = upstreamApi::MakeKeyTable<kTiplocNames>();
constexpr auto kAssociationKeys = upstreamApi::MakeKeyTable<kAssociationNames>();
constexpr auto kScheduleKeys = upstreamApi::MakeKeyTable<kScheduleNames>();
constexpr auto kSegmentKeys = upstreamApi::MakeKeyTable<kSegmentNames>();
constexpr auto kLocationKeys = upstreamApi::MakeKeyTable<kLocationNames>();

// The one rule for a value read as text: a string trimmed of white space, a number as its
// decimal text, anything else (absent, null, a list, an object, a boolean) no value.
void readText(element v, std::string& out) {
  // Cleared first, because the target may be the shared scratch Text, and a null must not leave an
  // earlier field's value in it.
  out.clear();
  // Room for the longest results: 20 characters for a 64-bit integer, 24 for a double in its
  // shortest form.
  char buf[40];
  std::to_chars_result r{buf, std::errc()};
  switch (v.type()) {
    case element_type::STRING: {
      std::string_view s;
      if (v.get_string().get(s) == simdjson::SUCCESS) out = TrimSpace(s);
      return;
    }
    case element_type::INT64:
      r = std::to_chars(buf, buf + sizeof buf, v.get_int64().value_unsafe());
      break;
    case element_type::UINT64:
      r = std::to_chars(buf, buf + sizeof buf, v.get_uint64().value_unsafe());
      break;
    case element_type::DOUBLE:
      r = std::to_chars(buf, buf + sizeof buf, v.get_double().value_unsafe());
      break;
    default:
      return;
  }
  if (r.ec == std::errc()) out.assign(buf, r.ptr);
}

// A whole number given as a JSON number or as text of digits.
std::optional<int64_t> readCount(element v) {
  // A negative JSON number is passed on as it is, whereas text has to consist of digits.
  if (v.type() == element_type::INT64) return v.get_int64().value_unsafe();
  if (v.type() == element_type::UINT64) {
    uint64_t u = v.get_uint64().value_unsafe();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
    return std::nullopt;
  }
  std::string text;
  readText(v, text);
  auto n = dyb::ParseDigits(text, static_cast<uint64_t>(INT64_MAX));
  // The cap itself counts as out of range, so text at or beyond it gives no value.
  if (!n || *n == static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(*n);
}

// Folds ASCII letters only, whatever the locale: "Full" equals "full", and other bytes must match
// exactly.
bool sameWithoutCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The planned speed in mph: decimal digits only ("075" is 75); anything else is 0.
int32_t readSpeed(std::string_view text) {
  // The cap lies one above the largest speed that fits, so that 2147483647 is kept while
  // 2147483648 gives 0 instead of being cut to a wrong figure.
  auto n = dyb::ParseDigits(text, uint64_t{INT32_MAX} + 1);
  return n && *n <= uint64_t{INT32_MAX} ? static_cast<int32_t>(*n) : 0;
}

// An association's dates are ISO date-times at UTC ("2025-05-19T00:00:00Z"): the day is the
// date before the "T". A bare date reads too.
std::optional<database::Instant> readDateTime(std::string_view text, bool end) {
  // Index 10 is the first character after YYYY-MM-DD. The time of day is not looked at, so
  // "2025-05-19T23:00:00Z" gives the same day as the bare date.
  if (text.size() > 10 && text[10] == 'T') text = text.substr(0, 10);
  return ReadDate(text, end);
}

// The older fixed-width form writes 0000 for "no public time".
void dropNoPublicTime(std::string& t) {
  if (t == "0000") t.clear();
}

}  // namespace

// Json owns the document that each element points into, so an element is good only until the next
// parse. What goes into a record is copied out as text or numbers and does not depend on it.
struct CifReader::Parser {
  simdjson::dom::parser Json;
  std::string Text;  // scratch for one value
  std::vector<upstreamApi::ScheduleLocation> Locations;

  void header(element v, CifRecord& out) {
    object o;
    if (v.get_object().get(o) != simdjson::SUCCESS)
      return unreadable(out, "a header that is not an object");
    std::optional<std::string> type;
    std::optional<int64_t> sequence;
    for (auto field : o) {
      switch (kHeaderKeys.lookup(field.key)) {
        case 0:
          // A timestamp that does not read becomes 0 and is let through; only the type and the
          // sequence can fail a header.
          out.Header.Timestamp = readCount(field.value).value_or(0);
          break;
        case 1: {
          object m;
          // Leaves type and sequence unset, so the check after the loop refuses the header.
          if (field.value.get_object().get(m) != simdjson::SUCCESS) break;
          for (auto meta : m) {
            int k = kMetadataKeys.lookup(meta.key);
            if (k == 0) {
              readText(meta.value, Text);
              type = Text;
            } else if (k == 1) {
              sequence = readCount(meta.value);
            }
          }
          break;
        }
        default:
          break;
      }
    }
    const bool full = type && sameWithoutCase(*type, "full");
    // A full file needs its sequence too, since the update after it is checked against that
    // number.
    if (!(full || (type && sameWithoutCase(*type, "update"))) || !sequence) {
      return unreadable(out,
                        "a header without Metadata type \"full\" or \"update\" and a sequence");
    }
    out.Kind = CifKind::Header;
    out.Header.Full = full;
    out.Header.Sequence = *sequence;
  }

  // Create and Update are both the record as it now stands; Delete removes it.
  bool action(std::string_view type, bool updateCreates, CifRecord& out) {
    // Only tiploc passes updateCreates as true; an "Update" on a schedule or an association is
    // refused as unknown.
    if (sameWithoutCase(type, "create") || (updateCreates && sameWithoutCase(type, "update"))) {
      out.Action = CifAction::Create;
      return true;
    }
    if (sameWithoutCase(type, "delete")) {
      out.Action = CifAction::Delete;
      return true;
    }
    // A record without any transaction type ends here as well, with empty quotes in the reason.
    unreadable(out, "unknown transaction type \"" + std::string(type) + "\"");
    return false;
  }

  void tiploc(element v, CifRecord& out) {
    object o;
    if (v.get_object().get(o) != simdjson::SUCCESS)
      return unreadable(out, "a TIPLOC that is not an object");
    // Filled in place before anything is checked, so a refused record may hold some of its fields.
    // Kind has to be looked at before the rest.
    database::Tiploc& t = out.Tiploc;
    std::string type;
    for (auto field : o) {
      switch (kTiplocKeys.lookup(field.key)) {
        case 0:
          readText(field.value, type);
          break;
        case 1:
          readText(field.value, t.TiplocCode);
          break;
        case 2:
          readText(field.value, t.Nalco);
          break;
        case 3:
          readText(field.value, t.Stanox);
          break;
        case 4:
          readText(field.value, t.CrsCode);
          break;
        case 5:
          readText(field.value, t.Description);
          break;
        case 6:
          readText(field.value, t.TpsDescription);
          break;
        default:
          break;
      }
    }
    // Checked after the loop because the keys may come in any order. When action returns false it
    // has already set Kind and Why.
    if (!action(type, true, out)) return;
    if (t.TiplocCode.empty()) return unreadable(out, "a TIPLOC without its tiploc_code");
    out.Kind = CifKind::Tiploc;
  }

  void association(element v, CifRecord& out) {
    object o;
    if (v.get_object().get(o) != simdjson::SUCCESS)
      return unreadable(out, "an association that is not an object");
    database::Association& a = out.Association;
    std::string type, start, end, days;
    for (auto field : o) {
      switch (kAssociationKeys.lookup(field.key)) {
        case kAssocType:
          readText(field.value, type);
          break;
        case kMainUid:
          readText(field.value, a.MainTrainUid);
          break;
        case kAssocUid:
          readText(field.value, a.AssocTrainUid);
          break;
        case kAssocStart:
          readText(field.value, start);
          break;
        case kAssocEnd:
          readText(field.value, end);
          break;
        case kAssocDays:
          readText(field.value, days);
          break;
        case kCategory:
          readText(field.value, a.Category);
          break;
        case kDateIndicator:
          readText(field.value, a.DateIndicator);
          break;
        case kLocation:
          readText(field.value, a.Location);
          break;
        case kBaseSuffix:
          readText(field.value, a.BaseLocationSuffix);
          break;
        case kAssocSuffix:
          readText(field.value, a.AssocLocationSuffix);
          break;
        case kDiagramType:
          readText(field.value, a.DiagramType);
          break;
        case kAssocStp:
          readText(field.value, a.StpIndicator);
          break;
        default:
          break;
      }
    }
    if (!action(type, false, out)) return;
    std::optional<database::Instant> startDate = readDateTime(start, false);
    // The two location suffixes also belong to the key (see CifKeyText) but may be empty, so their
    // absence is no reason to refuse.
    if (a.MainTrainUid.empty() || a.AssocTrainUid.empty() || a.Location.empty() ||
        a.StpIndicator.empty() || !startDate) {
      return unreadable(out,
                        "an association without its key (main_train_uid, assoc_train_uid, "
                        "assoc_start_date, location, CIF_stp_indicator)");
    }
    a.StartDate = *startDate;
    out.Kind = CifKind::Association;
    if (out.Action == CifAction::Delete) {
      // A delete is its key; the rest would only mislead.
      a.Category.clear();
      a.DateIndicator.clear();
      a.DiagramType.clear();
      // EndDate and DaysRun are not yet read here and keep their defaults; the suffixes stay
      // because they are part of the key.
      return;
    }
    // An end date that does not read is left out, as a schedule's is.
    a.EndDate = readDateTime(end, true).value_or(database::Instant{});
    a.DaysRun = parseDaysRun(days);
  }

  void location(element v, upstreamApi::ScheduleLocation& loc) {
    object o;
    // The caller has already added loc to the list, so a value that is not an object stays there
    // as an empty location.
    if (v.get_object().get(o) != simdjson::SUCCESS) return;
    for (auto field : o) {
      switch (kLocationKeys.lookup(field.key)) {
        case 0:
          readText(field.value, loc.Tiploc.Tiploc.TiplocId);
          break;
        case 1:
          readText(field.value, loc.ScheduledArrivalTime);
          break;
        case 2:
          readText(field.value, loc.ScheduledDepartureTime);
          break;
        case 3:
          readText(field.value, loc.ScheduledPassTime);
          break;
        case 4:
          readText(field.value, loc.PublicArrivalTime);
          break;
        case 5:
          readText(field.value, loc.PublicDepartureTime);
          break;
        default:
          break;
      }
    }
    // The pass time alone marks a passing point, and it is the one time kept: pass "1015" with
    // public_arrival "1014" leaves only "1015". This waits for the end of the loop, since pass may
    // come before the other times.
    if (!loc.ScheduledPassTime.empty()) {
      // A passing point keeps none of its times.
      loc.ScheduledArrivalTime.clear();
      loc.ScheduledDepartureTime.clear();
      loc.PublicArrivalTime.clear();
      loc.PublicDepartureTime.clear();
    }
    // Only the public times go through this; a scheduled time of "0000" is kept as it stands.
    dropNoPublicTime(loc.PublicArrivalTime);
    dropNoPublicTime(loc.PublicDepartureTime);
  }

  void segment(element v, database::Service& s) {
    // The segment may be an object or a list of them. Of a list only the first is read, and an
    // empty one leaves the service without stops.
    if (v.type() == element_type::ARRAY) {
      simdjson::dom::array a;
      if (v.get_array().get(a) != simdjson::SUCCESS || a.size() == 0) return;
      v = a.at(0).value_unsafe();
    }
    object o;
    if (v.get_object().get(o) != simdjson::SUCCESS) return;
    // The list is shared by all schedules this reader meets. Without this, a segment lacking
    // schedule_location would get the stops of the train before it.
    Locations.clear();
    for (auto field : o) {
      switch (kSegmentKeys.lookup(field.key)) {
        case 0:
          readText(field.value, s.Headcode);
          break;
        case 1:
          readText(field.value, s.PowerType);
          break;
        case 2:
          readText(field.value, Text);
          s.PlanSpeed = readSpeed(Text);
          break;
        case 3: {
          simdjson::dom::array a;
          if (field.value.get_array().get(a) != simdjson::SUCCESS) break;
          // If the key is repeated within a segment, its last list replaces the earlier one
          // instead of adding to it.
          Locations.clear();
          for (element loc : a) location(loc, Locations.emplace_back());
          break;
        }
        default:
          break;
      }
    }
    // Converted once the loop is over, when the locations are complete and in the file's order.
    s.Stops = parseStops(Locations);
  }

  void schedule(element v, CifRecord& out) {
    object o;
    if (v.get_object().get(o) != simdjson::SUCCESS)
      return unreadable(out, "a schedule that is not an object");
    database::Service& s = out.Schedule;
    std::string start, end, days;
    // Only remembered in the loop, because the transaction type may come later and a delete has no
    // use for the segment. The element stays good until the next parse.
    std::optional<element> seg;
    for (auto field : o) {
      switch (kScheduleKeys.lookup(field.key)) {
        case kType:
          readText(field.value, s.TransactionType);
          break;
        case kUid:
          readText(field.value, s.TrainUid);
          break;
        case kStart:
          readText(field.value, start);
          break;
        case kEnd:
          readText(field.value, end);
          break;
        case kDays:
          readText(field.value, days);
          break;
        case kStp:
          readText(field.value, s.StpIndicator);
          break;
        case kAtoc:
          readText(field.value, s.Operator);
          break;
        case kSegment:
          seg = field.value;
          break;
        default:
          break;
      }
    }
    if (!action(s.TransactionType, false, out)) return;
    // A schedule's dates are read as bare dates, without the cut at "T" that an association's get.
    std::optional<database::Instant> startDate = ReadDate(start, false);
    if (s.TrainUid.empty() || s.StpIndicator.empty() || !startDate) {
      return unreadable(out,
                        "a schedule without its key (CIF_train_uid, schedule_start_date, "
                        "CIF_stp_indicator)");
    }
    s.ScheduleStartDate = *startDate;
    out.Kind = CifKind::Schedule;
    if (out.Action == CifAction::Delete) {
      // Only the key and the transaction type matter to a delete.
      s.Operator.clear();
      // The end date, days and segment are not read for a delete and keep their defaults, even
      // when the line gives them.
      return;
    }
    s.Vstp = false;
    // readText trims, so an atoc_code made of blanks gets the default just as an absent one does.
    if (s.Operator.empty()) s.Operator = "UK";
    // An end date that does not read is left out, as the VSTP conversion leaves it.
    s.ScheduleEndDate = ReadDate(end, true).value_or(database::Instant{});
    s.DaysRun = parseDaysRun(days);
    // A schedule without a segment is still accepted; it simply has no stops, headcode or speed
    // from the file.
    if (seg) segment(*seg, s);
  }

  // Kind and Why are set together here for each refusal. It is static because Read also needs it
  // before any record method has been chosen.
  static void unreadable(CifRecord& out, std::string why) {
    out.Kind = CifKind::Unreadable;
    out.Why = std::move(why);
  }
};

CifReader::CifReader() : parser_(std::make_unique<Parser>()) {}
CifReader::~CifReader() = default;

void CifReader::Read(std::string_view line, CifRecord& out) {
  // The caller may pass the same record again, so it is reset; otherwise a field missing from this
  // line would keep the previous line's value.
  out = CifRecord{};
  element doc;
  // The false tells simdjson not to copy the line, so the caller must provide kCifLinePadding
  // readable bytes after it, as CifLines::Next does. An empty line is a parse error and comes back
  // as unreadable.
  if (auto err = parser_->Json.parse(line.data(), line.size(), false).get(doc); err) {
    return Parser::unreadable(out, std::string("not JSON: ") + simdjson::error_message(err));
  }
  object o;
  if (doc.get_object().get(o) != simdjson::SUCCESS) {
    return Parser::unreadable(out, "not a JSON object");
  }
  // The first known key decides and the rest of the line is not looked at: {"x":1,"EOF":true}
  // skips x and gives End.
  for (auto field : o) {
    switch (kLineKeys.lookup(field.key)) {
      case kTimetable:
        return parser_->header(field.value, out);
      case kTiplocV1:
        return parser_->tiploc(field.value, out);
      case kAssociation:
        return parser_->association(field.value, out);
      case kScheduleV1:
        return parser_->schedule(field.value, out);
      case kEof:
        // The key is enough; its value is not read.
        out.Kind = CifKind::End;
        return;
      default:
        break;
    }
  }
  Parser::unreadable(out,
                     "no record this importer knows (JsonTimetableV1, TiplocV1, "
                     "JsonAssociationV1, JsonScheduleV1, EOF)");
}

// The transaction type is left out, so a delete has the same text as the create it removes. The
// separator keeps neighbouring fields apart: without it "AB" then "C" would equal "A" then "BC".
std::string CifKeyText(const database::Service& s) {
  std::string key = s.TrainUid;
  key += '\x1f';
  key += s.StpIndicator;
  key += '\x1f';
  key += std::to_string(s.ScheduleStartDate.UnixMillis());
  return key;
}

// Each part gets its separator even when empty, so a suffix "2" on the base side and the same
// suffix on the associated side give different texts.
std::string CifKeyText(const database::Association& a) {
  std::string key;
  for (const std::string* part : {&a.MainTrainUid, &a.AssocTrainUid, &a.Location,
                                  &a.BaseLocationSuffix, &a.AssocLocationSuffix, &a.StpIndicator}) {
    key += *part;
    key += '\x1f';
  }
  key += std::to_string(a.StartDate.UnixMillis());
  return key;
}
