// What became of one message the handler took: the one value that handling it yields. The
// handler turns it, in one place (CloseMessage, vstp/handler.h), into the message's closing log
// entry, its metrics, its dead letter and, when durable, its ACK.
#pragma once

#include <string>

#include "pkg/database/records.h"

enum class Outcome {
  Stored,            // a Create, inserted
  AlreadyStored,     // a Create the broker may have sent again, found stored and not inserted
  Deleted,           // a Delete the database accepted, whether or not a document matched
  UpdateLogged,      // an Update: only logged
  UnknownType,       // read, of no known transaction type
  Unreadable,        // its body did not read, and it gave no known transaction type
  Skipped,           // past one of the client's limits, so never read
  WriteFailed,       // the insert, or the stored check before it, failed: an outage
  DeleteFailed,      // the delete request failed: an outage
  Withheld,          // durable: not written, since the broker may have dropped its connection
  InsertRefused,     // the database refused the insert, or the stored check before it
  DeleteRefused,     // the database refused the delete request
  DeadLetterFailed,  // not used, and its dead letter could not be written
};

// An outcome with what its closing needs to say.
struct Handled {
  Outcome Result = Outcome::Skipped;
  std::string Type;           // UnknownType, Unreadable: the transaction type as read
  std::string Error;          // Unreadable: the reading error; refused: the database's
  database::DeleteQuery Key;  // DeleteFailed, DeleteRefused: the key, printed so it can be
                              // redone by hand
};

// An outcome with nothing more to say.
inline Handled HandledAs(Outcome result) {
  Handled handled;
  handled.Result = result;
  return handled;
}
