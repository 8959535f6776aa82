// What the service does with the database: its version record, inserts and deletes.
#pragma once

#include <string>

#include "dbAccess/refusal.h"
#include "pkg/database/records.h"

// A failure is only logged. When it failed because no server could be selected, its text goes
// to *unreachable (when given): the next operation would wait as long again.
void PushVersionToDb(std::string* unreachable = nullptr);
// On failure each logs its Error entry and says in *failed (when given) whether the database
// refused the document or could not be reached.
bool PutOneService(const database::Service& data, WriteError* failed = nullptr);
// Deletes at most one VSTP service ("vstp" true) of the key; a SCHEDULE service of the same key
// is never removed.
bool DeleteOneService(const database::DeleteQuery& data, WriteError* failed = nullptr);
