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
bool DeleteOneService(const database::DeleteQuery& data, WriteError* failed = nullptr);
