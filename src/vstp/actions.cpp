#include "vstp/actions.h"

#include <cstdio>
#include <string>
#include <utility>

#include "dbAccess/access.h"
#include "helpers/metrics.h"
#include "log/log.h"
#include "pkg/database/instant.h"

bool processEntryType(database::Service entry) {
  const std::string& type = entry.TransactionType;
  MetricTransaction(type);
  if (type == "Create") return createEntry(std::move(entry));
  if (type == "Delete") return deleteEntry(std::move(entry));
  if (type == "Update") {
    updateEntry(std::move(entry));
    return true;
  }
  Msg.Error("Unknown transaction type: ", type);
  return true;
}

bool createEntry(database::Service entry) {
  Msg.Info("Entry Creation requested for: ", entry.TrainUid, " - ", entry.Headcode, " - ",
           entry.Operator);
  if (PutOneService(std::move(entry))) {
    Msg.Info("Database entry created");
    return true;
  }
  Msg.Error("Database entry failed, skipped service");
  return false;
}

void updateEntry(database::Service entry) {
  Msg.Info("Entry UPDATE requested for: ", entry.TrainUid, " - ", entry.Headcode, " - ",
           entry.Operator);
}

bool deleteEntry(database::Service entry) {
  Msg.Info("Entry DELETE requested for: ", entry.TrainUid, " - ", entry.Headcode);
  database::DeleteQuery query{std::move(entry.TrainUid), entry.ScheduleStartDate,
                              std::move(entry.StpIndicator)};
  if (DeleteOneService(query)) {
    Msg.Info("Database entry deleted");
    return true;
  }
  Msg.Error("Database deletion failed, skipped deletion");
  // The key of the dropped deletion, so it can be done by hand.
  std::string line = "{TrainUid:" + query.TrainUid +
                     " ScheduleStartDate:" + database::FormatInstant(query.ScheduleStartDate) +
                     " StpIndicator:" + query.StpIndicator + "}\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return false;
}
