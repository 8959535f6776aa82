// An instant in UTC with nanosecond precision that can hold the zero instant, year 1 January 1,
// exactly: whole seconds since 1970 (negative before it) plus a nanosecond part.
#pragma once

#include <cstdint>
#include <string>

namespace database {

struct Instant {
  int64_t Seconds = kZeroSeconds;  // since 1970-01-01T00:00:00 UTC
  int32_t Nanos = 0;               // 0 to 999999999

  // 0001-01-01T00:00:00 UTC, the instant of a missing or unparsable date.
  static constexpr int64_t kZeroSeconds = -62135596800;

  bool IsZero() const { return Seconds == kZeroSeconds && Nanos == 0; }
  // Whole milliseconds since 1970, the sub-millisecond part dropped (toward the past).
  // Saturates at the int64 limits for instants too far out to count in milliseconds.
  int64_t UnixMillis() const;
  bool operator==(const Instant&) const = default;
};

// Midnight UTC of a proleptic Gregorian calendar date plus a time of day.
Instant InstantFromDate(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                        int32_t nanos = 0);

// "2024-03-25 23:59:59.999999999 +0000 UTC": the fraction only when not zero, trailing zeros cut.
std::string FormatInstant(const Instant& t);

}  // namespace database
