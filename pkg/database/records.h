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
