// Whether the timetable already holds a service: the guard against storing twice a Create that
// the broker sends again because its acknowledgement never reached it.
#pragma once

#include <bson/bson.h>

#include "dbAccess/refusal.h"
#include "pkg/database/records.h"

enum class StoredCheck { Absent, Stored, Failed };

// Stored when daybrook.timetable holds a document equal to data's stored form in every key but
// "_id": the same keys in the same order with the same types and values, embedded documents and
// arrays included. Failed when the lookup failed; that is logged at Error as a failed insert,
// since the insert it guards cannot go ahead, and *failed (when given) says whether the
// database refused the lookup (a key it cannot hold, which the insert would meet as well).
StoredCheck ServiceAlreadyStored(const database::Service& data, WriteError* failed = nullptr);

// The filter the check finds its candidates by, from a service's encoded stored form: the
// delete key ("trainUid", "stpIndicator", "scheduleStartDate") and "vstp", each equal to its
// value there, or {"$exists": false} where the stored form leaves the key out.
void AppendStoredCheckFilter(bson_t* filter, const bson_t* encoded);
