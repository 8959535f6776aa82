// The stored document form of the records: keys in a fixed order, empty fields left out where
// the format says so, planSpeed as int32, instants as UTC datetimes in whole milliseconds.
#pragma once

#include <bson/bson.h>

#include <array>
#include <string_view>

#include "pkg/database/records.h"

namespace database {

// Each appends the record's keys to an initialised, empty document.
void AppendService(bson_t* doc, const Service& s);
void AppendStop(bson_t* doc, const Stop& s);
// "tiplocCode", "nalco", "stanox", "crsCode", "description", "tpsDescription"; empty ones left
// out.
void AppendTiploc(bson_t* doc, const Tiploc& t);
// The keys of records.h's Association, in its order.
void AppendAssociation(bson_t* doc, const Association& a);
void AppendVersion(bson_t* doc, const Version& v);
void AppendVersionSelector(bson_t* doc, const VersionSelector& v);
// The delete key's keys in their one order: the delete filter's and the timetable index's, whose
// name they make. Another order would make a second index beside the existing one.
inline constexpr std::array<std::string_view, 3> kDeleteKey = {"trainUid", "stpIndicator",
                                                               "scheduleStartDate"};
// The delete key as a filter: the keys of kDeleteKey, in that order. On its own it matches a
// service from either feed; planwright-cif adds its own "vstp": false.
void AppendDeleteFilter(bson_t* doc, const DeleteQuery& q);
// The VSTP feed's delete filter: the delete key, then "vstp": true, so that a VSTP Delete never
// removes a SCHEDULE service (stored with "vstp" false) of the same key. The index on the key
// still serves it.
void AppendVstpDeleteFilter(bson_t* doc, const DeleteQuery& q);
// An association's keys, in their one order: its filters' and the associations index's, whose
// name they make. A delete carries the first six; the associated location suffix is the
// seventh.
inline constexpr std::array<std::string_view, 7> kAssociationKey = {
    "mainTrainUid",       "assocTrainUid", "startDate",          "location",
    "baseLocationSuffix", "stpIndicator",  "assocLocationSuffix"};
// What an association's filter matches: a Create replaces the one of its whole key; a Delete
// removes what matches the keys it carries, the six, and the associated location suffix only
// when it gives one (without it, every association of those six goes, whatever its suffix).
enum class AssociationMatch { WholeKey, AsDeleteCarries };
// The filter's keys but the start date, which the associations of one date share (a delete
// statement takes a date's keys at once), in kAssociationKey's order.
void AppendAssociationSameDateFilter(bson_t* doc, const Association& a, AssociationMatch match);
// A new ObjectId under "_id", the first key of every document the service inserts, ahead of the
// record's own keys.
void AppendNewId(bson_t* doc);

}  // namespace database
