// What the service does with the database: its version record, inserts and deletes.
#pragma once

#include "pkg/database/records.h"

void PushVersionToDb();
bool PutOneService(database::Service data);
bool DeleteOneService(database::DeleteQuery data);
