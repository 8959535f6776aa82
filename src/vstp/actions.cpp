#include "vstp/actions.h"

#include <cstdio>
#include <string>
#include <utility>

#include "dbAccess/access.h"
#include "dbAccess/stored.h"
#include "helpers/metrics.h"
#include "log/log.h"
#include "pkg/database/instant.h"

// Private to this file. Static rather than in the anonymous namespace: the log's stacks name
// them "createEntry" and so on, as they always have.

// False when the insert failed. A possible redelivery whose document is already stored is not
// inserted again.
static bool createEntry(const database::Service& entry, bool mayBeRedelivery);
// Only logs the request; the stored document is left as it is.
static void updateEntry(const database::Service& entry);
// False when the delete request failed.
static bool deleteEntry(database::Service entry);

bool processEntryType(database::Service entry, bool mayBeRedelivery) {
  const std::string& type = entry.TransactionType;
  MetricTransaction(type);
  if (type == "Create") return createEntry(entry, mayBeRedelivery);
  // A Delete sent again is done again: had its first delivery not been applied, skipping it
  // would leave a cancelled train in the timetable for good.
  if (type == "Delete") return deleteEntry(std::move(entry));
  if (type == "Update") {
    updateEntry(entry);
    return true;
  }
  Msg.Error("Unknown transaction type: ", type);
  return true;
}

bool KnownTransactionType(std::string_view type) {
  return type == "Create" || type == "Delete" || type == "Update";
}

static bool createEntry(const database::Service& entry, bool mayBeRedelivery) {
  Msg.Info("Entry Creation requested for: ", entry.TrainUid, " - ", entry.Headcode, " - ",
           entry.Operator);
  if (mayBeRedelivery) {
    switch (ServiceAlreadyStored(entry)) {
      case StoredCheck::Stored:
        Msg.Info("Database entry already stored");
        MetricAlreadyStored();
        return true;
      case StoredCheck::Failed:
        Msg.Error("Database entry failed, skipped service");
        return false;
      case StoredCheck::Absent:
        break;
    }
  }
  if (PutOneService(entry)) {
    Msg.Info("Database entry created");
    return true;
  }
  Msg.Error("Database entry failed, skipped service");
  return false;
}

static void updateEntry(const database::Service& entry) {
  Msg.Info("Entry UPDATE requested for: ", entry.TrainUid, " - ", entry.Headcode, " - ",
           entry.Operator);
}

static bool deleteEntry(database::Service entry) {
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
