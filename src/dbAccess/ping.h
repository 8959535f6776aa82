// Whether the database answers: {ping: 1} on the service's database through MongoClient, for
// a health check.
#pragma once

#include "base/result.h"

// Waits as long as any operation for a server (the connection string's server selection, 30 s
// by default); a failure's text is free of the password.
dyb::Result<> PingDatabase();
