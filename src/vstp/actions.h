// What one converted VSTP schedule does to the timetable: insert, delete, or only a log entry
// for an update.
#pragma once

#include "pkg/database/records.h"
#include "vstp/outcome.h"

// How a message came, as far as its entry action depends on it. The default mode's is {}.
struct Delivery {
  // The broker may be sending it again after an earlier delivery was handled but never
  // acknowledged: a Create is looked up before it is inserted.
  bool MayBeRedelivery = false;
  // Durable: asked right before the timetable write, true when the connection the message came
  // on may have been dropped since, so that the broker may have handed the message to another
  // subscriber. The write is then not made (Outcome::Withheld). Null: never asked.
  bool (*MayBeDropped)() = nullptr;
};

// Dispatches on the exact, case-sensitive transaction type (vstp/transactions.h) and yields
// what became of the record. It logs what comes before the database write ("Entry Creation
// requested for: " and the rest) and the write's own failure; the outcome's closing entry is
// the handler's.
Handled processEntryType(database::Service entry, const Delivery& delivery = {});
