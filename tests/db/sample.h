// A converted VSTP schedule as the conversion hands it over, with every field set.
#pragma once

#include <string>

#include "pkg/database/records.h"

inline database::Service SampleService(const std::string& trainUid) {
  database::Service s;
  s.TransactionType = "Create";
  s.StpIndicator = "N";
  s.Vstp = true;
  s.Operator = "LM";
  s.TrainUid = trainUid;
  s.Headcode = "1A23";
  s.PowerType = "EMU";
  s.PlanSpeed = 100;
  s.ScheduleStartDate = database::InstantFromDate(2024, 3, 25);
  s.ScheduleEndDate = database::InstantFromDate(2024, 3, 31, 23, 59, 59, 999999999);
  s.DaysRun = {"m", "t", "w"};
  s.Stops = {
      {"0830", "0830", "", "", true, "EUSTON"},
      {"", "0845", "", "", false, "WATFDJ"},
      {"", "", "0910", "0909", true, "MKNSCEN"},
      {},
  };
  return s;
}
