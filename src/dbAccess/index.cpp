#include "dbAccess/index.h"

#include <mongoc/mongoc.h>

#include "dbAccess/client.h"
#include "dbAccess/pool.h"
#include "log/log.h"
#include "pkg/database/document.h"

namespace {

constexpr const char* kWarning = "Unable to ensure timetable index: ";

}  // namespace

void EnsureTimetableIndex(const std::string& unreachable) {
  if (!unreachable.empty()) {
    Msg.Warn(kWarning, unreachable);
    return;
  }
  dyb::Result<DbLease> lease = borrowConnection();
  if (!lease) {
    Msg.Warn(kWarning, lease.Error());
    return;
  }
  // createIndexes is idempotent: an index of the same keys and name is left as it is.
  database::Document cmd;
  BCON_APPEND(cmd.get(), "createIndexes", BCON_UTF8(kTimetableCollection), "indexes", "[", "{",
              "key", "{", "trainUid", BCON_INT32(1), "stpIndicator", BCON_INT32(1),
              "scheduleStartDate", BCON_INT32(1), "}", "name", BCON_UTF8(kTimetableIndexName), "}",
              "]");
  OwnedDatabase db(mongoc_client_get_database(lease->Conn(), kDatabaseName));
  bson_error_t err{};
  bool ok = mongoc_database_write_command_with_opts(db.get(), cmd.get(), nullptr, nullptr, &err);
  if (!ok) {
    Msg.Warn(kWarning, redactSecrets(err.message));
    return;
  }
  Msg.Debug("Timetable index in place");
}
