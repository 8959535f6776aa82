// Reads one line of a SCHEDULE feed file (one JSON record a line) into what the import does
// with it. Pure and bounded: no I/O, no log entry of its own, safe on any bytes.
//
// Reading rules, the same for every record:
//   - a value that is absent, null, "" or only white space is "no value"; text is trimmed;
//   - a number where text is expected is read as its decimal text;
//   - keys match without regard to letter case (CIF_stp_indicator, cif_stp_indicator);
//   - "schedule_segment" may be one object or an array, whose first element counts;
//   - transaction types compare without case ("Create", "create").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/database/records.h"

// Bytes that must be readable past the end of a line handed to Read (the JSON parser reads
// ahead in blocks); CifLines leaves them.
inline constexpr size_t kCifLinePadding = 64;

enum class CifKind {
  Header,       // JsonTimetableV1, the first line
  Tiploc,       // TiplocV1
  Association,  // JsonAssociationV1
  Schedule,     // JsonScheduleV1
  End,          // EOF: the file is complete
  Unreadable,   // not JSON, an unknown record, or a record without its key: Why says which
};

enum class CifAction { Create, Delete };

struct CifHeader {
  bool Full = false;      // Metadata.type "full"; else "update"
  int64_t Sequence = 0;   // Metadata.sequence
  int64_t Timestamp = 0;  // Unix seconds; 0 when absent
};

struct CifRecord {
  CifKind Kind = CifKind::Unreadable;
  CifAction Action = CifAction::Create;  // Tiploc, Association and Schedule
  CifHeader Header;
  database::Tiploc Tiploc;
  // A Create: the whole timetable record, Vstp false. A Delete: the key only (TrainUid,
  // ScheduleStartDate, StpIndicator) and the transaction type.
  database::Service Schedule;
  // A Create: the whole association. A Delete: what a delete carries (the key but the
  // associated location suffix, and that suffix when it gives one).
  database::Association Association;
  std::string Why;  // Unreadable: the reason, for the log
};

// One parser, reused line after line: its buffers grow to the longest line read.
class CifReader {
 public:
  CifReader();
  ~CifReader();
  CifReader(const CifReader&) = delete;
  CifReader& operator=(const CifReader&) = delete;

  // Reads line (without its end-of-line; kCifLinePadding readable bytes must follow it) into
  // out, which is reset first.
  void Read(std::string_view line, CifRecord& out);

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

// The delete key of a schedule as one text, to tell whether two records touch the same one.
std::string CifKeyText(const database::Service& s);
// The whole key of an association as one text, for the log and to tell a repeat.
std::string CifKeyText(const database::Association& a);
