// What an import of the SCHEDULE feed's files writes, and the rules that keep one generation of
// it at a time: timetable services with "vstp" false, and TIPLOCs and associations in their own
// collections. VSTP services ("vstp" true) are never touched here.
//
// A generation is what one full file wrote, with the updates applied on top of it since. Each
// CIF document carries its generation (the full import's record id) and a sweep group, a number
// shared by at most kCifSweepGroup documents of that generation:
//   "cifGeneration" ObjectId, "cifBatch" int32   (after the record's own keys)
// A full file writes a new generation beside the current one, which stays readable until the
// new one is complete; then the earlier generation is swept, one group at a time. A full file
// that fails is swept the same way, and whatever an earlier run left unswept (it died, or the
// database went away) is swept at the start of the next. Each sweep removes one group with one
// statement on an equality the server can push down (FerretDB on PostgreSQL filters it in SQL;
// MongoDB uses the index on the two keys), so no request grows with the timetable.
//
// CIF documents stored by versions before generations have neither key; the first full import
// that finds any removes them once it is complete. (Associations came after generations: every
// stored one has its generation.)
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "dbAccess/cif_imports.h"
#include "pkg/database/bson.h"
#include "pkg/database/document.h"
#include "pkg/database/records.h"

inline constexpr const char* kTiplocsCollection = "tiplocs";
inline constexpr const char* kAssociationsCollection = "associations";
// At most this many documents of a generation share a sweep group: FerretDB removes a
// statement's matches with one SQL statement of one parameter each (at most 65,535), and reads
// each match back first, so a group is a bounded piece of work.
inline constexpr int64_t kCifSweepGroup = 10000;

enum class CifFileType { Full, Update };

// One generation to remove, and the imports that wrote it.
struct CifSweepStep {
  bson_oid_t Generation{};
  int32_t Batches = 0;          // its sweep groups are 0 ... Batches - 1
  std::vector<size_t> Records;  // indexes into the records given to PlanCifWrites
};

struct CifWritePlan {
  bson_oid_t Generation{};  // where the import's documents go
  int32_t FirstBatch = 0;   // its first sweep group
  // What is to go before the import writes anything: every generation but the current one.
  std::vector<CifSweepStep> Sweeps;
};

// The current generation is the one of the latest complete import. A full file begins a
// generation of its own (self, its record's id); an update writes into the current one, after
// its last group, or begins one of its own when there is none. Every other generation that is
// not swept yet is to be swept: the take-back of a full import that never completed, and the
// generation a complete full import replaced. records: every recorded import, oldest first.
CifWritePlan PlanCifWrites(const std::vector<CifImportRecord>& records, CifFileType type,
                           const bson_oid_t& self);

// Appends the generation's keys to a CIF document.
void AppendCifGeneration(bson_t* doc, const bson_oid_t& generation, int32_t batch);

// At most this many keys share one delete statement.
inline constexpr size_t kCifDeleteGroup = 200;

// The keys in groups of one start date each (at most kCifDeleteGroup keys a group), by date.
// FerretDB filters a statement's equalities on the top-level keys in SQL and reads back only
// what they match, so a group costs one scan of the collection and the reading of the services
// of one start date, where a statement a key costs a scan each: an update of 5,000 keys over
// 500,000 stored services is a few hundred statements, not 5,000.
std::vector<std::vector<database::DeleteQuery>> GroupCifDeletes(
    const std::vector<database::DeleteQuery>& keys);
// A group's filter: the start date, "vstp": false, the generation when onlyIn is given, then an
// "$or" of the keys' train UIDs and STP indicators. MongoDB serves each branch from the delete
// key's index.
void AppendCifDeleteGroupFilter(bson_t* filter, const std::vector<database::DeleteQuery>& group,
                                const bson_oid_t* onlyIn);

// Removes the CIF services with these keys, a statement a group, on up to that many connections
// at once (the keys are apart, so their order does not matter); with onlyIn, only those of that
// generation (a full file's own Deletes). Gives how many went.
dyb::Result<int64_t> DeleteCifServices(const std::vector<database::DeleteQuery>& keys,
                                       const bson_oid_t* onlyIn, int connections);
// Removes the TIPLOCs with these codes, the same way.
dyb::Result<int64_t> DeleteTiplocs(const std::vector<std::string>& codes, const bson_oid_t* onlyIn);
// An association delete's filter, for keys of one start date: the date, the generation when
// onlyIn is given, then an "$or" of each key's other keys as match says (pkg/database/bson.h).
void AppendAssociationDeleteGroupFilter(bson_t* filter,
                                        const std::vector<database::Association>& group,
                                        database::AssociationMatch match, const bson_oid_t* onlyIn);
// Removes the associations with these keys (as match says), a statement a start date of at most
// kCifDeleteGroup keys, on up to that many connections at once, as DeleteCifServices does the
// services.
dyb::Result<int64_t> DeleteAssociations(const std::vector<database::Association>& keys,
                                        database::AssociationMatch match, const bson_oid_t* onlyIn,
                                        int connections);
// Inserts documents (each with its "_id") in order into daybrook.<collection>, in one bulk
// write.
dyb::Result<> InsertDocuments(const char* collection, const std::deque<database::Document>& docs);

// What a sweep removed.
struct CifSwept {
  int64_t Schedules = 0;
  int64_t Associations = 0;
};

// Removes a generation's services, TIPLOCs and associations, group by group on up to that many
// connections at once, while keepGoing says so (it is asked before each group, from each
// connection's thread). A sweep cut short is simply run again.
dyb::Result<CifSwept> SweepCifGeneration(const CifSweepStep& step,
                                         const std::function<bool()>& keepGoing, int connections);

// True when a CIF service or TIPLOC without a generation is stored (an earlier version's).
dyb::Result<bool> AnyCifOutsideGenerations();
// Removes them all; gives how many services went.
dyb::Result<int64_t> SweepCifOutsideGenerations();

// Ensures the indexes a sweep, an update's TIPLOC and association deletes and the timetable's
// answers use on MongoDB. A refusal is logged at Warn: the writes still work, only slower.
void EnsureCifIndexes();
