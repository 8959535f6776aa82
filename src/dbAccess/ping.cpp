#include "dbAccess/ping.h"

#include "dbAccess/pool.h"
#include "pkg/database/document.h"

dyb::Result<> PingDatabase() {
  dyb::Result<DbLease> lease = borrowConnection();
  if (!lease) return dyb::Fail(lease.Error());
  database::Document command;
  BSON_APPEND_INT32(command.get(), "ping", 1);
  database::Document reply;
  bson_error_t err{};
  if (mongoc_client_command_simple(lease->Conn(), kDatabaseName, command.get(), nullptr,
                                   reply.get(), &err)) {
    return {};
  }
  return dyb::Fail(redactSecrets(err.message));
}
