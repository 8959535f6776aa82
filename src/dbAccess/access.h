// What the service does with the database: its version record, inserts and deletes.
#pragma once

#include <string>

#include "pkg/database/records.h"

// A failure is only logged. When it failed because no server could be selected, its text goes
// to *unreachable (when given): the next operation would wait as long again.
void PushVersionToDb(std::string* unreachable = nullptr);
bool PutOneService(const database::Service& data);
bool DeleteOneService(const database::DeleteQuery& data);
