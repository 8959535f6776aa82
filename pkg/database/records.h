// The timetable records the service writes, and the version and deletion records.
// Plain values: copies are independent and lists are owned by the record that holds them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/database/instant.h"

namespace database {

struct Stop {
  std::string PublicDeparture;
  std::string WttDeparture;
  std::string PublicArrival;
  std::string WttArrival;
  bool IsPublic = false;
  std::string Tiploc;

  bool operator==(const Stop&) const = default;
};

struct Service {
  std::string TransactionType;
  std::string StpIndicator;
  bool Vstp = false;
  std::string Operator;
  std::string TrainUid;
  std::string Headcode;
  std::string PowerType;
  int32_t PlanSpeed = 0;
  Instant ScheduleStartDate;
  Instant ScheduleEndDate;
  std::vector<std::string> DaysRun;
  std::vector<Stop> Stops;

  bool operator==(const Service&) const = default;
};

// A timing point from the SCHEDULE feed, stored in the "tiplocs" collection.
struct Tiploc {
  std::string TiplocCode;
  std::string Nalco;
  std::string Stanox;
  std::string CrsCode;
  std::string Description;
  std::string TpsDescription;

  bool operator==(const Tiploc&) const = default;
};

// A join, divide or next working of two trains at a place, from the SCHEDULE feed, stored in
// the "associations" collection, one document each. Its keys, in this order (bson.h):
//   "mainTrainUid", "assocTrainUid"   text: the main (through) train and the other one
//   "startDate"       UTC datetime, 00:00:00 of the first day
//   "endDate"         UTC datetime, 23:59:59.999 of the last day; left out when it did not read
//   "daysRun"         day codes "m" ... "su", as a schedule's; left out when none
//   "category"        "JJ" join, "VV" divide, "NP" next working
//   "dateIndicator"   "S" the same day, "N" the next, "P" the previous, for the other train
//   "location"        TIPLOC of the place
//   "baseLocationSuffix", "assocLocationSuffix"   text, "" when none
//   "diagramType"     text
//   "stpIndicator"    "P", "O", "N" or "C"
// The key (main UID, associated UID, start date, location, both suffixes, STP indicator) is
// always written, blanks as "", so that every filter on it is plain equalities; the other text
// and the days are left out when empty. The generation's keys follow (dbAccess/cif_store.h).
struct Association {
  std::string MainTrainUid;
  std::string AssocTrainUid;
  Instant StartDate;
  Instant EndDate;
  std::vector<std::string> DaysRun;
  std::string Category;
  std::string DateIndicator;
  std::string Location;
  std::string BaseLocationSuffix;
  std::string AssocLocationSuffix;
  std::string DiagramType;
  std::string StpIndicator;

  bool operator==(const Association&) const = default;
};

struct Version {
  std::string Target;
  std::string Component;
  std::string Version;
};

struct VersionSelector {
  std::string Target;
  std::string Component;
};

struct DeleteQuery {
  std::string TrainUid;
  Instant ScheduleStartDate;
  std::string StpIndicator;
};

}  // namespace database
