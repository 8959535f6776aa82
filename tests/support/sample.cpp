/*
 * Supplies the shared test data: fixture files read whole, the record expected from one of them,
 * and a wrapper that puts schedule members into a message body.
 */
#include "support/sample.h"

#include <fstream>
#include <iterator>

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(FIXTURES_DIR) + "/" + name, std::ios::binary);
  // On a file that did not open, both iterators are equal at once, which gives the empty string.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

database::Service SampleService(const std::string& trainUid) {
  database::Service s;
  s.TransactionType = "Create";
  s.StpIndicator = "O";
  s.Vstp = true;
  s.Operator = "SW";
  s.TrainUid = trainUid;
  s.Headcode = "1Z45";
  s.PowerType = "EMU";
  s.PlanSpeed = 100;
  s.ScheduleStartDate = database::InstantFromDate(2024, 3, 25);
  // Runs to the last nanosecond of 31 March, so the whole final day counts.
  s.ScheduleEndDate = database::InstantFromDate(2024, 3, 31, 23, 59, 59, 999999999);
  s.DaysRun = {"m", "t", "w", "th", "f"};
  // The first stop fills only the leading pair of times and the last only the trailing pair.
  s.Stops = {{"1251", "1251", "", "", true, "WOKNGHM"},
             {"1257", "1257", "1256", "1256", true, "BRACKNL"},
             {"", "", "", "", false, "ASCOTJN"},
             {"1306", "1306", "1305", "1305", true, "ASCOT"},
             {"", "", "1314", "1314", true, "STAINES"}};
  return s;
}

std::string WithSchedule(const std::string& members) {
  return R"({"VSTPCIFMsgV1":{"schedule":{)" + members + "}}}";
}
