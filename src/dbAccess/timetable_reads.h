// The timetable's reads for the answers: the stored services of trains, the trains that call
// at places, and TIPLOCs, each of the current generation only (see cif_store.h). Every value of
// a query is a typed BSON value built here; no text given becomes an operator or a key.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "pkg/database/instant.h"
#include "pkg/database/records.h"
#include "pkg/timetable/associations.h"
#include "pkg/timetable/rules.h"

// The CIF generation a reader counts: the one of the latest complete import. None when no
// import is complete, or the latest complete one is of a version before generations: then the
// CIF documents without a generation count instead.
struct ReaderGeneration {
  std::optional<bson_oid_t> Id;
};

dyb::Result<ReaderGeneration> ReadReaderGeneration();

// Whether a timetable or TIPLOC document counts for a reader: a VSTP service ("vstp" true)
// always; a CIF one when its "cifGeneration" is the reader's (none when the reader has none).
bool CountsForReader(const bson_t* doc, const ReaderGeneration& g);

// How many documents the server gave, counted or not: what an answer cost to read.
struct DocumentsRead {
  int64_t Timetable = 0;
  int64_t Tiplocs = 0;
  int64_t Associations = 0;
};

// The services that might run between two days.
struct ServiceDates {
  database::Instant StartsBy;  // scheduleStartDate at or before
  database::Instant EndsBy;    // scheduleEndDate at or after
};

// The services of the trains (all of them when dates is none). A document that does not read
// as a service is left out with a Warn naming its "_id".
dyb::Result<std::vector<timetable::StoredService>> FindTrainServices(
    const std::vector<std::string>& trainUids, const std::optional<ServiceDates>& dates,
    const ReaderGeneration& g, DocumentsRead& read);

// The train UIDs, sorted and once each, of the services that have a stop at one of the
// TIPLOCs and might run in dates.
dyb::Result<std::vector<std::string>> FindTrainsStoppingAt(const std::vector<std::string>& tiplocs,
                                                           const ServiceDates& dates,
                                                           const ReaderGeneration& g,
                                                           DocumentsRead& read);

// The associations the train is in, as main or associated train (one equality each, which
// FerretDB filters in its backend; on MongoDB the association key's index serves the first and
// assocTrainUid_1 the second).
dyb::Result<std::vector<timetable::StoredAssociation>> FindTrainAssociations(
    const std::string& trainUid, const ReaderGeneration& g, DocumentsRead& read);

enum class TiplocKey { Code, Crs };

// The TIPLOCs whose code, or CRS code, is one of values: a few by one equality each (which
// FerretDB filters in its backend), more by one $in.
dyb::Result<std::vector<database::Tiploc>> FindTiplocs(TiplocKey key,
                                                       const std::vector<std::string>& values,
                                                       const ReaderGeneration& g,
                                                       DocumentsRead& read);
