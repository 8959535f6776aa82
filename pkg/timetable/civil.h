// Between the module's dates and the calendar library's day counts; for the module's own files.
#pragma once

#include <date/date.h>

#include "pkg/timetable/rules.h"

namespace timetable {

date::sys_days SysDays(const Date& d);
Date DateOf(date::sys_days day);

}  // namespace timetable
