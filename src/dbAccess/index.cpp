/*
 * Asks MongoDB to create the timetable's index over a leased connection and turns each failure it
 * meets into a warning, so the caller gets no result to check. The index name is a hand-written
 * constant, and a compile-time check ties it to the delete key's fields.
 */
#include "dbAccess/index.h"

#include <mongoc/mongoc.h>

#include <string_view>

#include "dbAccess/client.h"
#include "dbAccess/pool.h"
#include "log/log.h"
#include "pkg/database/bson.h"
#include "pkg/database/document.h"

namespace {

constexpr const char* kWarning = "Unable to ensure timetable index: ";

// Whether name is the default name of the ascending index on the delete key.
constexpr bool namesDeleteKey(std::string_view name) {
  // Strips one key from the front each turn: "trainUid_1_stpIndicator_1..." leaves
  // "_stpIndicator_1...", so later turns expect a leading underscore.
  for (size_t i = 0; i < database::kDeleteKey.size(); ++i) {
    if (i > 0 && !name.starts_with('_')) return false;
    if (i > 0) name.remove_prefix(1);
    if (!name.starts_with(database::kDeleteKey[i])) return false;
    name.remove_prefix(database::kDeleteKey[i].size());
    if (!name.starts_with("_1")) return false;
    name.remove_prefix(2);
  }
  return name.empty();
}
static_assert(namesDeleteKey(kTimetableIndexName));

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
  database::Document key;
  // Field order matters in a compound index, and it must match the order spelled in the name.
  for (std::string_view k : database::kDeleteKey) {
    bson_append_int32(key.get(), k.data(), static_cast<int>(k.size()), 1);
  }
  database::Document cmd;
  BCON_APPEND(cmd.get(), "createIndexes", BCON_UTF8(kTimetableCollection), "indexes", "[", "{",
              "key", BCON_DOCUMENT(key.get()), "name", BCON_UTF8(kTimetableIndexName), "}", "]");
  // Declared after lease, so the handle is destroyed before the connection is given back.
  OwnedDatabase db(mongoc_client_get_database(lease->Conn(), kDatabaseName));
  bson_error_t err{};
  bool ok = mongoc_database_write_command_with_opts(db.get(), cmd.get(), nullptr, nullptr, &err);
  if (!ok) {
    Msg.Warn(kWarning, redactSecrets(err.message));
    return;
  }
  Msg.Debug("Timetable index in place");
}
