// Between the module's dates and the calendar library's day counts; for the module's own files.
#pragma once

#include <date/date.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/database/instant.h"
#include "pkg/timetable/rules.h"

namespace timetable {

date::sys_days SysDays(const Date& d);
Date DateOf(date::sys_days day);

// The one test of dates and days that schedules and associations share: start and end (both
// set) include date, and daysRun holds date's weekday code.
bool RunsOnDate(const database::Instant& start, const database::Instant& end,
                const std::vector<std::string>& daysRun, const Date& date);
// The precedence of an STP indicator, C first (the lower wins); another letter takes no part.
std::optional<int> StpRank(std::string_view stp);

}  // namespace timetable
