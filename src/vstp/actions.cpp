#include "vstp/actions.h"

#include <utility>

#include "dbAccess/access.h"
#include "dbAccess/stored.h"
#include "log/log.h"
#include "vstp/transactions.h"

// Private to this file. Static rather than in the anonymous namespace: the log's stacks name
// them "createEntry" and so on, as they always have.

// A possible redelivery whose document is already stored is not inserted again.
static Outcome createEntry(const database::Service& entry, bool mayBeRedelivery);
// Only logs the request; the stored document is left as it is.
static Outcome updateEntry(const database::Service& entry);
static Handled deleteEntry(database::Service entry);

Handled processEntryType(database::Service entry, bool mayBeRedelivery) {
  switch (TransactionOf(entry.TransactionType)) {
    case Transaction::Create:
      return HandledAs(createEntry(entry, mayBeRedelivery));
    case Transaction::Delete:
      // A Delete sent again is done again: had its first delivery not been applied, skipping
      // it would leave a cancelled train in the timetable for good.
      return deleteEntry(std::move(entry));
    case Transaction::Update:
      return HandledAs(updateEntry(entry));
    case Transaction::Unknown:
      break;
  }
  Handled unknown = HandledAs(Outcome::UnknownType);
  unknown.Type = std::move(entry.TransactionType);
  return unknown;
}

static Outcome createEntry(const database::Service& entry, bool mayBeRedelivery) {
  Msg.Info("Entry Creation requested for: ", entry.TrainUid, " - ", entry.Headcode, " - ",
           entry.Operator);
  if (mayBeRedelivery) {
    switch (ServiceAlreadyStored(entry)) {
      case StoredCheck::Stored:
        return Outcome::AlreadyStored;
      case StoredCheck::Failed:
        // The insert it guards cannot go ahead: a failed write like any other.
        return Outcome::WriteFailed;
      case StoredCheck::Absent:
        break;
    }
  }
  return PutOneService(entry) ? Outcome::Stored : Outcome::WriteFailed;
}

static Outcome updateEntry(const database::Service& entry) {
  Msg.Info("Entry UPDATE requested for: ", entry.TrainUid, " - ", entry.Headcode, " - ",
           entry.Operator);
  return Outcome::UpdateLogged;
}

static Handled deleteEntry(database::Service entry) {
  Msg.Info("Entry DELETE requested for: ", entry.TrainUid, " - ", entry.Headcode);
  Handled done = HandledAs(Outcome::Deleted);
  done.Key = {std::move(entry.TrainUid), entry.ScheduleStartDate, std::move(entry.StpIndicator)};
  if (!DeleteOneService(done.Key)) done.Result = Outcome::DeleteFailed;
  return done;
}
