// What one converted VSTP schedule does to the timetable: insert, delete, or only a log entry
// for an update.
#pragma once

#include "pkg/database/records.h"
#include "vstp/outcome.h"

// Dispatches on the exact, case-sensitive transaction type (vstp/transactions.h) and yields
// what became of the record. It logs what comes before the database write ("Entry Creation
// requested for: " and the rest) and the write's own failure; the outcome's closing entry is
// the handler's. mayBeRedelivery marks a message the broker may be sending again after an
// earlier delivery was handled but never acknowledged.
Handled processEntryType(database::Service entry, bool mayBeRedelivery = false);
