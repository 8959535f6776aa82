/*
 * Pins down the calendar arithmetic of Instant: its zero value, its text form and its conversion
 * to Unix milliseconds, with dates before 1970 and both ends of the range.
 */
#include "pkg/database/instant.h"

#include <gtest/gtest.h>

namespace {

using database::FormatInstant;
using database::Instant;
using database::InstantFromDate;

TEST(Instant, ZeroIsYearOne) {
  Instant zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero, InstantFromDate(1, 1, 1));
  EXPECT_EQ(zero.UnixMillis(), -62135596800000);
  EXPECT_EQ(FormatInstant(zero), "0001-01-01 00:00:00 +0000 UTC");
  // One nanosecond past the zero instant is enough to be no longer zero.
  EXPECT_FALSE(InstantFromDate(1, 1, 1, 0, 0, 0, 1).IsZero());
}

struct FormatCase {
  Instant At;
  const char* Text;
};

TEST(Instant, FormatsLikeTheLog) {
  // The fraction loses its trailing zeros and vanishes when it is zero: 500000000 ns prints as
  // ".5" and 1000 ns as ".000001". Year 0 counts as a leap year, so its 29 February is a valid
  // date.
  const FormatCase cases[] = {
      {InstantFromDate(2024, 3, 25), "2024-03-25 00:00:00 +0000 UTC"},
      {InstantFromDate(2024, 3, 25, 23, 59, 59, 999999999),
       "2024-03-25 23:59:59.999999999 +0000 UTC"},
      {InstantFromDate(2024, 2, 29, 12, 30, 5, 500000000), "2024-02-29 12:30:05.5 +0000 UTC"},
      {InstantFromDate(2000, 1, 1, 0, 0, 0, 1000), "2000-01-01 00:00:00.000001 +0000 UTC"},
      {InstantFromDate(1969, 12, 31, 23, 59, 59), "1969-12-31 23:59:59 +0000 UTC"},
      {InstantFromDate(9999, 12, 31, 23, 59, 59, 999999999),
       "9999-12-31 23:59:59.999999999 +0000 UTC"},
      {InstantFromDate(0, 2, 29), "0000-02-29 00:00:00 +0000 UTC"},
  };
  for (const FormatCase& c : cases) EXPECT_EQ(FormatInstant(c.At), c.Text);
}

TEST(Instant, UnixMillisTruncatesTowardThePast) {
  EXPECT_EQ(InstantFromDate(1970, 1, 1).UnixMillis(), 0);
  EXPECT_EQ(InstantFromDate(1970, 1, 1, 0, 0, 0, 999999).UnixMillis(), 0);
  // One nanosecond before the epoch gives -1, where rounding toward zero would give 0.
  EXPECT_EQ(InstantFromDate(1969, 12, 31, 23, 59, 59, 999999999).UnixMillis(), -1);
  EXPECT_EQ(InstantFromDate(2024, 3, 25, 23, 59, 59, 999999999).UnixMillis(), 1711411199999);
  // The extremes must stay at the ends of int64_t and not wrap around.
  EXPECT_EQ((Instant{INT64_MAX, 0}).UnixMillis(), INT64_MAX);
  EXPECT_EQ((Instant{INT64_MIN, 0}).UnixMillis(), INT64_MIN);
}

}  // namespace
