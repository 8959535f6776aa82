#include "vstp/actions.h"

#include <utility>

#include "dbAccess/access.h"
#include "dbAccess/stored.h"
#include "log/log.h"
#include "vstp/transactions.h"

namespace {

// A write that failed: refused by the database, or an outage, with the database's reason.
Handled failedWrite(Outcome outage, Outcome refusal, WriteError failed) {
  Handled handled = HandledAs(failed.Refused ? refusal : outage);
  handled.Error = std::move(failed.Reason);
  return handled;
}

// Whether the write may go ahead: not when the message may be another subscriber's by now.
bool mayWrite(const Delivery& delivery) {
  return delivery.MayBeDropped == nullptr || !delivery.MayBeDropped();
}

}  // namespace

// Private to this file. Static rather than in the anonymous namespace: the log's stacks name
// them "createEntry" and so on, as they always have.

// A possible redelivery whose document is already stored is not inserted again.
static Handled createEntry(const database::Service& entry, const Delivery& delivery);
// Only logs the request; the stored document is left as it is.
static Outcome updateEntry(const database::Service& entry);
static Handled deleteEntry(database::Service entry, const Delivery& delivery);

Handled processEntryType(database::Service entry, const Delivery& delivery) {
  switch (TransactionOf(entry.TransactionType)) {
    case Transaction::Create:
      return createEntry(entry, delivery);
    case Transaction::Delete:
      // A Delete sent again is done again: had its first delivery not been applied, skipping
      // it would leave a cancelled train in the timetable for good.
      return deleteEntry(std::move(entry), delivery);
    case Transaction::Update:
      return HandledAs(updateEntry(entry));
    case Transaction::Unknown:
      break;
  }
  Handled unknown = HandledAs(Outcome::UnknownType);
  unknown.Type = std::move(entry.TransactionType);
  return unknown;
}

static Handled createEntry(const database::Service& entry, const Delivery& delivery) {
  Msg.Info("Entry Creation requested for: ", entry.TrainUid, " - ", entry.Headcode, " - ",
           entry.Operator);
  WriteError failed;
  if (delivery.MayBeRedelivery) {
    switch (ServiceAlreadyStored(entry, &failed)) {
      case StoredCheck::Stored:
        return HandledAs(Outcome::AlreadyStored);
      case StoredCheck::Failed:
        // The insert it guards cannot go ahead: a failed write like any other.
        return failedWrite(Outcome::WriteFailed, Outcome::InsertRefused, std::move(failed));
      case StoredCheck::Absent:
        break;
    }
  }
  // After the lookup, which the database may have held for as long as the process was frozen.
  if (!mayWrite(delivery)) return HandledAs(Outcome::Withheld);
  if (PutOneService(entry, &failed)) return HandledAs(Outcome::Stored);
  return failedWrite(Outcome::WriteFailed, Outcome::InsertRefused, std::move(failed));
}

static Outcome updateEntry(const database::Service& entry) {
  Msg.Info("Entry UPDATE requested for: ", entry.TrainUid, " - ", entry.Headcode, " - ",
           entry.Operator);
  return Outcome::UpdateLogged;
}

static Handled deleteEntry(database::Service entry, const Delivery& delivery) {
  Msg.Info("Entry DELETE requested for: ", entry.TrainUid, " - ", entry.Headcode);
  // Done late, after another subscriber's later Create of the same train, it would delete that.
  if (!mayWrite(delivery)) return HandledAs(Outcome::Withheld);
  Handled done = HandledAs(Outcome::Deleted);
  done.Key = {std::move(entry.TrainUid), entry.ScheduleStartDate, std::move(entry.StpIndicator)};
  WriteError failed;
  if (DeleteOneService(done.Key, &failed)) return done;
  Handled handled = failedWrite(Outcome::DeleteFailed, Outcome::DeleteRefused, std::move(failed));
  handled.Key = std::move(done.Key);
  return handled;
}
