// Turns one VSTP message body into one timetable record. Pure conversion: it writes nothing
// but log entries and always yields a record, however poor the input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pkg/database/records.h"
#include "pkg/upstreamApi/records.h"

// Reads the body and converts its schedule; a reading problem is logged and whatever was read
// is converted. read, when given, receives how reading went.
database::Service unmarshalData(std::string_view jsonData, dyb::Result<>* read = nullptr);
// The record for a schedule: service facts from the schedule and its first segment only.
database::Service formatData(const upstreamApi::Schedule& dataInput);
// The feed's speed corrected through SpeedMap, as a number; 0 when empty or not a number.
int32_t parseSpeed(std::string_view CIFSpeed);
// A year-month-day date at 00:00:00 UTC, or at 23:59:59.999999999 UTC when end is set; the
// zero instant when the text is not exactly such a date.
database::Instant parseDate(std::string_view dateString, bool end);
// The same date rule without a word in the log: nothing when the text is not such a date.
// For readers that report a bad date their own way (the SCHEDULE files' importer).
std::optional<database::Instant> ReadDate(std::string_view dateString, bool end);
// Day codes "m" to "su" for each "1" in the days-run text, Monday first.
std::vector<std::string> parseDaysRun(std::string_view daysBinary);
// One stop per location, in order.
std::vector<database::Stop> parseStops(
    const std::vector<upstreamApi::ScheduleLocation>& inputStops);
// A feed time trimmed of white space and cut to its hours and minutes (four bytes).
std::string parseTimeStrings(std::string_view t);
// Unicode white space (the White_Space property) trimmed from both ends.
std::string_view TrimSpace(std::string_view s);
