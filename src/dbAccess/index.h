// The timetable's one index: the delete key, so that a Delete on MongoDB finds its document
// without reading the whole collection.
#pragma once

#include <string>

// MongoDB's default name for an ascending index on the delete key: each key and "_1", joined by
// "_" (checked against database::kDeleteKey in index.cpp).
inline constexpr const char* kTimetableIndexName = "trainUid_1_stpIndicator_1_scheduleStartDate_1";

// Ensures the ascending index on database::kDeleteKey on daybrook.timetable
// under MongoDB's default name; a second call changes nothing. A refusal (a user without the
// createIndex privilege, say) is logged at Warn and start-up goes on. With unreachable set (the
// text of the version step's failure to find a server), it logs that at once instead of waiting
// the driver's server selection out a second time.
void EnsureTimetableIndex(const std::string& unreachable);
