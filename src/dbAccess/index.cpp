#include "dbAccess/index.h"

#include <mongoc/mongoc.h>

#include "dbAccess/client.h"
#include "dbAccess/pool.h"
#include "log/log.h"

namespace {

constexpr const char* kWarning = "Unable to ensure timetable index: ";

}  // namespace

void EnsureTimetableIndex(const std::string& unreachable) {
  if (!unreachable.empty()) {
    Msg.Warn(kWarning, unreachable);
    return;
  }
  std::string error;
  DbLease lease;
  if (!borrowConnection(lease, error)) {
    Msg.Warn(kWarning, error);
    return;
  }
  // createIndexes is idempotent: an index of the same keys and name is left as it is.
  bson_t* cmd =
      BCON_NEW("createIndexes", BCON_UTF8(kTimetableCollection), "indexes", "[", "{", "key", "{",
               "trainUid", BCON_INT32(1), "stpIndicator", BCON_INT32(1), "scheduleStartDate",
               BCON_INT32(1), "}", "name", BCON_UTF8(kTimetableIndexName), "}", "]");
  mongoc_database_t* db = mongoc_client_get_database(lease.Conn, kDatabaseName);
  bson_error_t err{};
  bool ok = mongoc_database_write_command_with_opts(db, cmd, nullptr, nullptr, &err);
  mongoc_database_destroy(db);
  bson_destroy(cmd);
  returnConnection(lease);
  if (!ok) {
    Msg.Warn(kWarning, redactSecrets(err.message));
    return;
  }
  Msg.Debug("Timetable index in place");
}
