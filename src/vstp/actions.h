// What one converted VSTP schedule does to the timetable: insert, delete, or only a log entry
// for an update.
#pragma once

#include "pkg/database/records.h"

// Dispatches on the exact, case-sensitive transaction type.
void processEntryType(database::Service entry);
void createEntry(database::Service entry);
// Only logs the request; the stored document is left as it is.
void updateEntry(database::Service entry);
void deleteEntry(database::Service entry);
