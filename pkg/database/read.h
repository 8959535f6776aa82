// The stored document form read back into the records: the keys of bson.h's encoder, in any
// order. Keys the records do not hold ("_id", a CIF document's generation keys) are passed
// over; a key of the record holding a value of another type is a failure, naming the key.
#pragma once

#include <bson/bson.h>

#include "base/result.h"
#include "pkg/database/records.h"

namespace database {

// A timetable document: a key left out is the field's empty value, as the encoder leaves it out.
dyb::Result<Service> ReadService(const bson_t* doc);
// A document of the "tiplocs" collection.
dyb::Result<Tiploc> ReadTiploc(const bson_t* doc);
// A document of the "associations" collection.
dyb::Result<Association> ReadAssociation(const bson_t* doc);

}  // namespace database
