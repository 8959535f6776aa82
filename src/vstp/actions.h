// What one converted VSTP schedule does to the timetable: insert, delete, or only a log entry
// for an update.
#pragma once

#include <string_view>

#include "pkg/database/records.h"

// Dispatches on the exact, case-sensitive transaction type. False only when the database write
// failed, so trying the message again may succeed; true once the message is done with, stored,
// deleted, or dropped for a reason no retry can mend. mayBeRedelivery marks a message the broker
// may be sending again after an earlier delivery was handled but never acknowledged.
bool processEntryType(database::Service entry, bool mayBeRedelivery = false);
// "Create", "Delete" or "Update", exactly: the types processEntryType acts on.
bool KnownTransactionType(std::string_view type);
